// The layout stages of graph packaging on the default GEMM: the static host layout, and
// every tile's executable regions the way the pipeline runs per-tile steps, one call per
// tile on the worker pool with results in pre-sized slots.

#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include "default_gemm_graph.hpp"
#include "ryn_runtime/host_layout.hpp"
#include "ryn_runtime/tile_memory.hpp"

namespace ryn_runtime {
namespace {

using testing_gemm::default_gemm_graph;

void BM_StaticHostLayoutDefaultGemm(benchmark::State& state) {
  const auto& gemm = default_gemm_graph();
  StaticHostLayout layout;
  for (auto _ : state) {
    auto built = build_static_host_layout(gemm.graph, 1);
    if (!built) std::abort();
    layout = std::move(*built);
    benchmark::DoNotOptimize(layout.inputs.data());
  }
  state.counters["input_transfers"] = static_cast<double>(layout.inputs.size());
  state.counters["output_transfers"] = static_cast<double>(layout.outputs.size());
  state.counters["graph_phases"] = layout.protocol.calls.back().phases;
  state.counters["staging_address"] = layout.staging_address;
}
BENCHMARK(BM_StaticHostLayoutDefaultGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecutableRegionsDefaultGemm(benchmark::State& state) {
  const auto& gemm = default_gemm_graph();
  const std::size_t tiles = gemm.allocation_ranges.size();
  std::vector<std::vector<TileRange>> regions(tiles);
  for (auto _ : state) {
    tbb::parallel_for(std::size_t{0}, tiles, [&](std::size_t t) {
      regions[t] = executable_regions_for_tile(gemm.allocation_ranges[t], 0x58000, {});
    });
    benchmark::DoNotOptimize(regions.data());
  }
  state.counters["tiles"] = static_cast<double>(tiles);
}
BENCHMARK(BM_ExecutableRegionsDefaultGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both stages as packaging runs them: the host layout, then the regions of every tile.
void BM_PackagingLayoutDefaultGemm(benchmark::State& state) {
  const auto& gemm = default_gemm_graph();
  const std::size_t tiles = gemm.allocation_ranges.size();
  std::vector<std::vector<TileRange>> regions(tiles);
  for (auto _ : state) {
    auto layout = build_static_host_layout(gemm.graph, 1);
    if (!layout) std::abort();
    tbb::parallel_for(std::size_t{0}, tiles, [&](std::size_t t) {
      regions[t] = executable_regions_for_tile(gemm.allocation_ranges[t], 0x58000, {});
    });
    benchmark::DoNotOptimize(layout->inputs.data());
    benchmark::DoNotOptimize(regions.data());
  }
}
BENCHMARK(BM_PackagingLayoutDefaultGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ryn_runtime
