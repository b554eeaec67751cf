// Planning and allocation validation of the default GEMM, the road every run takes.

#include <benchmark/benchmark.h>

#include "ryn_compiler/gemm.hpp"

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

}  // namespace
