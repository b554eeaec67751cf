// The graph as profiled packaging extends it: sample storage sizes and places, file
// offsets, the "runtime-profile" binding and its place among the outputs, the profile
// tensors and the sampling plans handed to code generation.

#include "ryn_runtime/profiled_packaging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "profile_schedule.hpp"
#include "ryn_exchange/topology.hpp"
#include "small_graph.hpp"

namespace ryn_runtime {
namespace {

using namespace testing_profile;
using ryn_compiler::Allocation;
using testing_graphs::allocation;

std::uint32_t physical(std::uint16_t logical) { return *ryn_exchange::Topology::q450().physical(logical); }

ProfileSelection granularity(ProfileGranularity g) { return {ProfileSelection::Granularity{g, std::nullopt}}; }

class ProfiledGraph : public ::testing::Test {
 protected:
  ExecutableGraph graph{.schedule = profile_schedule(),
                        .initial_buffers = {},
                        .outputs = {},
                        .host_weights = {},
                        .host_inputs = {},
                        .host_outputs = {}};
  std::vector<LoweredTileProgram> programs = profile_programs(graph.schedule);

  std::expected<ProfileExtension, Error> extend(const ProfileSelection& selection) const {
    return extend_graph_with_profile(graph, programs, selection);
  }
};

// Sizes, addresses and offsets of the three tiles (10, 10 and 10 steps under Phase; 11,
// 10 and 10 under Step; one "graph" step each under Graph), none of which has an
// allocation: every storage lies at the top of tile memory.
TEST_F(ProfiledGraph, StorageOfEveryFormAtTheTopOfTileMemory) {
  struct Case {
    ProfileGranularity granularity;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint32_t> addresses;
  };
  const Case cases[] = {
      {ProfileGranularity::Graph, {8, 8, 8}, {0xE7FF8, 0xE7FF8, 0xE7FF8}},
      {ProfileGranularity::Phase, {44, 44, 44}, {0xE7FD0, 0xE7FD0, 0xE7FD0}},
      {ProfileGranularity::Step, {48, 44, 44}, {0xE7FD0, 0xE7FD0, 0xE7FD0}},
  };
  const ScheduleTileIndex index(graph.schedule);
  for (const Case& c : cases) {
    SCOPED_TRACE(profile_granularity_name(c.granularity));
    const auto out = extend(granularity(c.granularity));
    ASSERT_TRUE(out) << out.error().display();
    const bool aggregate = c.granularity == ProfileGranularity::Graph;

    // No host outputs before the profile: it starts the host output.
    EXPECT_EQ(out->layout.output_offset, 0u);
    ASSERT_EQ(out->layout.tiles.size(), 3u);
    ASSERT_EQ(out->code.size(), 3u);
    ASSERT_EQ(out->graph.host_outputs.size(), 1u);
    const ryn_package::Binding& binding = out->graph.host_outputs[0];
    EXPECT_EQ(binding.name, "runtime-profile");
    EXPECT_EQ(binding.dtype, "u32");
    EXPECT_EQ(binding.shape, std::vector<std::uint32_t>{(c.sizes[0] + c.sizes[1] + c.sizes[2]) / 4});
    ASSERT_EQ(binding.slices.size(), 3u);
    ASSERT_EQ(out->graph.schedule.allocations.size(), 3u);

    std::uint64_t offset = 0;
    for (std::uint16_t t = 0; t < 3; ++t) {
      SCOPED_TRACE(t);
      const ProfileTileLayout& tile = out->layout.tiles[t];
      EXPECT_EQ(tile.physical_tile, physical(t));
      EXPECT_EQ(tile.file_offset, offset);
      EXPECT_EQ(tile.boundary_samples, !aggregate);
      EXPECT_EQ(binding.slices[t], (ryn_package::RegionSlice{physical(t), c.addresses[t], offset, c.sizes[t]}));
      // Profile tensors start at 1 without allocations, one per tile.
      EXPECT_EQ(out->graph.schedule.allocations[t], allocation(1 + t, t, c.addresses[t], c.sizes[t]));

      const static_codegen::ProfileCode& code = out->code[t];
      EXPECT_EQ(code.initial, c.addresses[t]);
      const auto model = profile_steps(index, programs[t], c.granularity);
      ASSERT_TRUE(model);
      std::vector<bool> after_sync;
      std::vector<bool> after_step;
      for (const ProfileBoundary& b : model->boundaries) {
        after_sync.push_back(b.after_sync);
        after_step.push_back(b.after_step);
      }
      EXPECT_EQ(code.after_sync, after_sync);
      EXPECT_EQ(code.after_step, after_step);
      if (aggregate) {
        EXPECT_EQ(code.aggregate_end, c.addresses[t] + 4);
        ryn_package::ProfileStep graph_step;
        graph_step.operation = "graph";
        graph_step.kind = ryn_package::ProfileStepKind::Compute;
        EXPECT_EQ(tile.steps, std::vector{graph_step});
      } else {
        EXPECT_EQ(code.aggregate_end, std::nullopt);
        EXPECT_EQ(tile.steps, model->steps);
        EXPECT_EQ(c.sizes[t], 4 * (tile.steps.size() + 1));
      }
      offset += c.sizes[t];
    }
  }
}

TEST_F(ProfiledGraph, StorageKeepsClearOfEveryAllocationOfItsTile) {
  // Tile 0: the top 4 KiB taken for good. Tile 1: the top 16 bytes taken only in phases
  // 2 and 3, which is still in the way of storage live from start to end. Tile 2: an
  // allocation of another tile's tensor number does not matter; tile 2's own is below.
  graph.schedule.allocations = {allocation(5, 0, 0xE7000, 0x1000), allocation(41, 1, 0xE7FF0, 16, ryn_compiler::AllocationKind::home(), 2, 4),
                                allocation(7, 2, 0x60000, 0x100)};
  const auto out = extend(granularity(ProfileGranularity::Phase));
  ASSERT_TRUE(out) << out.error().display();
  const auto& allocations = out->graph.schedule.allocations;
  ASSERT_EQ(allocations.size(), 6u);
  // The graph's allocations first and unchanged; ids from one above the largest (41).
  EXPECT_EQ(std::vector(allocations.begin(), allocations.begin() + 3), graph.schedule.allocations);
  EXPECT_EQ(allocations[3], allocation(42, 0, 0xE6FD0, 44));
  EXPECT_EQ(allocations[4], allocation(43, 1, 0xE7FC0, 44));
  EXPECT_EQ(allocations[5], allocation(44, 2, 0xE7FD0, 44));

  // No room at all on tile 2: the free-region search's error, unchanged.
  graph.schedule.allocations.push_back(allocation(8, 2, 0x60000, 0x88000));
  const auto full = extend(granularity(ProfileGranularity::Phase));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(),
            "SRAM allocation failed: no 44-byte region for tile 2 in 0x60000..0xe8000: 557056 live bytes, "
            "0-byte largest gap");
}

// With allocations up to tensor 41 over 1,472 tiles, the profile tensors are 42 to
// 42 + 1,471, and the profile comes after the graph's 256 output bytes.
TEST(ProfiledSmallGraph, ProfileTensorsAndOutputsOverAllTiles) {
  ExecutableGraph graph = testing_graphs::small_graph(true);
  graph.schedule.allocations.push_back(allocation(41, 700, 0xA0000, 64));
  const auto programs = graph.schedule.lower_tile_programs(ryn_exchange::Topology::q450());
  ASSERT_TRUE(programs) << programs.error().display();
  const auto out = extend_graph_with_profile(graph, *programs, granularity(ProfileGranularity::Phase));
  ASSERT_TRUE(out) << out.error().display();

  EXPECT_EQ(out->layout.output_offset, 256u);
  ASSERT_EQ(out->graph.host_outputs.size(), 2u);
  EXPECT_EQ(out->graph.host_outputs[0], graph.host_outputs[0]);
  EXPECT_EQ(out->graph.host_outputs[1].name, "runtime-profile");
  EXPECT_EQ(out->graph.host_inputs, graph.host_inputs);
  EXPECT_EQ(out->graph.host_weights, graph.host_weights);

  const auto& allocations = out->graph.schedule.allocations;
  ASSERT_EQ(allocations.size(), graph.schedule.allocations.size() + 1472);
  for (std::uint16_t t = 0; t < 1472; ++t) {
    const Allocation& storage = allocations[graph.schedule.allocations.size() + t];
    ASSERT_EQ(storage.tensor.value, 42u + t);
    ASSERT_EQ(storage.tile, t);
    // One compute phase: one step, two words.
    ASSERT_EQ(storage.size, 8u);
    ASSERT_EQ(out->layout.tiles[t].file_offset, 8u * t);
  }
  EXPECT_EQ(out->graph.host_outputs[1].shape, std::vector<std::uint32_t>{2 * 1472});
}

TEST_F(ProfiledGraph, FailuresPassThroughAndNothingPartialIsReturned) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  const ryn_package::Binding far{
      "far", "f32", {1}, {{.tile = 0, .tile_address = 0xA0000, .file_offset = largest / 2, .size = 4}}};
  struct Case {
    const char* what;
    std::vector<Allocation> allocations;
    std::vector<ryn_package::Binding> host_outputs;
    ProfileSelection selection;
    std::string error;
  };
  const Case cases[] = {
      {"largest tensor id taken",
       {allocation(largest, 0, 0xA0000, 4)},
       {},
       granularity(ProfileGranularity::Phase),
       "profile tensor id overflow"},
      // The base itself fits; tile 1's id does not.
      {"tile id beyond the largest",
       {allocation(largest - 1, 0, 0xA0000, 4)},
       {},
       granularity(ProfileGranularity::Graph),
       "profile tensor id overflow"},
      {"host outputs beyond 64 bits",
       {},
       {far, far, far},
       granularity(ProfileGranularity::Phase),
       "profile output offset overflow"},
      {"regions that do not partition",
       {},
       {},
       {ProfileSelection::Regions{{{"a", {0, 2}}}}},
       "profile regions must be nonempty and exactly partition the graph phases"},
  };
  for (const Case& c : cases) {
    graph.schedule.allocations = c.allocations;
    graph.host_outputs = c.host_outputs;
    const auto out = extend(c.selection);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().display(), c.error) << c.what;
  }
}

TEST(ProfileCode, FlagsMustCountTheStepsOfTheBoundaryForm) {
  ProfileSteps steps;
  steps.steps.resize(2);
  steps.boundaries = {{true, true}, {false, false}};
  const auto code = tile_profile_code(steps, 0xE7000, false);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(code->after_sync, (std::vector<bool>{true, false}));
  EXPECT_EQ(code->after_step, (std::vector<bool>{true, false}));
  EXPECT_EQ(code->aggregate_end, std::nullopt);

  steps.boundaries[1].after_step = true;
  const auto broken = tile_profile_code(steps, 0xE7000, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(),
            "internal error: entered unreachable code: profile sample flags differ from profile steps");
  // The aggregate form samples at start and end only, whatever the boundaries say.
  steps.steps.resize(1);
  steps.boundaries = {{false, false}, {false, false}};
  const auto aggregate = tile_profile_code(steps, 0xE7000, true);
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->aggregate_end, 0xE7004u);
}

}  // namespace
}  // namespace ryn_runtime
