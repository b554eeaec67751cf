#pragma once
// The host run: puts a finished application package on the device, streams its inputs
// through the host exchange, verifies completion and returns the output bytes, handing
// the still-open device and the output to a caller's inspector before closing it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ryn_driver/device.hpp"
#include "ryn_driver/error.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"

namespace ryn_runtime {

// Names of the host calls the run streams.
inline constexpr std::string_view initialize_call_name = "initialize";
inline constexpr std::string_view graph_call_name = "graph";

// A request for random delays before the host's acknowledgements; the host exchange
// session draws the delays from a generator seeded with `seed`.
struct HostWriteJitter {
  std::uint64_t seed = 0;
  ryn_driver::Duration max_delay{};
  bool operator==(const HostWriteJitter&) const = default;
};

struct HostRunOptions {
  std::optional<HostWriteJitter> write_jitter;

  // RYN_HOST_WRITE_JITTER_MAX_US (whole microseconds; a value beyond the driver's
  // duration saturates) and RYN_HOST_WRITE_JITTER_SEED. Without a maximum there is no
  // jitter and the seed is not read; without a seed, one is drawn from the
  // process-wide generator. Errors are those of the environment reader.
  static std::expected<HostRunOptions, Error> from_environment();

  bool operator==(const HostRunOptions&) const = default;
};

// Sees the open device and the complete output after the host exchange session has
// been released and before the device is closed. Its error becomes the run's error.
using HostInspector =
    std::function<std::expected<void, Error>(const ryn_driver::Device& device, std::span<const std::uint8_t> output)>;

// Opens, prepares and loads the device, streams "initialize" once (when the package
// has it) and every "graph" invocation, verifies completion after the last one and
// returns the graph call's outputs of every invocation in order. `input` holds every
// invocation's inputs back to back, then the resident bytes. Blocks all signals of the
// calling thread while it drives the device and restores the thread's mask when it ends.
std::expected<std::vector<std::uint8_t>, Error> run_host_with_inspector(
    const ryn_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, std::string_view device_path, std::span<const std::uint8_t> input,
    const HostRunOptions& options, const HostInspector& inspector);

// The same; an empty `inspector` is not called.
std::expected<std::vector<std::uint8_t>, Error> run_host_impl(
    const ryn_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, std::string_view device_path, std::span<const std::uint8_t> input,
    const HostRunOptions& options, const HostInspector& inspector);

// The host bytes of the bindings: the sum of their slice extents (the largest
// file_offset + size over each binding's slices). Fails with "host binding size
// overflow" for a binding whose slices end past 64 bits, and "binding set size overflow"
// for an overflowing sum.
std::expected<std::uint64_t, Error> bindings_size(std::span<const ryn_package::Binding> bindings);

// The largest file_offset + size over the call's input (output) slices, 0 for none.
// Fails with "host call {} slice range overflow".
std::expected<std::uint64_t, Error> call_input_extent(const ryn_package::HostCall& call);
std::expected<std::uint64_t, Error> call_output_extent(const ryn_package::HostCall& call);

// The prefix of `input` the call reads; "host input is shorter than generated call
// range" when `input` is shorter than the call's input extent.
std::expected<std::span<const std::uint8_t>, Error> call_input(const ryn_package::HostCall& call,
                                                               std::span<const std::uint8_t> input);

// "generated host call {}: {}; supervisor states: {}; device outputs: {}" with the
// call's name, the driver error's display text and the two device summaries.
Error generated_call_error(const ryn_driver::Device& device, const ryn_package::Application& app,
                           const ryn_package::HostCall& call, const ryn_driver::DriverError& error);

}  // namespace ryn_runtime
