// Benchmarks of the tile map and of point-to-point and multicast planning.

#include <benchmark/benchmark.h>

#include <vector>

#include "ryn_exchange/plan.hpp"
#include "ryn_exchange/topology.hpp"

namespace {

using namespace ryn_exchange;

void BM_Q450Topology(benchmark::State& state) {
  for (auto _ : state) {
    auto topology = Topology::q450();
    benchmark::DoNotOptimize(topology.logical_to_physical.data());
  }
}
BENCHMARK(BM_Q450Topology);

// One sender feeding 32 receivers spread over the card, as exchange lowering plans a
// broadcast of one operand block.
void BM_Multicast32(benchmark::State& state) {
  const auto topology = Topology::q450();
  std::vector<std::uint16_t> receivers;
  for (std::uint16_t i = 0; i < 32; ++i) receivers.push_back(static_cast<std::uint16_t>(1 + i * 45));
  for (auto _ : state) {
    auto plan = topology.multicast(0, receivers, 1024, 0);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_Multicast32);

void BM_PointToPoint(benchmark::State& state) {
  const auto topology = Topology::q450();
  for (auto _ : state) {
    auto plan = topology.point_to_point(5, 1000, 1024);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PointToPoint);

}  // namespace
