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

// Whether the tile's supervisor holds a tile exception: one state read, and a status
// read when it is stopped.
std::expected<bool, Error> holds_exception(const ryn_driver::Device& device, std::uint32_t tile) {
  RYN_TRY_LET(state, detail::context_state(device, tile, detail::supervisor));
  if (state != stopped && state != detail::trapped) return false;
  RYN_TRY_LET(id, detail::device_tile(tile));
  RYN_TRY_LET(status, device.read_tile_context_status(id, detail::supervisor));
  return ryn_driver::exception_from_status(status) != ryn_driver::TileException::None;
}

// After completion: a tile that faulted after its last barrier is not seen by the
// completion word, so every application tile's supervisor is read once more.
std::expected<void, Error> check_application_tiles(const ryn_driver::Device& device,
                                                   const ryn_package::Application& app) {
  std::vector<std::string> faulted;
  for (const ryn_package::TileImage& image : app.tiles) {
    RYN_TRY_LET(holds, holds_exception(device, image.physical_tile));
    if (holds) faulted.push_back(detail::exception_entry(device, image.physical_tile));
  }
  if (faulted.empty()) return {};
  return std::unexpected(
      Error::message(fmt::format("application tiles faulted after completion: {}; supervisor states: {}",
                                 fmt::join(faulted, ", "), supervisor_state_summary(device, app))));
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
