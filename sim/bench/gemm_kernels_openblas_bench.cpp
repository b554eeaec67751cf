// The simulated tiles' GEMM kernel next to OpenBLAS's sgemm on the same blocks, both on
// one thread: the block shapes of the default 2048-element GEMM (44 and 45 rows, inner
// block 64, 64 columns), starting the output (init) or adding to it (accumulate). The
// sim kernel works on its blocked element orders, sgemm on row-major blocks of the same
// sizes; each counts a multiply and an add per multiply-add in FLOP/s. The sim kernel
// rounds after every multiply and add, as the device does, so it cannot use fused
// multiply-adds; sgemm can.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ryn_sim/gemm_kernels.hpp"

namespace {

std::vector<float> random_floats(std::size_t elements, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::vector<float> out(elements);
  for (float& v : out) v = value(random);
  return out;
}

std::vector<std::uint8_t> as_bytes(const std::vector<float>& floats) {
  std::vector<std::uint8_t> bytes(floats.size() * 4);
  std::memcpy(bytes.data(), floats.data(), bytes.size());
  return bytes;
}

constexpr std::uint32_t kInner = 64;
constexpr std::uint32_t kColumns = 64;

void count_flops(benchmark::State& state, std::uint32_t rows) {
  const double flops = 2.0 * rows * kInner * kColumns;
  state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SimKernel(benchmark::State& state, std::uint32_t rows, bool init) {
  const ryn_sim::GemmBlockShape shape{rows, kInner, kColumns};
  const auto left = as_bytes(random_floats(std::size_t{rows} * kInner, 1));
  const auto right = as_bytes(random_floats(std::size_t{kInner} * kColumns, 2));
  auto output = as_bytes(random_floats(std::size_t{rows} * kColumns, 3));
  for (auto _ : state) {
    bool ok = ryn_sim::gemm_f32_block(shape, init, left, right, output);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetLabel(ryn_sim::gemm_detail::path_name(ryn_sim::gemm_detail::chosen_path()));
  count_flops(state, rows);
}

void BM_OpenBlasSgemm(benchmark::State& state, std::uint32_t rows, bool init) {
  openblas_set_num_threads(1);
  const auto left = random_floats(std::size_t{rows} * kInner, 1);
  const auto right = random_floats(std::size_t{kInner} * kColumns, 2);
  auto output = random_floats(std::size_t{rows} * kColumns, 3);
  const float beta = init ? 0.0f : 1.0f;
  const int m = static_cast<int>(rows);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, kColumns, kInner, 1.0f, left.data(), kInner,
                right.data(), kColumns, beta, output.data(), kColumns);
    benchmark::ClobberMemory();
  }
  count_flops(state, rows);
}

const bool registered = [] {
  for (std::uint32_t rows : {44u, 45u}) {
    for (bool init : {true, false}) {
      const std::string shape = std::to_string(rows) + "x64x64/" + (init ? "init" : "accumulate");
      benchmark::RegisterBenchmark(("BM_SimKernel/" + shape).c_str(), BM_SimKernel, rows, init);
      benchmark::RegisterBenchmark(("BM_OpenBlasSgemm/" + shape).c_str(), BM_OpenBlasSgemm, rows, init);
    }
  }
  return true;
}();

}  // namespace
