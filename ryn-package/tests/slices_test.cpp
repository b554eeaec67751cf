// Host file extents of binding and host call slices: holes, order and overflow.

#include "ryn_package/slices.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace ryn_package {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

struct ExtentCase {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (file_offset, size)
  std::optional<std::uint64_t> extent;
};

const std::vector<ExtentCase> extent_cases{
    {{}, 0},                                // no slices
    {{{0, 16}, {64, 8}, {8, 8}}, 72},       // the largest end, holes counted, in any order
    {{{32, 0}}, 32},                        // an empty slice still reaches its offset
    {{{u64_max - 1, 1}}, u64_max},          // an end of exactly 2^64 - 1
    {{{0, 8}, {u64_max, 1}}, std::nullopt},  // an end past 64 bits
};

TEST(SlicesExtent, IsTheLargestEndOfBindingAndHostCallSlices) {
  for (const ExtentCase& c : extent_cases) {
    std::vector<RegionSlice> region;
    std::vector<HostSlice> host;
    for (auto [offset, size] : c.ranges) {
      region.push_back(RegionSlice{.tile = 3, .tile_address = 0x60000, .file_offset = offset, .size = size});
      host.push_back(HostSlice{.page = 1, .page_offset = 0x100, .file_offset = offset, .size = size});
    }
    EXPECT_EQ(slices_extent(region), c.extent);
    EXPECT_EQ(slices_extent(host), c.extent);
  }
}

}  // namespace
}  // namespace ryn_package
