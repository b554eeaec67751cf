// Tests of the free-region search and of the check of finished placement lists.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_compiler/allocation.hpp"
#include "ryn_compiler/schedule.hpp"

namespace ryn_compiler {
namespace {

// Builds an allocation of the home kind unless told otherwise, with its arguments in the order the
// tests read them: tensor, tile, address, size, first phase, end phase.
Allocation alloc(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                 std::uint64_t from, std::uint64_t until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, kind};
}

// A window from 0x60000 up to 0xE8000 with 8-byte alignment and placement at the high end, shared
// by most search cases.
constexpr MemoryConstraint kHigh8{0x60000, 0xE8000, 8, MemoryPlacement::High};

// Each case breaks one rule: a zero size, an empty or reversed phase range (3..3, 4..3), an
// alignment of 0 or 12, an empty window, or a 0x101-byte request in a 0x100-byte window. All must
// give the same error, even with no allocations.
TEST(FindFreeRegion, RefusesInvalidConstraints) {
  struct Case {
    std::uint32_t size;
    std::uint64_t from, until;
    MemoryConstraint constraint;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, kHigh8},
      {100, 3, 3, kHigh8},
      {100, 4, 3, kHigh8},
      {100, 0, 1, {0x60000, 0xE8000, 0, MemoryPlacement::High}},
      {100, 0, 1, {0x60000, 0xE8000, 12, MemoryPlacement::Low}},
      {100, 0, 1, {0x60000, 0x60000, 8, MemoryPlacement::Low}},
      {0x101, 0, 1, {0x60000, 0x60100, 8, MemoryPlacement::Low}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_free_region({}, 0, c.size, c.from, c.until, c.constraint).error(),
              CompileError::memory("invalid allocation constraint"));
  }
}

// Every case searches tile 0 over phases 3..9. With nothing placed, high placement takes 0xE8000 -
// 100 = 0xE7F9C, aligned down to 8, which is 0xE7F98. The two touching ranges, listed out of
// order, cover 0x60000..0x60020 as one, so 32-alignment skips to 0x60020.
TEST(FindFreeRegion, ChoosesTheLowestOrHighestFittingAddress) {
  const std::vector<Allocation> touching = {alloc(1, 0, 0x60010, 0x10, 0, 5), alloc(2, 0, 0x60000, 0x10, 0, 5)};
  const std::vector<Allocation> others = {
      alloc(1, 1, 0x60000, 0x1000, 0, 5),        // another tile
      alloc(2, 0, 0x60000, 0x1000, 0, 3),        // ends when the request starts
      alloc(3, 0, 0xE7000, 0x1000, 3, 3),        // address record at the request's start
  };
  // A zero-length phase range at 4 lies inside 3..9, so it blocks 0xE7000..0xE8000 and high
  // placement falls to 0xE6000.
  const std::vector<Allocation> record_inside = {alloc(3, 0, 0xE7000, 0x1000, 4, 4)};
  // The first ends at 0x5F000 + 0x1010 = 0x60010, so low placement starts there. The second
  // reaches past 0xE8000, so only 0xE7FF0 - 8 = 0xE7FE8 is left below it.
  const std::vector<Allocation> straddling = {alloc(4, 0, 0x5F000, 0x1010, 0, kEndMarker),
                                              alloc(5, 0, 0xE7FF0, 0x100, 0, kEndMarker)};
  struct Case {
    const char* name;
    const std::vector<Allocation>* list;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::uint32_t expected;
  };
  const std::vector<Allocation> none;
  const std::vector<Case> cases = {
      {"empty high", &none, 100, kHigh8, 0xE7F98},
      {"empty low", &none, 100, {0x60000, 0xE8000, 8, MemoryPlacement::Low}, 0x60000},
      {"touching ranges merge", &touching, 16, {0x60000, 0xE8000, 32, MemoryPlacement::Low}, 0x60020},
      {"not counted", &others, 0x1000, {0x60000, 0xE8000, 8, MemoryPlacement::Low}, 0x60000},
      {"not counted high", &others, 0x1000, kHigh8, 0xE7000},
      {"record inside counts", &record_inside, 0x1000, kHigh8, 0xE6000},
      {"clipped to window", &straddling, 8, {0x60000, 0xE8000, 8, MemoryPlacement::Low}, 0x60010},
      {"clipped high", &straddling, 8, kHigh8, 0xE7FE8},
  };
  for (const Case& c : cases) {
    auto found = find_free_region(*c.list, 0, c.size, 3, 9, c.constraint);
    ASSERT_TRUE(found) << c.name << ": " << found.error().display();
    EXPECT_EQ(*found, c.expected) << c.name;
  }
}

// When no region fits, the error reports the live bytes in the window and the largest gap, here
// 256 bytes and no gap.
TEST(FindFreeRegion, ReportsLiveBytesAndLargestGapWhenNothingFits) {
  const std::vector<Allocation> full = {alloc(1, 2, 0x60000, 0x100, 0, kEndMarker)};
  EXPECT_EQ(find_free_region(full, 2, 16, 0, kEndMarker, {0x60000, 0x60100, 8, MemoryPlacement::High}).error(),
            CompileError::memory("no 16-byte region for tile 2 in 0x60000..0x60100: 256 live bytes, 0-byte largest gap"));

  // A 16-byte gap at 0x60008 is big enough but never 16-aligned.
  const std::vector<Allocation> misaligned = {alloc(1, 2, 0x60000, 0x8, 0, 9), alloc(2, 2, 0x60018, 0xE8, 0, 9)};
  // The live bytes are 0x8 + 0xE8 = 240. The 16-byte gap at 0x60008..0x60018 gives no 16-aligned
  // start for 16 bytes, so both placements fail the same way.
  for (MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
    EXPECT_EQ(find_free_region(misaligned, 2, 16, 0, 9, {0x60000, 0x60100, 16, placement}).error(),
              CompileError::memory(
                  "no 16-byte region for tile 2 in 0x60000..0x60100: 240 live bytes, 16-byte largest gap"));
  }
}

// The window ends at the top of the 32-bit space. High placement gives 0xFFFFFFFF - 16 aligned
// down to 16, which is 0xFFFFFFE0. A low 0xF1-byte request ends at 0xFFFFFFF1, which still fits.
TEST(FindFreeRegion, NeverPassesTheAddressSpace) {
  auto found = find_free_region({}, 0, 16, 0, 1, {0xFFFFFF00, 0xFFFFFFFF, 16, MemoryPlacement::High});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 0xFFFFFFE0u);
  found = find_free_region({}, 0, 0xF1, 0, 1, {0xFFFFFF00, 0xFFFFFFFF, 16, MemoryPlacement::Low});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 0xFFFFFF00u);
}

// A schedule that holds only a tile count, 4 unless given, and allocations, with no phases.
Schedule with(std::vector<Allocation> allocations, std::uint16_t tile_count = 4) {
  Schedule s;
  s.tile_count = tile_count;
  s.allocations = std::move(allocations);
  return s;
}

// Phase ranges are treated as half-open, so ranges that meet at 5 never collide, in either list
// order. The last case ends exactly at 0xFFFFFFF0 + 0xF = 0xFFFFFFFF.
TEST(ValidateAllocations, AcceptsSoundPlacements) {
  const std::vector<std::vector<Allocation>> cases = {
      {},
      // One ends at 5 as the other starts at 5.
      {alloc(1, 0, 0x60000, 0x100, 0, 5), alloc(2, 0, 0x60000, 0x100, 5, 9)},
      {alloc(2, 0, 0x60000, 0x100, 5, 9), alloc(1, 0, 0x60000, 0x100, 0, 5)},
      // Same range on different tiles; zero sizes and address records collide with nothing.
      {alloc(1, 0, 0x60000, 0x100, 0, kEndMarker), alloc(2, 1, 0x60000, 0x100, 0, kEndMarker),
       alloc(3, 0, 0x60000, 0, 0, kEndMarker), alloc(4, 0, 0x60000, 0x100, 3, 3)},
      // An alias inside its live source is not swept.
      {alloc(1, 0, 0x60000, 0x100, 0, kEndMarker),
       alloc(2, 0, 0x60010, 0x10, 4, 6, AllocationKind::home_alias(TensorId{1}))},
      // The end at 0xFFFFFFFF is allowed.
      {alloc(1, 3, 0xFFFFFFF0, 0xF, 0, 1)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto result = with(cases[i]).validate_allocations();
    EXPECT_TRUE(result) << "case " << i << ": " << result.error().display();
  }
}

// The overlap message names the later-listed tensor first, with its range and phases, and prints
// kEndMarker as 18446744073709551615. The alias cases fail three ways: by passing the end of the
// source's address range, by outliving its phases, or by having the source only on another tile,
// which leaves the local list empty.
TEST(ValidateAllocations, ReportsTheFirstFault) {
  const Allocation source = alloc(12, 1, 0x60000, 0x100, 2, 8);
  const auto alias_of_12 = AllocationKind::home_alias(TensorId{12});
  struct Case {
    std::vector<Allocation> list;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{alloc(7, 4, 0x60000, 0, 0, 0)}, "tensor 7 is allocated on tile 4, outside the 4-tile schedule"},
      {{alloc(7, 2, 0xFFFFFFF0, 0x20, 0, 1)}, "tensor 7 allocation address overflows on tile 2"},
      // List order decides between faults.
      {{alloc(8, 0, 0xFFFFFFF0, 0x20, 0, 1), alloc(7, 9, 0x60000, 0, 0, 0)},
       "tensor 8 allocation address overflows on tile 0"},
      {{alloc(1, 0, 0x60000, 0x100, 0, 6), alloc(2, 0, 0x600F0, 0x100, 5, 9)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x600f0..0x601f0 at phases 5..9 and "
       "0x60000..0x60100 at phases 0..6"},
      // Tile order decides between overlaps on different tiles, whatever the list order.
      {{alloc(5, 3, 0x60000, 0x100, 0, 6), alloc(6, 3, 0x60000, 0x100, 0, 6), alloc(3, 2, 0x60000, 0x100, 0, 6),
        alloc(4, 2, 0x600F0, 0x100, 5, 9)},
       "live tensors 4 (Home; ) and 3 (Home; ) overlap on tile 2: 0x600f0..0x601f0 at phases 5..9 and "
       "0x60000..0x60100 at phases 0..6"},
      {{alloc(1, 0, 0x60100, 0x100, 0, kEndMarker), alloc(2, 0, 0x600F0, 0x20, 5, 9)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x600f0..0x60110 at phases 5..9 and "
       "0x60100..0x60200 at phases 0..18446744073709551615"},
      {{source, alloc(20, 1, 0x600F8, 0x10, 2, 8, alias_of_12), alloc(12, 3, 0x70000, 0x10, 0, 1)},
       "tensor 20 alias 0x600f8..0x60108@2..8 on tile 1 is not backed by source tensor 12 (local: "
       "0x60000..0x60100@2..8 Home; global: tile1:0x60000..0x60100@2..8 Home, tile3:0x70000..0x70010@0..1 Home)"},
      {{source, alloc(20, 1, 0x60000, 0x10, 2, 9, alias_of_12)},
       "tensor 20 alias 0x60000..0x60010@2..9 on tile 1 is not backed by source tensor 12 (local: "
       "0x60000..0x60100@2..8 Home; global: tile1:0x60000..0x60100@2..8 Home)"},
      {{alloc(12, 2, 0x60000, 0x100, 0, kEndMarker), alloc(20, 1, 0x60000, 0x10, 2, 8, alias_of_12)},
       "tensor 20 alias 0x60000..0x60010@2..8 on tile 1 is not backed by source tensor 12 (local: ; global: "
       "tile2:0x60000..0x60100@0..18446744073709551615 Home)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with(c.list).validate_allocations().error(), CompileError::memory(c.message));
  }
}

// Users are the commands of any tile that read or write the tensor, shown as phase:op:"r" fields
// of the key. The exchange in phase 0 adds none. Tensor 1 has four users (a, c, d, e), and only
// the first three are named.
TEST(ValidateAllocations, NamesTheFirstThreeUsersOfEachTensor) {
  Schedule s = with({alloc(1, 0, 0x60000, 0x100, 0, 9), alloc(2, 0, 0x60080, 0x100, 1, 9)});
  auto command = [](std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs, const char* op) {
    KernelCommand c;
    c.tile = tile;
    c.output = TensorId{output};
    c.inputs = std::move(inputs);
    c.specialization = SpecializationKey{op, {}, 0, "r", 0};
    return c;
  };
  s.phases.push_back(Phase::exchange({Transfer{0, 1, TensorId{1}, 16}}));
  s.phases.push_back(Phase::compute(OpId{1}, {command(3, 9, {TensorId{1}}, "a"), command(0, 2, {}, "b")}));
  s.phases.push_back(Phase::compute(OpId{2}, {command(1, 1, {}, "c"), command(0, 5, {TensorId{1}}, "d"),
                                              command(0, 6, {TensorId{1}}, "e")}));
  EXPECT_EQ(s.validate_allocations().error(),
            CompileError::memory("live tensors 2 (Home; 1:b:r) and 1 (Home; 1:a:r, 2:c:r, 2:d:r) overlap on tile 0: "
                                 "0x60080..0x60180 at phases 1..9 and 0x60000..0x60100 at phases 0..9"));
}

}  // namespace
}  // namespace ryn_compiler
