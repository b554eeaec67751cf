// Tests of the Q450 tile map and the fabric timing model.

#include "ryn_exchange/topology.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include <algorithm>
#include <vector>

namespace ryn_exchange {
namespace {

// Every physical id below 1472 must appear exactly once, so no two logical tiles share a physical
// tile.
TEST(TopologyTest, Q450MapIsAPermutationOfThePhysicalTiles) {
  const auto topology = Topology::q450();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<bool> seen(1472, false);
  for (std::uint16_t id : topology.logical_to_physical) {
    ASSERT_LT(id, 1472u);
    EXPECT_FALSE(seen[id]) << "physical " << id << " occurs twice";
    seen[id] = true;
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
}

TEST(TopologyTest, Q450MapSampleEntries) {
  const auto topology = Topology::q450();
  // These pairs back other tests: 5 -> 130 and 1000 -> 361 in the worked plan, 780 -> 1440 for the
  // largest mux, 90 -> 1 and 136 -> 1412 for the smallest.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0},     {1, 2},     {2, 64},    {3, 66},   {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {91, 3},    {1471, 63}, {5, 130},  {1000, 361}, {780, 1440}, {90, 1}, {136, 1412},
  };
  for (auto [logical, physical] : cases) {
    // The free lookup and the map member must agree on each entry.
    EXPECT_EQ(q450_logical_to_physical(logical), physical) << "logical " << logical;
    EXPECT_EQ(topology.physical(logical), physical) << "logical " << logical;
  }
}

TEST(TopologyTest, LookupOutsideTheMapIsTileError) {
  const auto topology = Topology::q450();
  for (std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{65535}}) {
    EXPECT_EQ(topology.physical(logical), std::unexpected(ExchangeError::tile(logical)));
  }
  // A default topology maps nothing, so even logical 0 is a tile error and the count is zero.
  EXPECT_EQ(Topology{}.physical(0), std::unexpected(ExchangeError::tile(0)));
  EXPECT_EQ(Topology{}.tile_count(), 0u);
}

TEST(TopologyTest, RouteDisplacementAndDirection) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
  };
  // Positive displacement gives direction 1 and negative gives 2, as the sweep below checks for
  // every pair.
  const Case cases[] = {{5, 6, -4, 2}, {0, 1, 5, 1}, {1409, 1408, -5, 2}, {130, 361, 31, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
  }
}

TEST(TopologyTest, TimeToMux) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t mux;
  };
  // The mux may be negative; 1440 -> 0 gives 112 and 1 -> 1412 gives -78, the extremes over all
  // Q450 pairs.
  const Case cases[] = {{0, 1, -25}, {0, 1471, -72}, {1471, 0, 31}, {1440, 0, 112}, {1, 1412, -78}, {130, 361, -20}};
  for (const auto& c : cases) {
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux) << c.source << " -> " << c.destination;
  }
}

// Sweeping every ordered pair of distinct tiles catches sign and promotion faults that
// single examples miss: the ranges below are those of the signed model.
TEST(TopologyTest, TimingRangesOverAllQ450Pairs) {
  const auto map = Topology::q450().logical_to_physical;
  std::int32_t min_mux = 1000, max_mux = -1000, min_disp = 1000, max_disp = -1000;
  for (std::uint16_t s : map) {
    for (std::uint16_t d : map) {
      if (s == d) continue;
      const auto disp = route_displacement(s, d);
      // Distinct tiles never have zero displacement, so every pair gets a direction.
      ASSERT_NE(disp, 0) << s << " -> " << d;
      EXPECT_EQ(direction(s, d), disp >= 1 ? 1u : 2u);
      const auto mux = time_to_mux(s, d);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
      min_disp = std::min(min_disp, disp);
      max_disp = std::max(max_disp, disp);
    }
  }
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
  // Displacements are only bounded, not pinned to exact extremes.
  EXPECT_GE(min_disp, -47);
  EXPECT_LE(max_disp, 47);
}

TEST(TopologyTest, WordCountBounds) {
  // 1 and 4148 are the ends of the accepted range; 0, 4149 and the largest uint32 are refused with
  // the count echoed in the error.
  for (std::uint32_t ok : {1u, 64u, 4148u}) EXPECT_TRUE(validate_count(ok).has_value()) << ok;
  for (std::uint32_t bad : {0u, 4149u, 0xFFFFFFFFu}) {
    EXPECT_EQ(validate_count(bad), std::unexpected(ExchangeError::count(bad)));
  }
}

}  // namespace
}  // namespace ryn_exchange
