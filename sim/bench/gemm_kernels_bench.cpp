// The simulated tiles' GEMM kernels on the block shapes of the default 2048-element GEMM
// (44 and 45 rows, inner block 64, 64 columns; 47,104 calls per run), one core, per
// implementation. The FLOP/s counter counts a multiply and an add per multiply-add.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ryn_sim/gemm_kernels.hpp"

namespace {

using ryn_sim::gemm_detail::KernelPath;

// Returns elements float32 values from [-4, 4) as raw bytes, 4 per value; the fixed seed gives the
// same inputs on every run.
std::vector<std::uint8_t> random_block(std::size_t elements, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::vector<std::uint8_t> bytes(elements * 4);
  for (std::size_t i = 0; i < elements; ++i) {
    const float v = value(random);
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  return bytes;
}

// Skips rather than fails when this processor lacks the instructions that path uses.
void BM_GemmBlock(benchmark::State& state, KernelPath path, std::uint32_t rows, bool init) {
  if (!ryn_sim::gemm_detail::path_available(path)) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  // rows × 64 inner × 64 columns: left holds rows×64 values, right 64×64, output rows×64.
  const ryn_sim::GemmBlockShape shape{rows, 64, 64};
  const auto left = random_block(std::size_t{rows} * shape.inner, 1);
  const auto right = random_block(std::size_t{shape.inner} * 64, 2);
  auto output = random_block(std::size_t{rows} * 64, 3);
  for (auto _ : state) {
    // DoNotOptimize and ClobberMemory keep the compiler from dropping the call or its writes to
    // output.
    bool ok = ryn_sim::gemm_detail::gemm_f32_block_on(path, shape, init, left, right, output);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  // An iteration-invariant rate multiplies the per-call count by the iterations and divides by
  // time; the 2.0 counts the multiply and the add of each multiply-add.
  state.counters["FLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(ryn_sim::gemm_multiply_adds(shape)),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Runs at static initialisation and registers 3 paths × 2 row counts × 2 modes = 12 benchmarks,
// named like BM_GemmBlock/<path>/44x64x64/init.
const bool registered = [] {
  for (KernelPath path : {KernelPath::avx512, KernelPath::avx2, KernelPath::portable}) {
    for (std::uint32_t rows : {44u, 45u}) {
      for (bool init : {true, false}) {
        const std::string name = std::string("BM_GemmBlock/") + ryn_sim::gemm_detail::path_name(path) + "/" +
                                 std::to_string(rows) + "x64x64/" + (init ? "init" : "accumulate");
        benchmark::RegisterBenchmark(name.c_str(), BM_GemmBlock, path, rows, init);
      }
    }
  }
  return true;
}();

}  // namespace
