#pragma once
// Run completion (the final acknowledgement, then the completion trap and completion
// word of the completion tile) and the device-state summaries put into error messages.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ryn_driver/device.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"

namespace ryn_runtime {

// The output binding whose first slice is the completion tile and completion word.
inline constexpr std::string_view runtime_completion_binding = "runtime-completion";

// Polls for completion and for the acknowledgement's consumption this long, sleeping
// `ryn_driver::poll_interval` on the device's clock between reads.
inline constexpr ryn_driver::Duration completion_timeout = std::chrono::seconds(1);

// Whether the tile's supervisor is in run state 3 (the completion trap). A device
// time-out of the read counts as not reached; other errors pass through.
std::expected<bool, Error> completion_reached(const ryn_driver::Device& device, std::uint16_t physical_tile);

// The final acknowledgement after the last graph invocation: up to two marks of 1 on
// GS2, each awaited until consumed or completion. Fails with "application has no
// runtime completion binding" or "host graph did not consume its final acknowledgement".
std::expected<void, Error> finish_host_graph(const ryn_driver::Device& device, const ryn_package::Application& app);

// Waits for the completion trap and checks that the completion word is 1; then reads
// every application tile's supervisor state (and the status of a stopped or trapped
// one), so that a tile that faulted after its last barrier fails the run too, and waits
// up to `completion_timeout` for any tile not yet in its completion trap. Fails with
// "application has no runtime completion binding", "host graph reached its completion
// trap before storing completion", "host graph did not complete; HSP GS1={} GS2={};
// supervisor states: {}; device outputs: {}", "application tiles faulted after
// completion: {}; supervisor states: {}" with every faulted tile's
// "{tile}:{exception}@0x{pc}", or "application tiles not complete after completion: {};
// supervisor states: {}" with the first 8 such tiles' "{tile}:{run state}@0x{pc}", each
// followed by the supervisor-state summary; a failed read passes through.
std::expected<void, Error> verify_runtime_completion(const ryn_driver::Device& device,
                                                     const ryn_package::Application& app);

// "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, supervisor_exceptions={},
// active_contexts={}, milestones={}": per supervisor run state the tile count and the
// first 8 tiles, failed state reads, the first 8 trapped supervisors with exception and
// program counter, every running tile's context states with its trapped workers, and
// the first 8 tiles' milestone words. Never fails: read errors become "error(...)".
std::string supervisor_state_summary(const ryn_driver::Device& device, const ryn_package::Application& app);

// "{binding}@{tile}:{address}={word}" for the first 16 slices of the input and output
// bindings (the completion binding left out), joined with ", ". Never fails.
std::string host_source_summary(const ryn_driver::Device& device, const ryn_package::Application& app);

}  // namespace ryn_runtime
