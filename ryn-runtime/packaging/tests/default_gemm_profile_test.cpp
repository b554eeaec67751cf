// The profile step model and the memory profile on the default GEMM: the step counts
// its schedule implies for every tile, one region per allocation, and the same results
// on one thread as on many.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "default_gemm_graph.hpp"
#include "ryn_runtime/memory_profile.hpp"
#include "ryn_runtime/profile_steps.hpp"

namespace ryn_runtime {
namespace {

using testing_gemm::default_gemm_graph;

// Builds a selection of granularity g with its second field left empty.
ProfileSelection granularity(ProfileGranularity g) { return {ProfileSelection::Granularity{g, std::nullopt}}; }

TEST(DefaultGemmProfile, EveryTileHasTheStepsItsScheduleImplies) {
  const auto& gemm = default_gemm_graph();
  const auto& schedule = gemm.graph.schedule;
  // One index is built from the schedule and shared by all three granularities.
  const ScheduleTileIndex index(schedule);

  // Counted from the schedule alone: every tile runs every exchange epoch (one per
  // exchange phase with transfers) and at least one lowered step per compute phase.
  std::size_t exchange_epochs = 0;
  std::size_t compute_phases = 0;
  std::vector<std::size_t> step_steps(schedule.tile_count, 0);
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      // An exchange phase with no transfers adds no epoch.
      exchange_epochs += exchange->transfers.empty() ? 0 : 1;
      continue;
    }
    ++compute_phases;
    std::vector<std::size_t> commands(schedule.tile_count, 0);
    // `command.tile` indexes a vector of `tile_count` entries, so every command's tile must be
    // below the schedule's tile count.
    for (const auto& command : phase.as_compute()->commands) ++commands[command.tile];
    // A tile with no command in a compute phase still counts one step: 0 commands give 1, 3 give
    // 3.
    for (std::size_t t = 0; t < commands.size(); ++t) step_steps[t] += std::max<std::size_t>(commands[t], 1);
  }
  ASSERT_GT(exchange_epochs, 0u);

  for (ProfileGranularity g : {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(profile_granularity_name(g));
    const auto all = select_tile_profile_steps(index, testing_gemm::default_gemm_programs(), granularity(g));
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 1472u);
    for (std::size_t t = 0; t < all->size(); ++t) {
      const ProfileSteps& tile = (*all)[t];
      std::size_t expected = 0;
      // Graph granularity expects no steps. Phase expects one per compute phase plus two per
      // exchange epoch, so 4 compute phases and 3 epochs give 10. Step expects the tile's own step
      // count plus the same two per epoch.
      if (g == ProfileGranularity::Phase) expected = compute_phases + 2 * exchange_epochs;
      if (g == ProfileGranularity::Step) expected = step_steps[t] + 2 * exchange_epochs;
      ASSERT_EQ(tile.steps.size(), expected) << "tile " << t;
      std::size_t flags = 0;
      // Each boundary adds 0, 1 or 2 flags, and the total must equal the step count.
      for (const ProfileBoundary& b : tile.boundaries) flags += b.after_sync + b.after_step;
      ASSERT_EQ(flags, expected) << "tile " << t;
    }
  }

  // One worker gives what many give.
  const auto many = select_tile_profile_steps(index, testing_gemm::default_gemm_programs(), granularity(ProfileGranularity::Step));
  tbb::task_arena one(1);
  const auto single = one.execute([&] {
    // The single-worker run builds its own index, so nothing from the parallel run is reused.
    const ScheduleTileIndex own(schedule);
    return select_tile_profile_steps(own, testing_gemm::default_gemm_programs(), granularity(ProfileGranularity::Step));
  });
  ASSERT_TRUE(many && single);
  // Only the steps are compared, tile by tile.
  for (std::size_t t = 0; t < many->size(); ++t) ASSERT_EQ((*many)[t].steps, (*single)[t].steps) << "tile " << t;
}

TEST(DefaultGemmProfile, MemoryProfileHasOneRegionPerAllocation) {
  const auto& graph = default_gemm_graph().graph;
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile) << profile.error().display();
  ASSERT_EQ(profile->tiles.size(), 1472u);

  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t>;
  // Allocations are grouped by `a.tile` and later compared with `profile->tiles[t]` by position,
  // so profile tile t must describe allocation tile t.
  std::vector<std::vector<Key>> allocations(1472);
  for (const auto& a : graph.schedule.allocations) {
    allocations[a.tile].emplace_back(a.address, a.size, a.tensor.value, a.live_from, a.live_until);
  }
  std::map<std::uint32_t, std::size_t> by_physical;
  for (std::size_t t = 0; t < profile->tiles.size(); ++t) {
    const auto& tile = profile->tiles[t];
    by_physical[tile.physical_tile] = t;
    std::vector<Key> regions;
    for (const auto& r : tile.regions) {
      ASSERT_FALSE(r.name.empty());
      regions.emplace_back(r.address, r.size, r.tensor.value(), r.live_from, r.live_until);
    }
    // Regions must already be ordered by address, then live_from, then live_until; size and tensor
    // are not part of this order.
    ASSERT_TRUE(std::is_sorted(regions.begin(), regions.end(), [](const Key& a, const Key& b) {
      return std::tie(std::get<0>(a), std::get<3>(a), std::get<4>(a)) <
             std::tie(std::get<0>(b), std::get<3>(b), std::get<4>(b));
    }));
    // After a full sort, both sides compare as multisets, so duplicates must match in number.
    std::sort(regions.begin(), regions.end());
    std::sort(allocations[t].begin(), allocations[t].end());
    ASSERT_EQ(regions, allocations[t]) << "tile " << t;
  }

  // Every block of the operands and the result names the region that holds it.
  for (const auto* list : {&graph.host_inputs, &graph.host_outputs}) {
    for (const auto& binding : *list) {
      for (const auto& slice : binding.slices) {
        // Slices name physical tiles, so the map built above turns each one back into the
        // profile's index.
        const auto& regions = profile->tiles[by_physical.at(slice.tile)].regions;
        const bool named = std::any_of(regions.begin(), regions.end(), [&](const auto& r) {
          // The slice's start address must fall in the region's half-open range, and the region's
          // name must contain the binding's name.
          return r.address <= slice.tile_address && slice.tile_address < r.address + r.size &&
                 r.name.find(binding.name) != std::string::npos;
        });
        ASSERT_TRUE(named) << binding.name << " on tile " << slice.tile;
      }
    }
  }

  tbb::task_arena one(1);
  const auto single = one.execute([&] { return allocator_memory_profile(graph); });
  ASSERT_TRUE(single);
  // The whole profile from one worker equals the profile from the pool.
  EXPECT_EQ(*single, *profile);
}

}  // namespace
}  // namespace ryn_runtime
