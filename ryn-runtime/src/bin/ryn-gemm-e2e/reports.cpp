// The program's reports: the allocator memory profile and the cycle profile.

#include "reports.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "log_target.hpp"
#include "program.hpp"
#include "ryn_package/file.hpp"
#include "ryn_runtime/memory_profile.hpp"
#include "ryn_runtime/profile_decode.hpp"
#include "ryn_runtime/profiled_packaging.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/environment.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/utf8.hpp"

namespace ryn_gemm_e2e {

namespace {

namespace fs = std::filesystem;
using ryn_support::log::Level;

// A path as a log field: its bytes, with those that are not UTF-8 replaced.
std::string path_text(const fs::path& path) { return ryn_support::utf8_lossy(path.native()); }

}  // namespace

// Only when RYN_MEMORY_PROFILE_OUTPUT names a path: unset returns success before the allocator
// profile is computed, so nothing is built or written.
std::expected<void, Error> write_memory_profile(const ryn_runtime::ExecutableGraph& graph) {
  const auto output = ryn_support::environment::path("RYN_MEMORY_PROFILE_OUTPUT");
  if (!output) return {};
  const fs::path& path = *output;
  RYN_TRY_LET(profile, ryn_runtime::allocator_memory_profile(graph));
  // The file is replaced whole or left untouched, and a stop signal fails the write as
  // interrupted; the log event below is reached only after a complete write.
  RYN_TRY(write_model_file(profile, path));
  RYN_EVENT(Level::Info, kLogTarget, "wrote allocator memory profile", {"path", path_text(path)},
            {"tiles", profile.tiles.size()});
  return {};
}

std::expected<ryn_runtime::ProfiledPackage, Error> package_graph_profiled(
    const ryn_runtime::ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects) {
  // Read before any packaging work, so a granularity setting that fails stops the run before the
  // graph is packaged.
  RYN_TRY_LET(granularity, ryn_runtime::profile_granularity_from_environment());
  RYN_TRY_LET(profiled, ryn_runtime::package_graph_profiled_with(graph, objects, granularity));
  RYN_EVENT(Level::Info, kLogTarget, "enabled cycle profiling",
            {"granularity", ryn_runtime::profile_granularity_name(granularity)});
  return profiled;
}

// The graph's cycles are the longest span over tiles, from a tile's first sample start to its last
// sample end; a tile with no samples adds nothing.
ProfileFigures profile_figures(const ryn_package::ProfileReport& report, std::uint64_t clock_hz,
                               std::uint16_t dimension) {
  ProfileFigures figures;
  for (const ryn_package::TileProfile& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    // Modulo 2^32: the counter may have wrapped between the two samples.
    const std::uint32_t span = tile.samples.back().end_cycle - tile.samples.front().start_cycle;
    figures.graph_cycles = std::max(figures.graph_cycles, span);
  }
  // Example: 1,000,000 cycles at 1,000,000,000 Hz give 0.001 s and a graph_ms of 1.
  figures.graph_seconds = static_cast<double>(figures.graph_cycles) / static_cast<double>(clock_hz);
  figures.graph_ms = figures.graph_seconds * 1000.0;
  // Exact: a 16-bit dimension cubed stays below 2^48.
  const double d = dimension;
  // A multiply and an add for each of dimension^3 terms: a dimension of 2048 gives 17,179,869,184
  // operations.
  figures.operations = 2.0 * (d * d * d);
  // With zero cycles, tflops stays empty rather than dividing by zero; 17,179,869,184 operations
  // in 0.001 s give about 17.18.
  if (figures.graph_seconds != 0.0) figures.tflops = figures.operations / figures.graph_seconds / 1e12;
  return figures;
}

std::expected<void, Error> write_cycle_profile(const ryn_runtime::ProfileLayout& layout, const fs::path& path,
                                               std::uint16_t dimension, std::span<const std::uint8_t> output) {
  RYN_TRY_LET(clock_setting, environment_u64("RYN_CLOCK_HZ", "RYN_CLOCK_HZ must be an integer"));
  // Unset or not UTF-8 falls back to default_clock_hz; a value that does not parse fails.
  const std::uint64_t clock_hz = clock_setting.value_or(default_clock_hz);
  // No time can be told at a clock of 0: the profile would hold infinite times.
  if (clock_hz == 0) return std::unexpected(Error::message("RYN_CLOCK_HZ must be nonzero"));
  RYN_TRY_LET(report, ryn_runtime::decode_profile(layout, output, clock_hz));
  const ProfileFigures figures = profile_figures(report, clock_hz, dimension);
  RYN_TRY(write_model_file(report, path));
  // Two events, because tflops is logged only when it has a value.
  if (figures.tflops) {
    RYN_EVENT(Level::Info, kLogTarget, "wrote cycle profile", {"path", path_text(path)}, {"tiles", report.tiles.size()},
              {"graph_cycles", figures.graph_cycles}, {"graph_ms", figures.graph_ms}, {"tflops", *figures.tflops});
  } else {
    RYN_EVENT(Level::Info, kLogTarget, "wrote cycle profile", {"path", path_text(path)}, {"tiles", report.tiles.size()},
              {"graph_cycles", figures.graph_cycles}, {"graph_ms", figures.graph_ms});
  }
  return {};
}

}  // namespace ryn_gemm_e2e
