// The allocator memory profile, the profile step model and the graph extended for
// profiled packaging, on the default GEMM, the way the program and profiled packaging
// build them: over all 1,472 tiles on the worker pool.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "default_gemm_graph.hpp"
#include "ryn_runtime/memory_profile.hpp"
#include "ryn_runtime/profile_steps.hpp"
#include "ryn_runtime/profiled_packaging.hpp"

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

// What profiled packaging adds before the pipeline: the graph copied, every tile's steps
// (Phase granularity), sample storage and sampling plan, and the profile binding.
void BM_ProfileExtensionDefaultGemm(benchmark::State& state) {
  const auto& gemm = default_gemm_graph();
  const ProfileSelection selection{ProfileSelection::Granularity{ProfileGranularity::Phase, std::nullopt}};
  std::size_t words = 0;
  for (auto _ : state) {
    auto extension = extend_graph_with_profile(gemm.graph, testing_gemm::default_gemm_programs(), selection);
    if (!extension) std::abort();
    benchmark::DoNotOptimize(extension->code.data());
    words = extension->graph.host_outputs.back().shape.at(0);
    // Freed untimed: profiled packaging keeps it for the pipeline and the run.
    state.PauseTiming();
    { const ProfileExtension freed = std::move(*extension); }
    state.ResumeTiming();
  }
  state.counters["sample_words"] = static_cast<double>(words);
}
BENCHMARK(BM_ProfileExtensionDefaultGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ryn_runtime
