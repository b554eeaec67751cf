// Device-state summaries at full size: every tile of a Q450 on the simulated device,
// in the state a hang leaves them (all supervisors running), and with a few trapped.

#include <benchmark/benchmark.h>

#include "ryn_runtime/run_completion.hpp"
#include "sim_host.hpp"

namespace {

using namespace ryn_runtime::testing;

ryn_package::Application chip_package() {
  ryn_package::Application app = tiles_package(ryn_sim::q450_tiles);
  // Inputs and outputs spread over the chip, more slices than the summary lists.
  Binding left{"left", "f32", {}, {}}, output{"output", "f32", {}, {}};
  for (std::uint32_t t = 0; t < 64; ++t) {
    left.slices.push_back(RegionSlice{t * 23, data_address, 4096u * t, 4096});
    output.slices.push_back(RegionSlice{t * 23 + 1, data_address, 4096u * t, 4096});
  }
  app.inputs = {left};
  app.outputs.push_back(output);
  return app;
}

void BM_SupervisorSummaryAllRunning(benchmark::State& state) {
  auto [sim, device] = loaded_device(ryn_sim::q450_tiles);
  sim->set_tracing(false);
  const auto app = chip_package();
  for (auto _ : state) benchmark::DoNotOptimize(ryn_runtime::supervisor_state_summary(device, app));
}
BENCHMARK(BM_SupervisorSummaryAllRunning)->Unit(benchmark::kMillisecond);

void BM_SupervisorSummaryTrappedWorkers(benchmark::State& state) {
  auto [sim, device] = loaded_device(ryn_sim::q450_tiles);
  sim->set_tracing(false);
  for (std::uint32_t t = 0; t < ryn_sim::q450_tiles; t += 7) {
    sim->tile(t).contexts[3] = ryn_sim::Context{3, 0x80, 0x4C3A0};
  }
  for (std::uint32_t t = 5; t < 40; t += 3) sim->tile(t).contexts[0] = ryn_sim::Context{3, 0xA0, 0x4C100};
  const auto app = chip_package();
  for (auto _ : state) benchmark::DoNotOptimize(ryn_runtime::supervisor_state_summary(device, app));
}
BENCHMARK(BM_SupervisorSummaryTrappedWorkers)->Unit(benchmark::kMillisecond);

void BM_HostSourceSummary(benchmark::State& state) {
  auto [sim, device] = loaded_device(ryn_sim::q450_tiles);
  sim->set_tracing(false);
  const auto app = chip_package();
  for (auto _ : state) benchmark::DoNotOptimize(ryn_runtime::host_source_summary(device, app));
}
BENCHMARK(BM_HostSourceSummary)->Unit(benchmark::kMicrosecond);

}  // namespace
