// Profiled packages built with the stand-in SDK's tile objects: a small graph over all
// 1,472 tiles sampled at every granularity and run on the simulated Q450, the refusal
// of exchange-sync samples inside static templates, and the default GEMM at Phase
// granularity, validated and loaded.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "default_gemm_package.hpp"
#include "kernel_objects.hpp"
#include "ryn_driver/device.hpp"
#include "ryn_driver/loader.hpp"
#include "ryn_driver/port.hpp"
#include "ryn_runtime/host_run.hpp"
#include "ryn_runtime/profile_decode.hpp"
#include "ryn_runtime/profiled_packaging.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"
#include "ryn_support/file.hpp"
#include "small_graph.hpp"
#include "wave_programs.hpp"

namespace ryn_runtime {
namespace {

const testing_kernels::Objects& small_objects() { return testing_kernels::kernel_objects(44, 45); }

const std::vector<std::uint8_t>& bootloader() {
  static const auto bytes =
      ryn_support::read_file(std::string(RYN_SDK_ROOT) + "/bin/ryn/tile_bootloader_ryn2.elf",
                             ryn_driver::bootloader_image_limit)
          .value();
  return bytes;
}

// A configuration image without register writes.
const std::vector<std::uint8_t> configuration{'R', 'Y', 'N', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};

std::vector<std::string> output_names(const ryn_package::Application& app) {
  std::vector<std::string> names;
  for (const auto& binding : app.outputs) names.push_back(binding.name);
  return names;
}

// Every counter starts here: a sample word the tiles never wrote (zero) stands out.
constexpr std::uint64_t kCycleStart = 0x1'8000'0000;
constexpr std::uint32_t kFirstCycle = 0x8000'0000;

// One run of `app` on a fresh executing simulator, on a thread of its own (the host run
// blocks its thread's signals).
std::vector<std::uint8_t> run_on_simulator(const ryn_package::Application& app, std::span<const std::uint8_t> input) {
  ryn_driver::register_port(ryn_sim::port_prefix());
  ryn_sim::register_simulator("profiled", std::make_shared<ryn_sim::Simulator>(ryn_sim::Options{
                                              .mode = ryn_sim::Mode::Executing, .cycle_start = kCycleStart}));
  std::expected<std::vector<std::uint8_t>, Error> output = std::unexpected(Error::message("not run"));
  std::thread([&] { output = run_host_impl(app, bootloader(), configuration, "sim:profiled", input, {}, {}); }).join();
  ryn_sim::unregister_simulator("profiled");
  EXPECT_TRUE(output) << output.error().display();
  return output.value_or(std::vector<std::uint8_t>{});
}

TEST(ProfiledSmallGraph, EveryGranularitySamplesEveryWordWithoutChangingTheResult) {
  const ExecutableGraph graph = testing_graphs::small_graph(true);
  // The input "x" (256 bytes) of the one invocation, then the resident weight "w".
  std::vector<std::uint8_t> input(256 + 128);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 1);

  auto plain = package_graph(graph, small_objects());
  ASSERT_TRUE(plain) << plain.error().display();
  const std::vector<std::uint8_t> result = run_on_simulator(*plain, input);
  ASSERT_EQ(result.size(), 256u);

  for (ProfileGranularity g : {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(profile_granularity_name(g));
    const auto profiled = package_graph_with_profile(graph, small_objects(), g);
    ASSERT_TRUE(profiled) << profiled.error().display();
    const auto& [app, layout] = *profiled;
    ASSERT_TRUE(app.validate());
    EXPECT_EQ(output_names(app), (std::vector<std::string>{"y", "runtime-profile", "runtime-completion"}));
    const ryn_package::Binding& samples = app.outputs[1];
    ASSERT_EQ(samples.slices.size(), 1472u);
    ASSERT_EQ(layout.tiles.size(), 1472u);
    EXPECT_EQ(layout.output_offset, 256u);
    for (std::size_t t = 0; t < 1472; ++t) {
      ASSERT_EQ(samples.slices[t].file_offset, layout.tiles[t].file_offset);
      ASSERT_EQ(samples.slices[t].tile, layout.tiles[t].physical_tile);
    }

    const std::vector<std::uint8_t> output = run_on_simulator(app, input);
    ASSERT_EQ(output.size(), 256u + 4 * samples.shape.at(0));
    EXPECT_TRUE(std::equal(result.begin(), result.end(), output.begin())) << "profiling changed the result";
    const auto report = decode_profile(layout, output, 1'500'000'000);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->tiles.size(), 1472u);
    for (std::size_t t = 0; t < 1472; ++t) {
      const auto& tile = report->tiles[t];
      // One compute phase: one step on every tile.
      ASSERT_EQ(tile.samples.size(), 1u);
      for (const auto& sample : tile.samples) {
        // Written by the tile (never the zero of unwritten memory), and in order.
        ASSERT_GE(sample.start_cycle, kFirstCycle) << "tile " << t;
        ASSERT_LT(sample.start_cycle - kFirstCycle, 1u << 24) << "tile " << t;
        ASSERT_LE(sample.start_cycle, sample.end_cycle) << "tile " << t;
        ASSERT_LT(sample.end_cycle - kFirstCycle, 1u << 24) << "tile " << t;
      }
    }
    // The compute tile's kernel takes time; its step is the kernel's under Phase and Step.
    const auto& compute = report->tiles[testing_graphs::kComputeTile].samples.at(0);
    EXPECT_GT(compute.end_cycle, compute.start_cycle);
    if (g != ProfileGranularity::Graph) {
      EXPECT_EQ(compute.step.kernel, "gemm_f32_init_large_rows");
    }
  }
}

// Static templates share one body among their instances: the emitter refuses samples
// after exchange synchronisation in them, and packaging passes the refusal on.
TEST(ProfiledTemplates, PhaseAndStepGranularitiesAreRefusedGraphIsNot) {
  ExecutableGraph graph = testing_graphs::small_graph(false);
  graph.schedule.phases = {ryn_compiler::Phase::exchange({}), ryn_compiler::Phase::compute({1}, {}),
                           ryn_compiler::Phase::exchange({}), ryn_compiler::Phase::compute({3}, {})};
  const std::vector<ryn_compiler::LoweredTileProgram> all = testing_graphs::two_wave_programs();
  const std::vector<StaticTemplateRegion> regions = testing_graphs::two_wave_regions();
  for (ProfileGranularity g : {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(profile_granularity_name(g));
    const auto extension = extend_graph_with_profile(graph, all, {ProfileSelection::Granularity{g, std::nullopt}});
    ASSERT_TRUE(extension) << extension.error().display();
    const auto app = package_graph_impl(extension->graph, small_objects(), extension->code, all, regions, 1);
    if (g == ProfileGranularity::Graph) {
      EXPECT_TRUE(app) << app.error().display();
    } else {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().display(), "static templates cannot profile exchange sync boundaries");
    }
  }
}

std::uint64_t highest_segment_end(const ryn_package::Application& app) {
  std::uint64_t end = 0;
  for (const auto& tile : app.tiles) {
    for (const auto& segment : tile.segments) end = std::max(end, std::uint64_t{segment.address} + segment.memory_size);
  }
  return end;
}

TEST(ProfiledDefaultGemm, PhaseGranularityValidatesKeepsTheImagesAndLoads) {
  const auto& plain = testing_gemm::default_gemm_package();
  const ExecutableGraph& graph = plain.gemm.graph;
  const auto profiled = package_graph_with_profile(graph, plain.objects, ProfileGranularity::Phase);
  ASSERT_TRUE(profiled) << profiled.error().display();
  const auto& [app, layout] = *profiled;
  ASSERT_TRUE(app.validate());
  ASSERT_EQ(app.tiles.size(), 1472u);
  EXPECT_EQ(output_names(app), (std::vector<std::string>{"output", "runtime-profile", "runtime-completion"}));
  // The storage is an allocation, not a segment: the images stay where they were (the
  // support image, highest in every tile, trades the compact-run routine for the two
  // sampling routines and does not grow).
  EXPECT_LE(highest_segment_end(app), highest_segment_end(plain.app));
  EXPECT_LT(highest_segment_end(app), 0x61000u);

  // Every tile: one step per compute phase, a synchronisation and an exchange step per
  // exchange epoch (one per exchange phase with transfers), and one word more.
  std::size_t expected_steps = 0;
  for (const auto& phase : graph.schedule.phases) {
    const auto* exchange = phase.as_exchange();
    expected_steps += exchange ? (exchange->transfers.empty() ? 0 : 2) : 1;
  }
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> allocations(1472);
  for (const auto& a : graph.schedule.allocations) allocations[a.tile].emplace_back(a.address, a.address + a.size);
  const ryn_package::Binding& samples = app.outputs[1];
  std::uint64_t offset = 0;
  for (std::uint16_t t = 0; t < 1472; ++t) {
    const ProfileTileLayout& tile = layout.tiles[t];
    ASSERT_EQ(tile.steps.size(), expected_steps) << "tile " << t;
    ASSERT_TRUE(tile.boundary_samples);
    const ryn_package::RegionSlice& slice = samples.slices[t];
    ASSERT_EQ(slice.size, 4 * (expected_steps + 1));
    ASSERT_EQ(slice.file_offset, offset);
    offset += slice.size;
    const std::uint32_t start = slice.tile_address;
    const std::uint64_t end = start + slice.size;
    ASSERT_EQ(start % 8, 0u);
    ASSERT_GE(start, 0x60000u);
    ASSERT_LE(end, 0xE8000u);
    for (const auto& [a_start, a_end] : allocations[t]) ASSERT_TRUE(end <= a_start || a_end <= start) << "tile " << t;
    for (const auto& segment : app.tiles[slice.tile].segments) {
      ASSERT_TRUE(end <= segment.address || segment.address + segment.memory_size <= start) << "tile " << t;
    }
  }

  // The loader takes every tile image of the profiled package.
  auto sim = std::make_shared<ryn_sim::Simulator>(ryn_sim::Options{.mode = ryn_sim::Mode::Executing});
  sim->set_tracing(false);
  auto device = ryn_driver::Device::open_with(ryn_sim::port(sim), "sim:q450");
  ASSERT_TRUE(device) << device.error().display();
  ASSERT_TRUE(device->initialize());
  ASSERT_TRUE(device->replay_configuration(configuration));
  auto loader = ryn_driver::Loader::create(*device, bootloader());
  ASSERT_TRUE(loader) << loader.error().display();
  const auto loaded = loader->load(app, app.host_exchange.startup_mark);
  EXPECT_TRUE(loaded) << loaded.error().display();
}

}  // namespace
}  // namespace ryn_runtime
