// The completion handshake after the last graph invocation.

#include "ryn_runtime/run_completion.hpp"

#include <fmt/format.h>

#include "device_reads.hpp"
#include "ryn_driver/device_interface.hpp"
#include "ryn_runtime/try.hpp"

namespace ryn_runtime {

namespace {

namespace reg = ryn_driver::reg;

// Where the runtime completion word lies: the device tile and the address within that tile.
struct CompletionWord {
  std::uint16_t tile;
  std::uint32_t address;
};

// Uses the first slice's tile, mapped to a device tile, and that slice's address. A missing
// binding, or one with no slices, gives the error.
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

}  // namespace

// Completion means the tile's supervisor context is trapped. A driver Timeout on reading the state
// counts as not reached yet rather than as an error, so callers keep polling.
std::expected<bool, Error> completion_reached(const ryn_driver::Device& device, std::uint16_t physical_tile) {
  auto state = device.tile_context_state(physical_tile, detail::supervisor);
  if (!state) {
    if (state.error().kind() == ryn_driver::DriverError::Kind::Timeout) return false;
    return std::unexpected(std::move(state).error());
  }
  return *state == detail::trapped;
}

std::expected<void, Error> finish_host_graph(const ryn_driver::Device& device, const ryn_package::Application& app) {
  RYN_TRY_LET(completion, completion_word(app));
  // At most two rounds. Each round checks completion, writes 1 to GS2, then polls until completion
  // is reached, GS2 drops back to 0, or completion_timeout passes.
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
      // GS2 at 0 means the graph consumed the acknowledgement without completing, so the next
      // round sends another.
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

// Polls until the completion trap or until completion_timeout. At the trap, the completion word
// must already hold 1. On timeout, the message reports GS1, GS2 and the device state.
std::expected<void, Error> verify_runtime_completion(const ryn_driver::Device& device,
                                                     const ryn_package::Application& app) {
  RYN_TRY_LET(completion, completion_word(app));
  const ryn_driver::Duration deadline = device.now() + completion_timeout;
  for (;;) {
    RYN_TRY_LET(reached, completion_reached(device, completion.tile));
    if (reached) {
      RYN_TRY_LET(word, device.read_tile_word(completion.tile, completion.address));
      if (word == 1) return {};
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
