// The timing figures of a profiled run: graph cycles from the tiles' spans, time and
// TFLOPS at a clock rate, with a wrapped counter, without samples and at clock 0.

#include "reports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace ryn_gemm_e2e {
namespace {

using ryn_package::CycleSample;
using ryn_package::ProfileReport;
using ryn_package::TileProfile;

// A tile whose samples run through `cycles` in order.
TileProfile tile(std::uint32_t physical, std::vector<std::uint32_t> cycles) {
  TileProfile t{physical, {}};
  for (std::size_t k = 0; k + 1 < cycles.size(); ++k) t.samples.push_back(CycleSample{{}, cycles[k], cycles[k + 1]});
  return t;
}

TEST(ProfileFigures, AMillisecondOfTheDefaultGemmAtTheDefaultClock) {
  // The longest span wins, whichever tile has it.
  const ProfileReport report{default_clock_hz,
                             {tile(0, {100, 400}), tile(1, {100, 1'000'000, 1'500'100}), tile(2, {})}};
  const ProfileFigures figures = profile_figures(report, default_clock_hz, 2048);
  EXPECT_EQ(figures.graph_cycles, 1'500'000u);
  EXPECT_DOUBLE_EQ(figures.graph_seconds, 0.001);
  EXPECT_DOUBLE_EQ(figures.graph_ms, 1.0);
  EXPECT_EQ(figures.operations, 17'179'869'184.0);
  ASSERT_TRUE(figures.tflops);
  EXPECT_NEAR(*figures.tflops, 17.18, 0.005);
  EXPECT_DOUBLE_EQ(*figures.tflops, 2.0 * 2048 * 2048 * 2048 / 0.001 / 1e12);
}

TEST(ProfileFigures, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<TileProfile> tiles;
    std::uint64_t clock_hz;
    std::uint32_t cycles;
    double ms;  // NaN: not a number
    bool tflops;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"a wrapped counter spans forward", {tile(0, {0xFFFFFFF0, 0x00000010})}, 1000, 32, 32.0, true},
      {"across several samples", {tile(0, {0xFFFFFFF0, 0xFFFFFFFF, 0x00000010})}, 1000, 32, 32.0, true},
      {"no samples anywhere", {tile(0, {}), tile(1, {})}, default_clock_hz, 0, 0.0, false},
      {"no tiles", {}, default_clock_hz, 0, 0.0, false},
      {"clock 0: infinite time, 0 TFLOPS", {tile(0, {10, 20})}, 0, 10, INFINITY, true},
      {"clock 0 without cycles: not a number", {tile(0, {})}, 0, 0, nan, true},
  };
  for (const Case& c : cases) {
    const ProfileFigures figures = profile_figures(ProfileReport{c.clock_hz, c.tiles}, c.clock_hz, 64);
    EXPECT_EQ(figures.graph_cycles, c.cycles) << c.what;
    if (std::isnan(c.ms)) {
      EXPECT_TRUE(std::isnan(figures.graph_ms)) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(figures.graph_ms, c.ms) << c.what;
    }
    EXPECT_EQ(figures.operations, 2.0 * 64 * 64 * 64) << c.what;
    EXPECT_EQ(figures.tflops.has_value(), c.tflops) << c.what;
  }
}

}  // namespace
}  // namespace ryn_gemm_e2e
