// Executable regions, data regions, the low runtime range, object packing and placement.

#include "ryn_runtime/tile_memory.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ryn_exchange/topology.hpp"

namespace ryn_runtime {
namespace {

using Ranges = std::vector<TileRange>;
// An expected address, or the exact error text.
using Outcome = std::variant<std::uint32_t, std::string>;

// Folds a result into the Outcome shape, the address on success or the error's display text on
// failure, so one EXPECT_EQ checks both the value and the exact message.
template <class T>
std::variant<T, std::string> outcome(const std::expected<T, Error>& result) {
  if (result) return *result;
  return result.error().display();
}

// Renders ranges as half-open hex intervals in list order. Tests compare this text rather than the
// ranges themselves, so a mismatch prints both lists readably and order counts.
std::string show(const Ranges& ranges) {
  std::string text;
  for (const auto& r : ranges) text += fmt::format("[{:#x},{:#x})", r.start, r.end);
  return text;
}

// The tile argument carries its own trailing space ("tile 1 ", "common "), because the format puts
// it directly before "tile-memory".
std::string no_executable(std::string tile, std::uint64_t size, std::uint64_t free, std::uint64_t largest) {
  return fmt::format("no {}tile-memory interval can hold {} bytes of executable code: {} executable bytes free, "
                     "{}-byte largest gap",
                     tile, size, free, largest);
}

// The cases imply a code range of [0x58000, 0x80000) cut in 0x4000-byte elements. For example, a
// plan end of 0x58004 takes the whole first element, so regions start at 0x5C000. The allocation
// [0x60010, 0x60020) removes all of [0x60000, 0x64000). The reserved ranges [0x62000, 0x66000) and
// [0x60000, 0x64000) merge and widen to [0x60000, 0x68000). Empty or inverted ranges remove
// nothing, and allocations outside the code range, such as 0xA0000, leave it whole.
TEST(ExecutableRegions, CutWholeElementsOutOfTheCodeRange) {
  struct Case {
    const char* name;
    Ranges allocations;
    std::uint32_t runtime_end;
    Ranges reserved;
    Ranges regions;
  };
  const Case cases[] = {
      {"nothing reserved", {}, 0x58000, {}, {{0x58000, 0x80000}}},
      {"plan end inside an element takes it", {}, 0x58004, {}, {{0x5C000, 0x80000}}},
      {"plan end below the plan region", {}, 0, {}, {{0x58000, 0x80000}}},
      {"empty range off an element boundary", {}, 0x58000, {{0x5A000, 0x5A000}}, {{0x58000, 0x80000}}},
      {"empty range on an element boundary", {}, 0x58000, {{0x5C000, 0x5C000}}, {{0x58000, 0x80000}}},
      {"inverted range takes nothing", {}, 0x58000, {{0x70000, 0x60000}}, {{0x58000, 0x80000}}},
      {"allocation widened both ways", {{0x60010, 0x60020}}, 0x58000, {}, {{0x58000, 0x60000}, {0x64000, 0x80000}}},
      {"data window allocations", {{0xA0000, 0xE8000}}, 0x58000, {}, {{0x58000, 0x80000}}},
      {"straddling the accumulators", {{0x7E000, 0x82000}}, 0x58000, {}, {{0x58000, 0x7C000}}},
      {"end near 4 GiB does not wrap", {{0x70000, 0xFFFFFFFF}}, 0x58000, {}, {{0x58000, 0x70000}}},
      {"unsorted overlapping reserved",
       {{0x6C000, 0x70000}},
       0x58000,
       {{0x62000, 0x66000}, {0x60000, 0x64000}},
       {{0x58000, 0x60000}, {0x68000, 0x6C000}, {0x70000, 0x80000}}},
      {"everything taken", {{0x4C000, 0xE8000}}, 0x58000, {}, {}},
  };
  // The case name is streamed so a failing row identifies itself.
  for (const auto& c : cases) {
    EXPECT_EQ(show(executable_regions_for_tile(c.allocations, c.runtime_end, c.reserved)), show(c.regions)) << c.name;
  }
}

// The size is rounded up to whole 0x4000-byte elements before fitting. 0x10001 becomes 0x14000,
// which exceeds the larger 0x10000 region, so that request fails even though 0x14000 bytes are
// free in total. Sizes are reported in 64 bits: 0xFFFFFFFF rounds to 4294967296 rather than
// wrapping. A missing tile is named "common" in the message. 163840 is the whole 0x28000-byte code
// range.
TEST(ExecutableRegions, BaseIsTheLowestRegionHoldingTheAlignedSize) {
  struct Case {
    const char* name;
    Ranges allocations;
    std::optional<std::uint16_t> tile;
    std::uint32_t size;
    Outcome expected;
  };
  // Regions [0x58000, 0x68000) and [0x6C000, 0x70000).
  const Ranges split{{0x68000, 0x6C000}, {0x70000, 0x80000}};
  const Case cases[] = {
      {"first fit over tight fit", split, 1, 0x4000, 0x58000u},
      {"second region", split, 1, 0x10001, std::string(no_executable("tile 1 ", 0x14000, 0x14000, 0x10000))},
      {"exact fit", {}, 1, 0x28000, 0x58000u},
      {"zero size", {}, 1, 0, 0x58000u},
      {"one byte needs an element", {{0x58000, 0x80000}}, 7, 1, no_executable("tile 7 ", 16384, 0, 0)},
      {"common request", {}, std::nullopt, 0x30000, no_executable("common ", 196608, 163840, 163840)},
      {"huge request keeps its size", {}, 3, 0xFFFFFFFF, no_executable("tile 3 ", 4294967296, 163840, 163840)},
  };
  // The runtime end is fixed at 0x58000 and nothing is reserved, so only the allocations shape the
  // regions.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(executable_region_base_for_tile(c.allocations, c.tile, 0x58000, c.size, {})), c.expected)
        << c.name;
  }
}

// The first free byte is 0x4C018, and the low gap below 0x50000 is 0x3FE8 bytes. A request one
// byte larger passes over [0x50000, 0x58000) and lands at 0x58000. Alignment 0x1000 moves 0x4C018
// up to 0x4D000. When the allocations and the reserved range leave only [0x80000, 0x88000), a
// 0x8000-byte request fits it exactly. The "free bytes counted" case leaves only the low gap, so
// free and largest both equal 16360.
TEST(DataRegion, FirstFitAtTheLowestAlignedAddress) {
  struct Case {
    const char* name;
    Ranges allocations;
    Ranges reserved;
    std::uint32_t size;
    std::uint32_t alignment;
    Outcome expected;
  };
  const std::string bad = "data region size must be nonzero and alignment must be a power of two";
  const Ranges accumulators_only{{0x58000, 0x80000}, {0x88000, 0xE8000}};
  const Case cases[] = {
      {"between bootloader and window", {}, {}, 16, 4, 0x4C018u},
      {"exactly the low gap", {}, {}, 0x3FE8, 4, 0x4C018u},
      {"one byte more skips the window", {}, {}, 0x3FE9, 4, 0x58000u},
      {"coarse alignment", {}, {}, 16, 0x1000, 0x4D000u},
      {"accumulators are available", accumulators_only, {{0x4C018, 0x50000}}, 0x8000, 4, 0x80000u},
      {"zero size", {}, {}, 0, 4, bad},
      {"alignment not a power of two", {}, {}, 16, 3, bad},
      {"alignment zero", {}, {}, 16, 0, bad},
      {"nothing free",
       {},
       {{0x4C000, 0xE8000}},
       16,
       4,
       std::string("no tile-memory interval can hold 16 bytes of static data on tile 5: 0 free bytes, "
                   "0-byte largest gap")},
      {"free bytes counted",
       {{0x58000, 0xE8000}},
       {},
       0x5000,
       4,
       std::string("no tile-memory interval can hold 20480 bytes of static data on tile 5: 16360 free bytes, "
                   "16360-byte largest gap")},
      {"cursor near 4 GiB", {{0x58000, 0xFFFFFFF0}, {0x70000, 0xFFFFFFF8}}, {}, 0x5000, 4,
       std::string("data region address overflow")},
  };
  // Every case runs on tile 5 with the runtime ending at 0x58000; tile 5 appears in the expected
  // messages.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(data_region_base_for_tile(c.allocations, 5, 0x58000, c.size, c.alignment, c.reserved)),
              c.expected)
        << c.name;
  }
}

// The low runtime range checked candidate by candidate against every blocking range.
std::expected<std::uint32_t, Error> literal_low_range(const ryn_compiler::Schedule& schedule, std::uint32_t size,
                                                      const std::set<std::uint16_t>& tiles, const Ranges& reserved) {
  // Candidates are tried in 32-byte steps from 0x50180 up to 0x54000. Ends are computed in 64
  // bits, so a huge size cannot wrap.
  const auto topology = ryn_exchange::Topology::q450();
  for (std::uint64_t candidate = 0x50180; candidate < 0x54000; candidate += 32) {
    const std::uint64_t end = candidate + size;
    // The overflow check comes before the window check. For size 0xFFFAC020, the first candidate
    // ends at 0xFFFFC1A0 and is only skipped. The candidate 0x53FE0 ends at 0x100000000 and
    // returns the overflow error. Size 0xFFFAC01F ends at exactly 0xFFFFFFFF there, so the scan
    // runs out and reports the range unavailable instead.
    if (end > 0xFFFFFFFF) return std::unexpected(Error::message("low runtime allocation overflow"));
    // A range may end exactly at 0x54000: 0x50180 + 16000 is 0x54000, the largest size that fits.
    if (end > 0x54000) continue;
    bool free = true;
    for (const auto& a : schedule.allocations) {
      const auto physical = topology.physical(a.tile);
      // The allocation end is clamped to 0xFFFFFFFF in 64 bits, so an allocation near the top of
      // the address space still overlaps correctly.
      const std::uint64_t a_end = std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, 0xFFFFFFFF);
      // An allocation whose logical tile has no physical mapping blocks every candidate, as
      // logical tile 1472 does. Otherwise only Home allocations on chosen physical tiles block.
      // The half-open test lets an empty request collide when it lies strictly inside a home:
      // [0x50100, 0x50200) blocks 0x50180, and the next free step is 0x50200.
      if (!physical || (tiles.contains(*physical) && a.kind.tag == ryn_compiler::AllocationKind::Tag::Home &&
                        a.address < end && candidate < a_end)) {
        free = false;
      }
    }
    // Reserved ranges block on every tile, using the same half-open test.
    for (const auto& r : reserved) free = free && !(r.start < end && candidate < r.end);
    if (free) return static_cast<std::uint32_t>(candidate);
  }
  return std::unexpected(Error::message("no exchange-window range is available for host runtime data"));
}

// Builds a Home allocation by default, live until the end marker. The tile is a logical index,
// which the code under test maps to a physical one.
ryn_compiler::Allocation allocation(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                    ryn_compiler::AllocationKind kind = ryn_compiler::AllocationKind::home()) {
  ryn_compiler::Allocation a;
  a.tile = tile;
  a.address = address;
  a.size = size;
  a.live_until = ryn_compiler::kEndMarker;
  a.kind = kind;
  return a;
}

TEST(LowRuntimeRange, FirstFreeStepOnEveryChosenTile) {
  using ryn_compiler::AllocationKind;
  // The tile sets hold physical ids, while allocation() takes logical ones, so logical 0 is chosen
  // through p0.
  const std::uint16_t p0 = ryn_exchange::q450_logical_to_physical(0);
  const std::uint16_t p1 = ryn_exchange::q450_logical_to_physical(1);
  const std::string unavailable = "no exchange-window range is available for host runtime data";
  const std::string overflow = "low runtime allocation overflow";
  struct Case {
    const char* name;
    std::vector<ryn_compiler::Allocation> allocations;
    std::uint32_t size;
    std::set<std::uint16_t> tiles;
    Ranges reserved;
    Outcome expected;
  };
  const Case cases[] = {
      {"nothing blocks", {}, 4096, {p0}, {}, 0x50180u},
      {"the largest size", {}, 16000, {p0}, {}, 0x50180u},
      {"one byte more", {}, 16001, {p0}, {}, unavailable},
      {"home on a chosen tile", {allocation(0, 0x50180, 0x10)}, 64, {p0}, {}, 0x501A0u},
      {"home on another tile", {allocation(1, 0x50180, 0x10)}, 64, {p0}, {}, 0x50180u},
      {"alias never blocks", {allocation(0, 0x50180, 0x10, AllocationKind::home_alias({}))}, 64, {p0}, {}, 0x50180u},
      {"staging never blocks", {allocation(0, 0x50180, 0x10, AllocationKind::exchange_staging(2))}, 64, {p0}, {},
       0x50180u},
      {"free on both tiles", {allocation(0, 0x50180, 0x20), allocation(1, 0x501A0, 0x60)}, 32, {p0, p1}, {},
       0x50200u},
      {"largest size with a block", {allocation(0, 0x53FF0, 4)}, 16000, {p0}, {}, unavailable},
      {"reserved range", {}, 32, {p0}, {{0x50180, 0x50181}}, 0x501A0u},
      {"whole window taken", {allocation(0, 0x50000, 0x4000)}, 32, {p0}, {}, unavailable},
      {"empty request inside a home", {allocation(0, 0x50100, 0x100)}, 0, {p0}, {}, 0x50200u},
      {"allocation off the tile map", {allocation(1472, 0x60000, 4)}, 32, {p0}, {}, unavailable},
      {"largest size without overflow", {}, 0xFFFAC01F, {p0}, {}, unavailable},
      {"overflowing size", {}, 0xFFFAC020, {p0}, {}, overflow},
  };
  // Each row checks both the library and the literal scan, so the reference is also held to the
  // expected values.
  for (const auto& c : cases) {
    ryn_compiler::Schedule schedule;
    schedule.allocations = c.allocations;
    EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, c.size, c.tiles, c.reserved)), c.expected) << c.name;
    // The literal scan is checked against the same expectation as the library.
    EXPECT_EQ(outcome(literal_low_range(schedule, c.size, c.tiles, c.reserved)), c.expected) << c.name;
  }
}

// A fixed seed makes each round reproducible. Allocations fall on logical tiles 0 to 3, so about
// half miss the chosen tiles 0 and 2. Addresses run slightly past 0x54000, and every fourth item
// becomes a reserved range instead of an allocation.
TEST(LowRuntimeRange, SweepAgreesWithTheLiteralScan) {
  std::mt19937 random(12);
  const std::set<std::uint16_t> tiles{ryn_exchange::q450_logical_to_physical(0),
                                      ryn_exchange::q450_logical_to_physical(2)};
  for (int round = 0; round < 300; ++round) {
    ryn_compiler::Schedule schedule;
    Ranges reserved;
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < count; ++i) {
      const auto tile = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 3)(random));
      const auto address = std::uniform_int_distribution<std::uint32_t>(0x50000, 0x54100)(random);
      const auto size = std::uniform_int_distribution<std::uint32_t>(0, 0x800)(random);
      if (i % 4 == 3) {
        reserved.push_back({address, address + size});
      } else {
        schedule.allocations.push_back(allocation(tile, address, size));
      }
    }
    const auto size = std::uniform_int_distribution<std::uint32_t>(0, 0x1000)(random);
    EXPECT_EQ(outcome(allocate_low_runtime_range(schedule, size, tiles, reserved)),
              outcome(literal_low_range(schedule, size, tiles, reserved)))
        << "round " << round;
  }
}

// The relocations map each object's source start to its placed address; ranges are the occupied
// spans after placement.
struct PackCase {
  const char* name;
  Ranges gaps;
  Ranges objects;
  RelocationMap relocations;
  Ranges ranges;
};

// A 0x30-byte object goes to the 0x40-byte gap, leaving 0x10, rather than the 0x3FE8-byte gap. The
// gap starting at 0x60004 places its objects from 0x60008, and the skipped bytes are not reported.
// With a tie in size, the 0x20 object goes first to 0x60000, then the 0x10 objects follow in list
// order. Adjacent placements merge into one range only within a gap.
TEST(PackObjects, LargestFirstIntoTheTightestGap) {
  const PackCase cases[] = {
      {"best fit", {{0x4C018, 0x50000}, {0x60000, 0x60040}}, {{0x1000, 0x1030}}, {{0x1000, 0x60000}},
       {{0x60000, 0x60030}}},
      {"equal remainders take the first gap", {{0x60000, 0x60040}, {0x70000, 0x70040}}, {{0x1000, 0x1020}},
       {{0x1000, 0x60000}}, {{0x60000, 0x60020}}},
      {"alignment gives up the bytes in front",
       {{0x60004, 0x60100}},
       {{0x1000, 0x1008}, {0x2000, 0x2008}},
       {{0x1000, 0x60008}, {0x2000, 0x60010}},
       {{0x60008, 0x60018}}},
      {"ties keep list order",
       {{0x60000, 0x60100}},
       {{0x100, 0x110}, {0x200, 0x220}, {0x300, 0x310}},
       {{0x100, 0x60020}, {0x200, 0x60000}, {0x300, 0x60030}},
       {{0x60000, 0x60040}}},
      {"separate ranges stay apart",
       {{0x60000, 0x60010}, {0x70000, 0x70020}},
       {{0x100, 0x110}, {0x200, 0x220}},
       {{0x100, 0x60000}, {0x200, 0x70000}},
       {{0x60000, 0x60010}, {0x70000, 0x70020}}},
  };
  for (const auto& c : cases) {
    // The label passed here, "static data", is the text that appears in failure messages.
    const auto packed = pack_objects_in_gaps(4, c.objects, c.gaps, "static data");
    ASSERT_TRUE(packed) << c.name << ": " << packed.error().display();
    EXPECT_EQ(packed->relocations, c.relocations) << c.name;
    EXPECT_EQ(show(packed->ranges), show(c.ranges)) << c.name;
  }
}

TEST(PackObjects, FailureReportsTheGapsAsTheyStand) {
  // 48 bytes leave 16 in the first gap, 32 bytes fill the second exactly.
  const Ranges gaps{{0x60000, 0x60040}, {0x70000, 0x70020}};
  const Ranges objects{{0x100, 0x130}, {0x200, 0x220}, {0x300, 0x320}};
  // The third object, 32 bytes, finds only the 16 bytes left in the first gap, and the message
  // counts what remains after the earlier placements.
  EXPECT_EQ(pack_objects_in_gaps(4, objects, gaps, "static data").error().display(),
            "no tile-memory gap can hold a 32-byte static data object on tile 4: 16 free bytes, 16-byte largest gap");
  // With no gaps, the first object tried and reported is the largest, 48 bytes.
  EXPECT_EQ(pack_objects_in_gaps(9, objects, {}, "static executable").error().display(),
            "no tile-memory gap can hold a 48-byte static executable object on tile 9: 0 free bytes, "
            "0-byte largest gap");
}

// Every case packs one 16-byte object on tile 2. When the allocations and the low-gap reservation
// leave only [0x80000, 0x88000), that space is offered only when interleaved is true; otherwise
// the error counts 0 free bytes. A free gap [0x60004, 0x60018) is aligned up to 0x60008, and the
// object ends exactly at 0x60018.
TEST(PackObjects, DataPackingKeepsToFreeMemory) {
  const Ranges accumulators_only{{0x58000, 0x80000}, {0x88000, 0xE8000}};
  const Ranges low_gap{{0x4C018, 0x50000}};
  const Ranges object{{0x1000, 0x1010}};
  struct Case {
    const char* name;
    Ranges allocations;
    Ranges reserved;
    bool interleaved;
    std::variant<std::uint32_t, std::string> placed;
  };
  const Case cases[] = {
      {"low gap is offered", {}, {}, false, 0x4C018u},
      {"accumulators refused", accumulators_only, low_gap, false,
       std::string("no tile-memory gap can hold a 16-byte static data object on tile 2: 0 free bytes, "
                   "0-byte largest gap")},
      {"accumulators interleaved", accumulators_only, low_gap, true, 0x80000u},
      {"gap start aligned past a reserved end", {{0x58000, 0x60004}, {0x60018, 0xE8000}}, low_gap, true, 0x60008u},
  };
  for (const auto& c : cases) {
    const auto packed = pack_data_objects_for_tile(c.allocations, 2, 0x58000, object, c.interleaved, c.reserved);
    if (packed) {
      // at() throws if 0x1000 was not relocated, which also fails the test.
      EXPECT_EQ(packed->relocations.at(0x1000), std::get<std::uint32_t>(c.placed)) << c.name;
    } else {
      EXPECT_EQ(packed.error().display(), std::get<std::string>(c.placed)) << c.name;
    }
  }
}

// The 0x3F00-byte object exactly fills the available tail [0x5C100, 0x60000). The 0x100-byte
// object then starts at 0x60000, past the reservation, so the merged range is [0x5C100, 0x60100).
// Elements widen that to [0x5C000, 0x64000). In the last call, the 8-byte object at 0xFFFFF000
// needs an element end of 0x100000000, which does not fit 32 bits.
TEST(PackObjects, ExecutablePackingUsesRegionsThenAvailableRangesAndReportsElements) {
  // Program reservation [0x58000, 0x60000) with its free tail [0x5C100, 0x60000).
  const Ranges reserved{{0x58000, 0x60000}};
  const Ranges available{{0x5C100, 0x60000}};
  const Ranges objects{{0x90000, 0x90100}, {0x91000, 0x94F00}};
  const auto packed = pack_executable_objects_for_tile({}, 0, 0x58000, objects, reserved, available);
  ASSERT_TRUE(packed) << packed.error().display();
  EXPECT_EQ(packed->relocations, (RelocationMap{{0x90000, 0x60000}, {0x91000, 0x5C100}}));
  EXPECT_EQ(show(packed->ranges), show({{0x5C100, 0x60100}}));
  EXPECT_EQ(show(packed->elements), show({{0x5C000, 0x64000}}));

  const Ranges everything{{0x58000, 0x80000}};
  EXPECT_EQ(pack_executable_objects_for_tile(everything, 6, 0x58000, objects, {}, {}).error().display(),
            "no tile-memory gap can hold a 16128-byte static executable object on tile 6: 0 free bytes, "
            "0-byte largest gap");
  const Ranges top{{0xFFFFF000, 0xFFFFFFF8}};
  const Ranges small{{0x1000, 0x1008}};
  EXPECT_EQ(pack_executable_objects_for_tile(everything, 6, 0x58000, small, {}, top).error().display(),
            "executable element address overflow");
}

// Size 0x4001 needs two elements, so the program takes [0x5C000, 0x64000). The support image
// follows at 0x64000, with 0x1C000 bytes left up to 0x80000. Sizes of 2^32 fail the narrowing
// conversion before any fitting. For image regions, the program ends at element 0x64000, and host
// and records occupy [0x70000, 0x78000) once widened to elements, leaving [0x64000, 0x70000) and
// [0x78000, 0x80000).
TEST(PlacementSteps, ReservationsAndImageRegions) {
  // Plan region [0x58000, 0x5A000) takes the first element.
  const auto program = program_reservation_for_tile({}, 2, 0x5A000, 0x4001);
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, (TileRange{0x5C000, 0x64000}));
  EXPECT_EQ(support_image_reservation_for_tile({}, 2, 0x5A000, *program, 0x100).value(), (TileRange{0x64000, 0x68000}));
  EXPECT_EQ(support_image_reservation_for_tile({}, 2, 0x5A000, *program, 0x30000).error().display(),
            no_executable("tile 2 ", 0x30000, 0x1C000, 0x1C000));
  EXPECT_EQ(support_image_reservation_for_tile({}, 2, 0x5A000, *program, 0x100000000).error().display(),
            "out of range integral type conversion attempted");
  EXPECT_EQ(program_reservation_for_tile(Ranges{{0x58000, 0x80000}}, 2, 0x58000, 4).error().display(),
            no_executable("tile 2 ", 0x4000, 0, 0));

  const Ranges host{{0x70000, 0x70100}};
  const Ranges records{{0x74000, 0x74010}};
  EXPECT_EQ(show(image_regions_for_tile({}, 0x5A000, 0x5C000, 0x4100, host, records).value()),
            show({{0x64000, 0x70000}, {0x78000, 0x80000}}));
  EXPECT_EQ(image_regions_for_tile({}, 0x5A000, 0x5C000, 0x100000000, host, records).error().display(),
            "out of range integral type conversion attempted");
  EXPECT_EQ(image_regions_for_tile({}, 0x5A000, 0xFFFFF000, 0x2000, host, records).error().display(),
            "generated program address overflow");
}

}  // namespace
}  // namespace ryn_runtime
