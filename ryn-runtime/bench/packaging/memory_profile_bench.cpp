// The allocator memory profile and the profile step model of the default GEMM, the way
// the program and profiled packaging build them: over all 1,472 tiles on the worker pool.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "default_gemm_graph.hpp"
#include "ryn_runtime/memory_profile.hpp"
#include "ryn_runtime/profile_steps.hpp"

namespace ryn_runtime {
namespace {

using testing_gemm::default_gemm_graph;

void BM_MemoryProfileDefaultGemm(benchmark::State& state) {
  const auto& graph = default_gemm_graph().graph;
  std::size_t regions = 0;
  for (auto _ : state) {
    auto profile = allocator_memory_profile(graph);
    if (!profile) std::abort();
    regions = 0;
    for (const auto& tile : profile->tiles) regions += tile.regions.size();
    benchmark::DoNotOptimize(profile->tiles.data());
  }
  state.counters["regions"] = static_cast<double>(regions);
}
BENCHMARK(BM_MemoryProfileDefaultGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The schedule index and every tile's steps at one granularity (0 Graph, 1 Phase, 2 Step).
// Profiled packaging keeps the steps for the run, so freeing them is not timed.
void BM_ProfileStepsDefaultGemm(benchmark::State& state) {
  const auto& gemm = default_gemm_graph();
  const ProfileSelection selection{
      ProfileSelection::Granularity{static_cast<ProfileGranularity>(state.range(0)), std::nullopt}};
  std::size_t steps = 0;
  for (auto _ : state) {
    const ScheduleTileIndex index(gemm.graph.schedule);
    auto all = select_tile_profile_steps(index, testing_gemm::default_gemm_programs(), selection);
    if (!all) std::abort();
    benchmark::DoNotOptimize(all->data());
    state.PauseTiming();
    steps = 0;
    for (const auto& tile : *all) steps += tile.steps.size();
    all->clear();
    state.ResumeTiming();
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_ProfileStepsDefaultGemm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ryn_runtime
