// The profile granularity setting and the decoding of cycle samples.

#include "ryn_runtime/profile_decode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ryn_runtime/tile_range.hpp"

namespace ryn_runtime {
namespace {

using ryn_package::CycleSample;
using ryn_package::ProfileStep;
using ryn_package::TileProfile;

TEST(ProfileGranularityFromEnvironment, ReadsAggregateThenGranularity) {
  // Expected prefix of the error; the rejected value follows, quoted and escaped.
  const std::string error = "RYN_PROFILE_GRANULARITY must be graph, phase, or step; got ";
  struct Case {
    std::optional<std::string> aggregate;
    std::optional<std::string> granularity;
    std::optional<ProfileGranularity> expected;
    std::string message;
  };
  const std::vector<Case> cases{
      {"", "step", ProfileGranularity::Graph, ""},
      {"\xFF", "nonsense", ProfileGranularity::Graph, ""},
      {std::nullopt, std::nullopt, ProfileGranularity::Phase, ""},
      {std::nullopt, "graph", ProfileGranularity::Graph, ""},
      {std::nullopt, "phase", ProfileGranularity::Phase, ""},
      {std::nullopt, "step", ProfileGranularity::Step, ""},
      {std::nullopt, "\xFF\xFE", ProfileGranularity::Phase, ""},  // not UTF-8: the default
      {std::nullopt, "Phase", std::nullopt, error + "\"Phase\""},
      {std::nullopt, "phases", std::nullopt, error + "\"phases\""},
      {std::nullopt, "", std::nullopt, error + "\"\""},
      {std::nullopt, "st\"ep\n", std::nullopt, error + "\"st\\\"ep\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granularity.value_or("(unset)"));
    // Unsets a variable for nullopt, so a value from an earlier case cannot carry over.
    auto set = [](const char* name, const std::optional<std::string>& value) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("RYN_PROFILE_AGGREGATE", c.aggregate);
    set("RYN_PROFILE_GRANULARITY", c.granularity);
    // Reads both variables on every call, so each case sees the environment just set.
    const auto result = profile_granularity_from_environment();
    if (c.expected) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.message);
    }
  }
  ::unsetenv("RYN_PROFILE_AGGREGATE");
  ::unsetenv("RYN_PROFILE_GRANULARITY");
}

TEST(ProfileGranularityName, IsTheLogText) {
  EXPECT_EQ(profile_granularity_name(ProfileGranularity::Graph), "Graph");
  EXPECT_EQ(profile_granularity_name(ProfileGranularity::Phase), "Phase");
  EXPECT_EQ(profile_granularity_name(ProfileGranularity::Step), "Step");
}

// The metadata entry makes sample comparisons check the whole step, not just its name.
ProfileStep step(std::string operation) {
  ProfileStep s;
  s.operation = std::move(operation);
  s.kind = ryn_package::ProfileStepKind::Compute;
  s.metadata = {{"k", "v"}};
  return s;
}

// Steps are named "0", "1", … in order. The tile offset is relative to the layout's output offset.
ProfileTileLayout tile(std::uint32_t physical, std::size_t offset, std::size_t steps, bool boundary) {
  ProfileTileLayout t{physical, offset, {}, boundary};
  for (std::size_t i = 0; i < steps; ++i) t.steps.push_back(step(std::to_string(i)));
  return t;
}

std::vector<std::uint8_t> words(std::vector<std::uint32_t> values) { return words_to_bytes(values); }

TEST(DecodeProfile, PairsEveryStepWithItsSamples) {
  // Eight bytes of graph output, then a boundary-form tile of two steps, a pair-form tile
  // of one step and a boundary-form tile without steps.
  const auto output = words({1, 2, 100, 150, 400, 500, 700, 900});
  // Tile offsets count from byte 8. Tile 7 reads words 100, 150 and 400; tile 3, at byte 20, reads
  // 500 and 700; tile 9, at byte 28, takes the word 900 but has no steps.
  const ProfileLayout layout{8, {tile(7, 0, 2, true), tile(3, 12, 1, false), tile(9, 20, 0, true)}};
  const auto report = decode_profile(layout, output, 1'500'000'000);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->clock_hz, 1'500'000'000u);
  const std::vector<TileProfile> expected{
      {7, {CycleSample{layout.tiles[0].steps[0], 100, 150}, CycleSample{layout.tiles[0].steps[1], 150, 400}}},
      {3, {CycleSample{layout.tiles[1].steps[0], 500, 700}}},
      {9, {}},
  };
  EXPECT_EQ(report->tiles, expected);
}

TEST(DecodeProfile, CopiesAWrappedCounterAsRead) {
  const auto output = words({0xFFFFFFF0, 0x10});
  const auto report = decode_profile(ProfileLayout{0, {tile(0, 0, 1, true)}}, output, 0);
  ASSERT_TRUE(report) << report.error().display();
  // The end is lower than the start and is kept as read, with no wrap adjustment.
  EXPECT_EQ(report->tiles[0].samples[0].start_cycle, 0xFFFFFFF0u);
  EXPECT_EQ(report->tiles[0].samples[0].end_cycle, 0x10u);
}

TEST(DecodeProfile, RangesOutsideTheOutputFail) {
  const std::string exceeds = "profile tile range exceeds host result";
  const auto output = words({1, 2, 3, 4});
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::string name;
    ProfileLayout layout;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases{
      {"offset at the end, no tiles", {16, {}}, ""},
      {"offset at the end, a tile without steps", {16, {tile(0, 0, 0, true)}}, exceeds},
      {"offset beyond the end", {17, {}}, "profile output offset exceeds host result"},
      {"tile reaching the end", {4, {tile(0, 0, 2, true)}}, ""},
      {"tile past the end", {4, {tile(0, 8, 1, true)}}, exceeds},
      {"pair form past the end", {8, {tile(0, 0, 2, false)}}, exceeds},
      {"offset plus size beyond the address width", {0, {tile(0, max - 2, 0, true)}}, exceeds},
      {"a later tile fails", {0, {tile(0, 0, 1, true), tile(1, 8, 2, true)}}, exceeds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = decode_profile(c.layout, output, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_EQ(report->tiles.size(), c.layout.tiles.size());
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().display(), c.error);
    }
  }
}

TEST(ProfileTileRange, CoversTheTilesSampleWords) {
  // Boundary form, 3 steps: 4 words, bytes 8 to 24. Pair form, 2 steps: also 4 words.
  EXPECT_EQ(profile_tile_range(tile(0, 8, 3, true), 24).value(), (IndexRange{8, 24}));
  EXPECT_EQ(profile_tile_range(tile(0, 8, 2, false), 24).value(), (IndexRange{8, 24}));
  // A boundary tile with no steps covers one word, while a pair tile with no steps covers nothing.
  EXPECT_EQ(profile_tile_range(tile(0, 24, 0, true), 28).value(), (IndexRange{24, 28}));
  EXPECT_EQ(profile_tile_range(tile(0, 24, 0, false), 24).value(), (IndexRange{24, 24}));
}

}  // namespace
}  // namespace ryn_runtime
