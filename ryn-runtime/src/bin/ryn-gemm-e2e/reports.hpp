#pragma once
// The program's optional reports beside the verified result: the allocator memory
// profile of the planned graph, and the cycle profile of one run. Each is one step of
// the program, switched on by naming an output file in the environment. A report's
// file is created only once its model is built, so a failure leaves no file behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "ryn_package/profile.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"
#include "ryn_runtime/profile_layout.hpp"
#include "ryn_runtime/profiled_packaging.hpp"

namespace ryn_gemm_e2e {

using Error = ryn_runtime::Error;

// The clock rate of cycle figures when RYN_CLOCK_HZ is unset.
inline constexpr std::uint64_t default_clock_hz = 1'500'000'000;

// After the graph and input are built: when RYN_MEMORY_PROFILE_OUTPUT is set, writes
// the allocator memory profile of `graph` to that path and logs "wrote allocator
// memory profile".
std::expected<void, Error> write_memory_profile(const ryn_runtime::ExecutableGraph& graph);

// Packaging with cycle-profile sample storage, taken instead of plain packaging when
// RYN_PROFILE_OUTPUT is set: the granularity from the environment, then profiled
// packaging, then "enabled cycle profiling". `objects` are the runtime and kernel
// objects, in order. The package's profile layout decodes its runs' outputs (a saved
// package never carries one).
std::expected<ryn_runtime::ProfiledPackage, Error> package_graph_profiled(
    const ryn_runtime::ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects);

// The timing figures of one profiled run.
struct ProfileFigures {
  // The longest tile span: the last sample's end minus the first sample's start, modulo
  // 2^32 (a wrapped counter still spans forward); 0 when no tile has a sample.
  std::uint32_t graph_cycles = 0;
  // graph_cycles / clock_hz: infinite at clock 0, not a number when both are 0.
  double graph_seconds = 0;
  double graph_ms = 0;
  // 2 x dimension^3.
  double operations = 0;
  // operations / graph_seconds / 10^12, absent when graph_seconds is 0.
  std::optional<double> tflops;
  bool operator==(const ProfileFigures&) const = default;
};

ProfileFigures profile_figures(const ryn_package::ProfileReport& report, std::uint64_t clock_hz,
                               std::uint16_t dimension);

// After a profiled run's inspector passed: reads RYN_CLOCK_HZ (one that does not parse,
// or 0, stops the program), decodes the cycle profile from the run's complete `output`,
// writes it to `path` and logs "wrote cycle profile" with the graph's cycles, time and
// TFLOPS.
std::expected<void, Error> write_cycle_profile(const ryn_runtime::ProfileLayout& layout,
                                               const std::filesystem::path& path, std::uint16_t dimension,
                                               std::span<const std::uint8_t> output);

}  // namespace ryn_gemm_e2e
