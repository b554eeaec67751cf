#pragma once
// The program's optional reports beside the verified result: the allocator memory
// profile of the planned graph, and the cycle profile of one run. Each is one step of
// the program, switched on by naming an output file in the environment.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "ryn_package/application.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"

namespace ryn_gemm_e2e {

using Error = ryn_runtime::Error;

// What a run's output is decoded with when the package was built with cycle-profile
// sample storage in this process (a saved package never carries it).
struct CycleProfiling {};

struct ProfiledApplication {
  ryn_package::Application app;
  CycleProfiling profiling;
};

// After the graph and input are built: when RYN_MEMORY_PROFILE_OUTPUT is set, writes
// the allocator memory profile of `graph` to that path.
std::expected<void, Error> write_memory_profile(const ryn_runtime::ExecutableGraph& graph);

// Packaging with cycle-profile sample storage, taken instead of plain packaging when
// RYN_PROFILE_OUTPUT is set. `objects` are the runtime and kernel objects, in order.
std::expected<ProfiledApplication, Error> package_graph_profiled(const ryn_runtime::ExecutableGraph& graph,
                                                                 std::span<const std::vector<std::uint8_t>> objects);

// After a profiled run's inspector passed: decodes the cycle profile from the run's
// complete `output`, writes it to `path` and logs the graph's cycles, time and TFLOPS.
std::expected<void, Error> write_cycle_profile(const CycleProfiling& profiling, const std::filesystem::path& path,
                                               std::uint16_t dimension, std::span<const std::uint8_t> output);

}  // namespace ryn_gemm_e2e
