// One GEMM run on the simulated Q450 through the host run (load, run, collect and the
// bit-exact check), with the package built by package_graph once, outside the timing.
// Counters split the last run's wall time:
//   compute_stepping_s     stepping tiles after ungated barrier releases (kernels included)
//   host_phase_stepping_s  stepping tiles after host-gated releases (the host phases)
//   host_link_s            serving host packets
//   exchange_s             resolving exchange windows
//   barriers_s             releasing barrier generations and unparking follower tiles
//   host_side_s            the rest: loading, streaming, collecting and the check on the
//                          host side, and the simulator's set-up
// and kernels_cpu_s is the time inside GEMM kernels summed over threads.
//
// The first argument turns the follower fast path on (1) or off (0), the second stepping
// tiles on the task pool (1) or on one thread (0).

#include <benchmark/benchmark.h>

#include <chrono>

#include "sim_gemm.hpp"

namespace ryn_runtime::testing_sim {
namespace {

void run(benchmark::State& state, std::uint16_t dimension) {
  using Clock = std::chrono::steady_clock;
  const PackagedGemm& gemm = packaged_gemm(dimension);
  ryn_sim::WallTimes times;
  ryn_sim::Statistics statistics;
  Clock::duration wall{};
  for (auto _ : state) {
    const auto begin = Clock::now();
    SimRun result = run_on_simulator(
        gemm, ryn_sim::Options{.follower_fast_path = state.range(0) != 0, .parallel = state.range(1) != 0});
    wall = Clock::now() - begin;
    if (!result.output) {
      state.SkipWithError(result.output.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(result.output->data());
    times = result.sim->wall_times();
    statistics = result.sim->statistics();
  }
  auto seconds = [](auto t) { return std::chrono::duration<double>(t).count(); };
  state.counters["compute_stepping_s"] = seconds(times.stepping - times.host_phase_stepping);
  state.counters["host_phase_stepping_s"] = seconds(times.host_phase_stepping);
  state.counters["host_link_s"] = seconds(times.host_link);
  state.counters["exchange_s"] = seconds(times.exchange);
  state.counters["barriers_s"] = seconds(times.barriers);
  state.counters["host_side_s"] = seconds(wall - times.stepping - times.exchange - times.host_link - times.barriers);
  state.counters["kernels_cpu_s"] = seconds(times.kernels);
  state.counters["words"] = static_cast<double>(statistics.words);
  state.counters["parked_iterations"] = static_cast<double>(statistics.parked_iterations);
  state.counters["generations"] = static_cast<double>(statistics.generations);
  state.counters["exchange_words"] = static_cast<double>(statistics.exchange_words);
  state.counters["kernel_calls"] = static_cast<double>(statistics.kernel_calls);
}

// The mutation table's GEMM.
void BM_SmallGemmRun(benchmark::State& state) { run(state, 128); }
BENCHMARK(BM_SmallGemmRun)->Unit(benchmark::kMillisecond)->Args({1, 1});

// The program's default run: 2048 cubed over 1,472 tiles.
void BM_DefaultGemmRun(benchmark::State& state) { run(state, 2048); }
BENCHMARK(BM_DefaultGemmRun)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0});

}  // namespace
}  // namespace ryn_runtime::testing_sim
