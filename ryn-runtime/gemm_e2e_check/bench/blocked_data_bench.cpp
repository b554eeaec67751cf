// The host side of the default GEMM (2048 cubed, 1,472 tiles): building its 8.4 million
// input elements in blocked order, and checking its 4.2 million result elements.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "check.hpp"
#include "default_gemm.hpp"
#include "ryn_runtime/blocked_data.hpp"

namespace ryn_gemm_e2e {
namespace {

using ryn_runtime::blocked_data::append_blocked_matrix;
using ryn_runtime::blocked_data::blocked_matrix;
using ryn_runtime::blocked_data::BlockLayout;
using ryn_runtime::static_codegen::testing_gemm::default_gemm_plan;

constexpr std::uint16_t dimension = 2048;

// The input bytes of the program: left operand then right operand, appended to one
// buffer reserved for both.
void BM_DefaultGemmInput(benchmark::State& state) {
  const auto& plan = default_gemm_plan();
  for (auto _ : state) {
    std::vector<std::uint8_t> input;
    input.reserve(8u * dimension * dimension);
    if (!append_blocked_matrix(input, plan.left, BlockLayout::AmpA8, left_value) ||
        !append_blocked_matrix(input, plan.right, BlockLayout::AmpB8x16, right_value)) {
      std::abort();
    }
    benchmark::DoNotOptimize(input.data());
  }
  state.counters["elements"] = 2.0 * dimension * dimension;
}
BENCHMARK(BM_DefaultGemmInput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mismatch search over a correct result, which compares every element.
void BM_DefaultGemmFindMismatch(benchmark::State& state) {
  const auto& plan = default_gemm_plan();
  auto output = blocked_matrix(plan.output, BlockLayout::AmpC16, [](std::uint16_t row, std::uint16_t column) {
    return expected_value(dimension, row % 7, column % 5);
  });
  if (!output) std::abort();
  for (auto _ : state) {
    auto mismatch = find_mismatch(dimension, *output, plan.output);
    if (!mismatch || *mismatch) std::abort();
    benchmark::DoNotOptimize(mismatch);
  }
  state.counters["elements"] = 1.0 * dimension * dimension;
}
BENCHMARK(BM_DefaultGemmFindMismatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ryn_gemm_e2e
