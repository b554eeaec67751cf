// One GEMM run on the simulated Q450: load, run and collect through the driver, with
// the package built once outside the timing. Counters split the simulator's own time
// into stepping tiles (kernels included), the kernels alone, exchange resolution and
// host-link service.
//
// To benchmark another package, add a fixture that builds it and call `run` with it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "gemm_package.hpp"

namespace ryn_sim {
namespace {

using namespace testing;

const GemmPackage& package_of(const GemmShape& shape, const ryn_exchange::Topology& topology) {
  static std::map<std::tuple<int, int, int, int>, GemmPackage> built;
  const auto key = std::make_tuple(shape.rows, shape.inner, shape.columns, shape.tiles);
  auto it = built.find(key);
  if (it == built.end()) {
    auto package = build_gemm_package(shape, topology);
    if (!package) {
      std::fprintf(stderr, "cannot build the GEMM package: %s\n", package.error().c_str());
      std::abort();
    }
    it = built.emplace(key, std::move(*package)).first;
  }
  return it->second;
}

// The benchmark's argument turns the follower fast path on (1) or off (0).
void run(benchmark::State& state, const GemmPackage& package) {
  WallTimes times;
  Statistics statistics;
  for (auto _ : state) {
    auto sim = std::make_shared<Simulator>(Options{.tiles = static_cast<std::uint32_t>(package.topology.tile_count()),
                                                   .mode = Mode::Executing,
                                                   .follower_fast_path = state.range(0) != 0});
    auto output = run_package(sim, package.app, package.input);
    if (!output) {
      state.SkipWithError(output.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(output->data());
    times = sim->wall_times();
    statistics = sim->statistics();
  }
  auto seconds = [](std::chrono::nanoseconds t) { return std::chrono::duration<double>(t).count(); };
  state.counters["stepping_s"] = seconds(times.stepping);
  state.counters["host_phase_stepping_s"] = seconds(times.host_phase_stepping);
  state.counters["kernels_s"] = seconds(times.kernels);
  state.counters["exchange_s"] = seconds(times.exchange);
  state.counters["host_link_s"] = seconds(times.host_link);
  state.counters["words"] = static_cast<double>(statistics.words);
  state.counters["generations"] = static_cast<double>(statistics.generations);
  state.counters["exchange_words"] = static_cast<double>(statistics.exchange_words);
  state.counters["kernel_calls"] = static_cast<double>(statistics.kernel_calls);
}

void BM_SmallGemmRun(benchmark::State& state) {
  run(state, package_of(GemmShape{128, 128, 192, 64, 0, 64}, identity_topology(64)));
}
BENCHMARK(BM_SmallGemmRun)->Unit(benchmark::kMillisecond)->Arg(1);

// The program's default run: 2048 cubed, inner block 64, rows per shard 45, 1,472 tiles.
void BM_DefaultGemmRun(benchmark::State& state) {
  run(state, package_of(GemmShape{2048, 2048, 2048, 64, 45, 1472}, ryn_exchange::Topology::q450()));
}
BENCHMARK(BM_DefaultGemmRun)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1)->Arg(0);

}  // namespace
}  // namespace ryn_sim
