// The completion handshake after the last graph invocation.

#include "ryn_runtime/run_completion.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device_reads.hpp"
#include "ryn_driver/device_interface.hpp"
#include "ryn_driver/tile_exception.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime {

namespace {

namespace reg = ryn_driver::reg;

// A supervisor stopped by the debug unit: it may hold an exception as well.
constexpr std::uint32_t stopped = 2;
// Tiles listed in the error of tiles that did not complete.
constexpr std::size_t listed_tiles = 8;

struct CompletionWord {
  std::uint16_t tile;
  std::uint32_t address;
};

std::expected<CompletionWord, Error> completion_word(const ryn_package::Application& app) {
  for (const ryn_package::Binding& binding : app.outputs) {
    if (binding.name != runtime_completion_binding) continue;
    // Only the first binding of that name counts, with or without slices.
    if (binding.slices.empty()) break;
    RYN_TRY_LET(tile, detail::device_tile(binding.slices.front().tile));
    return CompletionWord{tile, binding.slices.front().tile_address};
  }
  return std::unexpected(Error::message("application has no runtime completion binding"));
}

// A supervisor's run state, and whether it holds a tile exception (its status is read
// only when it is trapped or stopped).
struct SupervisorState {
  std::uint32_t state = 0;
  bool exception = false;
};

std::expected<SupervisorState, Error> read_supervisor(const ryn_driver::Device& device, std::uint32_t tile) {
  RYN_TRY_LET(state, detail::context_state(device, tile, detail::supervisor));
  if (state != stopped && state != detail::trapped) return SupervisorState{state, false};
  RYN_TRY_LET(id, detail::device_tile(tile));
  RYN_TRY_LET(status, device.read_tile_context_status(id, detail::supervisor));
  return SupervisorState{state, ryn_driver::exception_from_status(status) != ryn_driver::TileException::None};
}

// "{tile}:{state}@0x{pc}" of a supervisor that has not completed; a failed program
// counter read is written into the text.
std::string incomplete_entry(const ryn_driver::Device& device, std::uint32_t tile, std::uint32_t state) {
  auto pc = device.read_tile_program_counter(static_cast<std::uint16_t>(tile), detail::supervisor);
  if (pc) return fmt::format("{}:{}@0x{:x}", tile, state, *pc);
  return fmt::format("{}:{}@error({})", tile, state, pc.error().display());
}

// After completion every application tile's supervisor must be in the completion trap
// as well: the completion word does not see a tile that faulted after its last barrier,
// nor one that never gets there (left waiting at a barrier that no other tile will
// join, say). Tiles not there yet get the completion time-out to arrive.
std::expected<void, Error> check_application_tiles(const ryn_driver::Device& device,
                                                   const ryn_package::Application& app) {
  std::vector<std::string> faulted;
  std::vector<std::uint32_t> pending;
  for (const ryn_package::TileImage& image : app.tiles) {
    RYN_TRY_LET(s, read_supervisor(device, image.physical_tile));
    if (s.exception) {
      faulted.push_back(detail::exception_entry(device, image.physical_tile));
    } else if (s.state != detail::trapped) {
      pending.push_back(image.physical_tile);
    }
  }

  std::vector<std::string> incomplete;
  const ryn_driver::Duration deadline = device.now() + completion_timeout;
  for (std::uint32_t tile : pending) {
    for (;;) {
      RYN_TRY_LET(s, read_supervisor(device, tile));
      if (s.exception) {
        faulted.push_back(detail::exception_entry(device, tile));
      } else if (s.state != detail::trapped) {
        if (device.now() < deadline) {
          device.sleep(ryn_driver::poll_interval);
          continue;
        }
        if (incomplete.size() < listed_tiles) incomplete.push_back(incomplete_entry(device, tile, s.state));
      }
      break;
    }
  }

  if (!faulted.empty()) {
    return std::unexpected(
        Error::message(fmt::format("application tiles faulted after completion: {}; supervisor states: {}",
                                   fmt::join(faulted, ", "), supervisor_state_summary(device, app))));
  }
  if (incomplete.empty()) return {};
  return std::unexpected(
      Error::message(fmt::format("application tiles not complete after completion: {}; supervisor states: {}",
                                 fmt::join(incomplete, ", "), supervisor_state_summary(device, app))));
}

}  // namespace

std::expected<bool, Error> completion_reached(const ryn_driver::Device& device, std::uint16_t physical_tile) {
  auto state = device.tile_context_state(physical_tile, detail::supervisor);
  if (!state && state.error().kind() == ryn_driver::DriverError::Kind::Timeout) return false;
  RYN_TRY_LET(supervisor_state, std::move(state));
  return supervisor_state == detail::trapped;
}

std::expected<void, Error> finish_host_graph(const ryn_driver::Device& device, const ryn_package::Application& app) {
  RYN_TRY_LET(completion, completion_word(app));
  for (int attempt = 0; attempt < 2; ++attempt) {
    RYN_TRY_LET(reached, completion_reached(device, completion.tile));
    if (reached) return {};
    // The final acknowledgement goes out at once, without the session's jitter.
    RYN_TRY(device.write_sync_mark(reg::gs2, 1));
    const ryn_driver::Duration deadline = device.now() + completion_timeout;
    for (;;) {
      RYN_TRY_LET(done, completion_reached(device, completion.tile));
      if (done) return {};
      RYN_TRY_LET(gs2, device.read_config(reg::gs2));
      if (gs2 == 0) break;
      if (device.now() >= deadline) {
        return std::unexpected(Error::message("host graph did not consume its final acknowledgement"));
      }
      device.sleep(ryn_driver::poll_interval);
    }
  }
  // Both acknowledgements were consumed without completion: verification decides.
  return {};
}

std::expected<void, Error> verify_runtime_completion(const ryn_driver::Device& device,
                                                     const ryn_package::Application& app) {
  RYN_TRY_LET(completion, completion_word(app));
  const ryn_driver::Duration deadline = device.now() + completion_timeout;
  for (;;) {
    RYN_TRY_LET(reached, completion_reached(device, completion.tile));
    if (reached) {
      RYN_TRY_LET(word, device.read_tile_word(completion.tile, completion.address));
      if (word == 1) return check_application_tiles(device, app);
      return std::unexpected(Error::message("host graph reached its completion trap before storing completion"));
    }
    if (device.now() >= deadline) {
      detail::Read gs1 = detail::pass(device.read_config(reg::gs1));
      detail::Read gs2 = detail::pass(device.read_config(reg::gs2));
      return std::unexpected(Error::message(fmt::format("host graph did not complete; HSP GS1={} GS2={}; {}",
                                                        detail::result_form(gs1), detail::result_form(gs2),
                                                        detail::device_state_text(device, app))));
    }
    device.sleep(ryn_driver::poll_interval);
  }
}

}  // namespace ryn_runtime
