// Tile address ranges.

#include "ryn_runtime/tile_range.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ryn_runtime {
namespace {

// align_up returns 64 bits, so 0xFFFFFFFF rounds to 0x100000000 rather than to 0.
TEST(TileRange, AlignmentDoesNotWrapAtTheTopOfTheAddressSpace) {
  EXPECT_EQ(align_up(0x4C018, 0x4000), 0x50000u);
  EXPECT_EQ(align_up(0x50000, 0x4000), 0x50000u);
  EXPECT_EQ(align_up(0xFFFFFFFFu, 0x4000), 0x100000000u);
  EXPECT_EQ(align_down(0x5BFFF, 0x4000), 0x58000u);
}

// Ranges are half-open, and touching ends do not overlap. An empty range counts when it lies
// strictly inside, but not when it sits at the start.
TEST(TileRange, OverlapIsHalfOpenAndEmptyRangesInsideCount) {
  EXPECT_TRUE(ranges_overlap(0x100, 0x200, 0x1FF, 0x300));
  EXPECT_FALSE(ranges_overlap(0x100, 0x200, 0x200, 0x300));
  EXPECT_TRUE(ranges_overlap(0x100, 0x200, 0x180, 0x180));
  EXPECT_FALSE(ranges_overlap(0x100, 0x200, 0x100, 0x100));
}

// allocation_range fails when address plus size reaches 2^32: 0xFFFFFF00 + 0x100 is 0x100000000.
TEST(TileRange, WordsAreLittleEndianAndAllocationEndsAreChecked) {
  std::vector<std::uint32_t> words{0x04030201, 0xA0B0C0D0};
  EXPECT_EQ(words_to_bytes(words), (std::vector<std::uint8_t>{1, 2, 3, 4, 0xD0, 0xC0, 0xB0, 0xA0}));
  ryn_compiler::Allocation a;
  a.address = 0x60000;
  a.size = 0x100;
  EXPECT_EQ(allocation_range(a).value(), (TileRange{0x60000, 0x60100}));
  a.address = 0xFFFFFF00;
  EXPECT_EQ(allocation_range(a).error().display(), "allocation address overflow");
}

}  // namespace
}  // namespace ryn_runtime
