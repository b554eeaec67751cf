// Device exchange plans for every tile of the default GEMM, the way graph packaging
// runs the stage: one call per tile on the worker pool, results in tile order.

#include <algorithm>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "default_gemm.hpp"
#include "ryn_runtime/exchange_plans.hpp"

namespace ryn_runtime {
namespace {

using static_codegen::testing_gemm::default_gemm_tiles;

std::uint64_t exchange_count() {
  const auto& steps = default_gemm_tiles().programs.front().steps;
  return std::ranges::count_if(steps, [](const auto& s) { return s.as_exchange() != nullptr; });
}

void BM_ExchangePlansDefaultGemm(benchmark::State& state) {
  const auto& tiles = default_gemm_tiles();
  const std::uint64_t count = exchange_count();
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto plans = plan_exchanges(tiles.programs, {}, count, {}, 1);
    if (!plans) std::abort();
    rows = 0;
    for (const auto& p : *plans) rows += p.rows.size();
    benchmark::DoNotOptimize(plans->data());
  }
  state.counters["tiles"] = static_cast<double>(tiles.programs.size());
  state.counters["exchange_steps_per_tile"] = static_cast<double>(count);
  state.counters["stored_rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ExchangePlansDefaultGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tile after another on the calling thread: the stage's cost without the pool.
void BM_ExchangePlansDefaultGemmSerial(benchmark::State& state) {
  const auto& tiles = default_gemm_tiles();
  const std::uint64_t count = exchange_count();
  for (auto _ : state) {
    for (const auto& program : tiles.programs) {
      auto plans = plan_tile_exchanges(program, {}, count, {}, 1);
      if (!plans) std::abort();
      benchmark::DoNotOptimize(plans->end);
    }
  }
}
BENCHMARK(BM_ExchangePlansDefaultGemmSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ryn_runtime
