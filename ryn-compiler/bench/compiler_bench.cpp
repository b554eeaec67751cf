// Planning, allocation validation and lowering of the default GEMM, the road every run takes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "ryn_compiler/gemm.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/topology.hpp"

namespace {

ryn_compiler::BlockedGemmConfig default_gemm() {
  return {2048, 2048, 2048, 64, 64, 45, 1472, 0xA0000, 0xE8000, ryn_compiler::GemmDataType::F32{}, true};
}

void BM_PlanDefaultGemm(benchmark::State& state) {
  for (auto _ : state) {
    auto plan = ryn_compiler::plan_blocked_gemm(default_gemm());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanDefaultGemm)->Unit(benchmark::kMillisecond);

void BM_ValidateDefaultGemm(benchmark::State& state) {
  auto plan = ryn_compiler::plan_blocked_gemm(default_gemm());
  for (auto _ : state) {
    auto valid = plan->schedule.validate_allocations();
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ValidateDefaultGemm)->Unit(benchmark::kMillisecond);

void BM_PlanAndValidateDefaultGemm(benchmark::State& state) {
  for (auto _ : state) {
    auto plan = ryn_compiler::plan_blocked_gemm(default_gemm());
    auto valid = plan->schedule.validate_allocations();
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_PlanAndValidateDefaultGemm)->Unit(benchmark::kMillisecond);

// Planning a square GEMM of the given dimension whose blocks cannot fit the tiles, with
// the program's defaults: refused by the replay of placement (before it, placement took
// 9 s and 300 MB for 65472 and 2.4 s for 32768).
void BM_RefuseGemmBeyondTheTiles(benchmark::State& state) {
  const auto dimension = static_cast<std::uint16_t>(state.range(0));
  auto config = default_gemm();
  config.rows = config.inner_dimension = config.columns = dimension;
  config.row_block_dimension = *ryn_compiler::choose_gemm_row_block(dimension, 64, dimension, 64, 1472);
  for (auto _ : state) {
    auto plan = ryn_compiler::plan_blocked_gemm(config);
    if (plan) state.SkipWithError("planned");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_RefuseGemmBeyondTheTiles)->Arg(32768)->Arg(65472)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Lowers the default GEMM into per-tile programs; reports the groups and colours of the
// first operand phase and of the evacuation phase, and their horizons.
void BM_LowerDefaultGemm(benchmark::State& state) {
  auto plan = ryn_compiler::plan_blocked_gemm(default_gemm());
  const ryn_exchange::Topology topology = ryn_exchange::Topology::q450();
  for (auto _ : state) {
    auto programs = plan->schedule.lower_tile_programs(topology);
    if (!programs) state.SkipWithError(programs.error().display().c_str());
    benchmark::DoNotOptimize(programs);
  }
  const auto& phases = plan->schedule.phases;
  auto report = [&](const char* name, std::size_t phase) {
    const auto& transfers = phases[phase].as_exchange()->transfers;
    auto groups = ryn_compiler::group_transfers(transfers);
    auto colors = ryn_compiler::color_groups(groups, plan->schedule.tile_count);
    std::uint32_t color_count = 0;
    for (std::uint32_t c : colors) color_count = std::max(color_count, c + 1);
    state.counters[std::string(name) + "_groups"] = static_cast<double>(groups.size());
    state.counters[std::string(name) + "_colours"] = color_count;
  };
  report("operand", 0);
  report("evacuation", 64);
  const ryn_compiler::AllocationIndex index(plan->schedule.allocations);
  auto lowered = plan->schedule.lower_exchanges_with_index(topology, index);
  state.counters["operand_horizon"] = static_cast<double>(lowered->front().cost.estimated_cycles);
  state.counters["evacuation_horizon"] = static_cast<double>(lowered->back().cost.estimated_cycles);
  std::size_t all_groups = 0;
  for (const auto& phase : *lowered) {
    for (const auto& epoch : phase.epochs) all_groups += epoch.groups.size();
  }
  state.counters["groups"] = static_cast<double>(all_groups);
}
BENCHMARK(BM_LowerDefaultGemm)->Unit(benchmark::kMillisecond);

}  // namespace
