// Loading a whole Q450 package into the simulated device.

#include <benchmark/benchmark.h>

#include <memory>

#include "ryn_driver/loader.hpp"
#include "ryn_sim/port.hpp"
#include "sample_package.hpp"

namespace {

using ryn_driver::testing::TileShape;

void load_q450(benchmark::State& state, TileShape shape) {
  auto app = ryn_driver::testing::sample_package(1472, shape);
  auto sim = std::make_shared<ryn_sim::Simulator>();
  sim->set_tracing(false);
  auto device = ryn_driver::Device::open_with(ryn_sim::port(sim), "sim:q450");
  auto loader = ryn_driver::Loader::create(*device, ryn_driver::testing::bootloader_elf(2048));
  if (!loader) {
    state.SkipWithError(loader.error().display().c_str());
    return;
  }
  std::uint64_t image_bytes = 0;
  for (const auto& tile : app.tiles) image_bytes += app.tile_image(tile.physical_tile)->size();
  for (auto _ : state) {
    auto r = loader->load(app, 0);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
  }
  state.counters["image_MiB"] = static_cast<double>(image_bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_bytes));
}

// About 170 KiB per tile: 12 KiB of runtime, a 24 KiB control program, 16 KiB of
// exchange plans and 64 KiB of initial data.
void BM_LoadQ450Realistic(benchmark::State& state) { load_q450(state, TileShape{0x3000, 0x6000, 0x4000, 0x10000, 0x2000}); }
// About 600 KiB per tile, close to a full tile memory (mostly zero data).
void BM_LoadQ450Large(benchmark::State& state) { load_q450(state, TileShape{0x3000, 0x6000, 0x4000, 0x7C000, 0x2000}); }

BENCHMARK(BM_LoadQ450Realistic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadQ450Large)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
