// Static code generation for every tile of the default GEMM, the way graph packaging
// runs it: one emission per tile on the worker pool, results in pre-sized slots.

#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include "default_gemm.hpp"
#include "ryn_runtime/static_codegen/compact_runs.hpp"
#include "ryn_runtime/static_codegen/emitter.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using testing_gemm::default_gemm_tiles;

// Plans every tile's compact runs in parallel, with planning enabled; each task writes only its
// own slot, and any planning failure aborts the process.
std::vector<std::vector<ExchangeComputeRun>> plan_all_runs() {
  const auto& tiles = default_gemm_tiles();
  std::vector<std::vector<ExchangeComputeRun>> runs(tiles.programs.size());
  tbb::parallel_for(std::size_t{0}, tiles.programs.size(), [&](std::size_t t) {
    auto planned = plan_exchange_compute_runs(tiles.programs[t], tiles.plan_addresses[t], tiles.plan_end[t], true);
    if (!planned) std::abort();
    runs[t] = std::move(planned->runs);
  });
  return runs;
}

// Emission alone, with the tiles' compact runs planned beforehand.
void BM_EmitDefaultGemm(benchmark::State& state) {
  // Runs are planned before the timed loop, and programs is sized once, so each iteration
  // overwrites its slots instead of growing the vector.
  const auto& tiles = default_gemm_tiles();
  const auto runs = plan_all_runs();
  std::vector<std::vector<std::uint8_t>> programs(tiles.programs.size());
  for (auto _ : state) {
    tbb::parallel_for(std::size_t{0}, tiles.programs.size(), [&](std::size_t t) {
      // Passes no templates, an empty HostCode, no profile, generated base 0x60000 and one
      // invocation, so no loop code is emitted.
      auto bytes = emit(tiles.programs[t], tiles.symbols, tiles.plan_addresses[t], runs[t], {}, {}, nullptr, 0x60000, 1);
      if (!bytes) std::abort();
      programs[t] = std::move(*bytes);
    });
    // Keeps the compiler from discarding the emitted programs.
    benchmark::DoNotOptimize(programs.data());
  }
  // Reports the tile count next to the timing.
  state.counters["tiles"] = static_cast<double>(tiles.programs.size());
}
// Uses real time, because the work spreads over the worker pool rather than the calling thread's
// CPU time.
BENCHMARK(BM_EmitDefaultGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Run planning and emission together.
void BM_PlanRunsAndEmitDefaultGemm(benchmark::State& state) {
  const auto& tiles = default_gemm_tiles();
  std::vector<std::vector<std::uint8_t>> programs(tiles.programs.size());
  for (auto _ : state) {
    tbb::parallel_for(std::size_t{0}, tiles.programs.size(), [&](std::size_t t) {
      // Planning runs inside the timed loop here, so the gap from BM_EmitDefaultGemm is the
      // planning cost.
      auto runs = plan_exchange_compute_runs(tiles.programs[t], tiles.plan_addresses[t], tiles.plan_end[t], true);
      if (!runs) std::abort();
      auto bytes =
          emit(tiles.programs[t], tiles.symbols, tiles.plan_addresses[t], runs->runs, {}, {}, nullptr, 0x60000, 1);
      if (!bytes) std::abort();
      programs[t] = std::move(*bytes);
    });
    benchmark::DoNotOptimize(programs.data());
  }
}
BENCHMARK(BM_PlanRunsAndEmitDefaultGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ryn_runtime::static_codegen
