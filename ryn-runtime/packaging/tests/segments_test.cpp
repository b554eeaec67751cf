// Tile image writers: region buffers, packed regions, initial data segments and setzi
// immediates. A failed write leaves every buffer as it was.

#include "ryn_runtime/segments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ryn_runtime/tile_range.hpp"

namespace ryn_runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Filling buffers with a marker byte shows exactly which bytes a writer touched: any byte still at
// the fill value was left alone.
Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// Reduces a result to its error text, with the empty string meaning success, so each case table
// can state the expected outcome in one string field.
std::string error_of(const std::expected<void, Error>& result) { return result ? "" : result.error().display(); }

TEST(RegionWriters, CopyOnlyInsideTheirRegion) {
  // A 0x40-byte plan region: [0x58000, 0x58040).
  struct Case {
    std::uint32_t base;
    std::uint32_t address;
    std::size_t length;
    std::string error;
  };
  // Each case writes `length` bytes of 0x11 at `address`. For example, 0x58038 plus 8 ends exactly
  // at 0x58040 and is accepted, but 0x5803C plus 8 ends at 0x58044, four bytes past the region. In
  // the last case, 0xFFFFFFFC plus 8 does not fit in 32 bits.
  const Case cases[] = {
      {0x58000, 0x58000, 8, ""},  // from the first byte
      {0x58000, 0x57FFC, 8, "static data address precedes its region"},
      {0x58000, 0x58038, 8, ""},  // ends at the region's end
      {0x58000, 0x5803C, 8, "static plan exceeds reserved plan region"},
      {0x58000, 0x58040, 0, ""},  // nothing at the very end
      {0x0, 0xFFFFFFFC, 8, "static plan range overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Bytes region = filled(0x40, 0xEE);
    const Bytes bytes = filled(c.length, 0x11);
    EXPECT_EQ(error_of(write_region_bytes(region, c.base, c.address, bytes)), c.error);
    Bytes expected = filled(0x40, 0xEE);
    // Only a successful case expects the 0x11 bytes, at offset address minus base. A failing case
    // must leave all 0x40 bytes at 0xEE, which checks that a refused write is never partly
    // applied.
    if (c.error.empty()) std::fill_n(expected.begin() + (c.address - c.base), c.length, 0x11);
    EXPECT_EQ(region, expected);
  }

  // The plan writer is the region writer with base 0x58000.
  Bytes plan = filled(0x10, 0);
  // 0x58004 is offset 4 from the plan base 0x58000, so bytes 1 and 2 land at indices 4 and 5.
  ASSERT_TRUE(write_plan_bytes(plan, 0x58004, Bytes{1, 2}));
  EXPECT_EQ(plan, (Bytes{0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(error_of(write_plan_bytes(plan, 0x57FFC, Bytes{1})), "static data address precedes its region");
}

TEST(RegionWriters, SparseWritesGoToTheFirstRegionHoldingTheWholeRange) {
  struct Case {
    const char* name;
    std::uint32_t address;
    std::size_t length;
    std::optional<std::size_t> region;  // which region takes the bytes
  };
  // [0x60000, 0x60010), [0x60010, 0x60020) and [0x60008, 0x60018) over both.
  const Case cases[] = {
      {"inside the first", 0x60008, 8, 0},
      {"first in list order", 0x60010, 8, 1},
      {"overlapping list entry", 0x6000C, 8, 2},
      {"across two regions", 0x6000C, 16, std::nullopt},
      {"below every region", 0x5FFFC, 4, std::nullopt},
      {"end beyond 32 bits", 0xFFFFFFFC, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Regions are tried in list order. The range 0x6000C..0x60014 fits neither region 0 (which
    // ends at 0x60010) nor region 1 (which starts there), so it lands in region 2. The range
    // 0x60010..0x60018 goes to region 1 even though region 2 also holds it.
    std::vector<TileBytes> regions{{0x60000, filled(0x10, 0)}, {0x60010, filled(0x10, 0)}, {0x60008, filled(0x10, 0)}};
    std::vector<TileBytes> expected = regions;
    // The write position inside the chosen region is address minus that region's start. Cases with
    // no region expect every buffer unchanged and the packed-region error.
    if (c.region) std::fill_n(expected[*c.region].bytes.begin() + (c.address - expected[*c.region].address), c.length, 7);
    EXPECT_EQ(error_of(write_sparse_region_bytes(regions, c.address, filled(c.length, 7))),
              c.region ? "" : "static data object is outside its packed regions");
    EXPECT_EQ(regions, expected);
  }
}

InitialBuffer buffer(std::uint16_t tile, std::uint32_t address, std::vector<std::uint32_t> words) {
  return InitialBuffer{tile, address, std::move(words)};
}

TEST(InitialData, BuffersUnderOneKeyMustAgree) {
  // Equal bytes are accepted and a longer buffer that agrees extends the entry.
  auto map = initial_data_map(std::vector{buffer(2, 0x60000, {1}), buffer(2, 0x60000, {1}), buffer(2, 0x60000, {1, 2}),
                                          buffer(2, 0x60000, {1}), buffer(3, 0x60000, {9})});
  ASSERT_TRUE(map) << map.error().display();
  // Words are stored as little-endian bytes, so {1, 2} under key (2, 0x60000) becomes eight bytes.
  // The shorter {1} buffers match its prefix and leave it as it is.
  EXPECT_EQ(*map, (InitialDataMap{{{2, 0x60000}, {1, 0, 0, 0, 2, 0, 0, 0}}, {{3, 0x60000}, {9, 0, 0, 0}}}));

  // A later buffer with other bytes does not replace the earlier one.
  auto conflict = initial_data_map(std::vector{buffer(2, 0x60000, {1, 2}), buffer(2, 0x60000, {1, 3})});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(), "conflicting initializers on tile 2");
}

struct SegmentCase {
  const char* name;
  std::vector<InitialBuffer> buffers;
  // (address, bytes) of each segment of tile 1, in order; empty with an error.
  std::vector<TileBytes> segments;
  std::string error;
};

// Gives the little-endian byte image of a word list, which is the form in which segments and blobs
// are compared.
Bytes le(std::vector<std::uint32_t> words) { return words_to_bytes(words); }

TEST(InitialData, SegmentsMergeRangesAndRefuseConflictingBytes) {
  const SegmentCase cases[] = {
      {"adjacent buffers join", {buffer(1, 0x60008, {3, 4}), buffer(1, 0x60000, {1, 2})}, {{0x60000, le({1, 2, 3, 4})}}, ""},
      {"agreeing overlap", {buffer(1, 0x60000, {1, 2}), buffer(1, 0x60004, {2, 3})}, {{0x60000, le({1, 2, 3})}}, ""},
      {"contained buffer", {buffer(1, 0x60000, {1, 2, 3}), buffer(1, 0x60004, {2})}, {{0x60000, le({1, 2, 3})}}, ""},
      {"gap splits", {buffer(1, 0x60000, {1}), buffer(1, 0x60010, {2})}, {{0x60000, le({1})}, {0x60010, le({2})}}, ""},
      {"other tiles and empty buffers add nothing",
       {buffer(0, 0x60000, {1}), buffer(1, 0x61000, {}), buffer(2, 0x60000, {2})},
       {},
       ""},
      {"one differing byte", {buffer(1, 0x60000, {1, 2}), buffer(1, 0x60004, {0x0102})}, {}, "conflicting initializers on tile 1"},
      {"end beyond 32 bits", {buffer(1, 0x60000, {1}), buffer(1, 0xFFFFFFFC, {1, 2})}, {}, "initializer range overflow"},
  };
  // In "one differing byte", the word 2 at 0x60004 meets 0x0102 from the second buffer: they
  // differ in one byte, and the whole call fails.
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = initial_data_map(c.buffers);
    ASSERT_TRUE(map) << map.error().display();
    ryn_package::Application app;
    // A segment that is already present must stay untouched in position 0; new initial-data
    // segments are appended after it.
    std::vector<ryn_package::Segment> segments{{0x4C010, 8, 0, 0, 8, 5}};
    const auto before = segments;
    // Only tile 1 is converted, so the buffers of tiles 0 and 2 in the cases add no segment.
    EXPECT_EQ(error_of(append_initial_segments(app, segments, *map, 1)), c.error);
    if (!c.error.empty()) {
      // Nothing is added by a failing call.
      EXPECT_EQ(segments, before);
      EXPECT_TRUE(app.blobs.empty());
      continue;
    }
    ASSERT_EQ(segments.size(), 1 + c.segments.size());
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      const auto& s = segments[1 + i];
      const auto size = static_cast<std::uint32_t>(c.segments[i].bytes.size());
      // Each appended segment carries the merged range's address and size, offset 0 and a last
      // field of 3. The blob index is taken from the result itself, and that blob must hold
      // exactly the merged bytes.
      EXPECT_EQ(s, (ryn_package::Segment{c.segments[i].address, size, s.blob, 0, size, 3}));
      EXPECT_EQ(app.blobs.at(s.blob).bytes, c.segments[i].bytes);
    }
  }
}

TEST(InitialData, EqualContentsShareOneBlob) {
  // Two ranges on tile 1 with identical words give two segments but a single shared blob.
  auto map = initial_data_map(std::vector{buffer(1, 0x60000, {5, 6}), buffer(1, 0x70000, {5, 6})});
  ASSERT_TRUE(map);
  ryn_package::Application app;
  std::vector<ryn_package::Segment> segments;
  ASSERT_TRUE(append_initial_segments(app, segments, *map, 1));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].address, 0x60000u);
  EXPECT_EQ(segments[1].address, 0x70000u);
  EXPECT_EQ(segments[0].blob, segments[1].blob);
  EXPECT_EQ(app.blobs.size(), 1u);
}

TEST(SetziPatch, ReplacesOnlyTheImmediate) {
  struct Case {
    std::size_t code_bytes;
    std::uint64_t offset;
    std::uint32_t value;
    std::optional<std::uint32_t> word;  // the patched word at `offset`, absent on failure
  };
  // The code consists of repeated 0xABC12345 words, so a patch keeps the top 12 bits 0xABC and
  // replaces only the low 20. A value of 0x100000 needs 21 bits and is refused, and so are an
  // offset of 5 in 8 bytes, 3 bytes of code, and the largest offset.
  const Case cases[] = {
      {8, 4, 0xFFFFF, 0xABCFFFFF},   // top 12 bits stay, all 20 immediate bits set
      {8, 0, 0x00000, 0xABC00000},
      {8, 4, 0x100000, std::nullopt},  // wider than 20 bits
      {8, 5, 1, std::nullopt},         // 3 bytes before the end
      {3, 0, 1, std::nullopt},
      {8, ~std::uint64_t{0}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes code;
    // A code length that is not a multiple of 4 ends in a partial word; for example, code_bytes 3
    // keeps only 3 bytes of the first word.
    for (std::size_t i = 0; i < c.code_bytes; i += 4) {
      const Bytes word = le({0xABC12345});
      code.insert(code.end(), word.begin(), word.begin() + std::min<std::size_t>(4, c.code_bytes - i));
    }
    Bytes expected = code;
    // Only the four bytes at `offset` are expected to change, and only in a successful case.
    if (c.word) {
      const Bytes word = le({*c.word});
      std::copy(word.begin(), word.end(), expected.begin() + c.offset);
    }
    // A refused patch must leave the code bytes exactly as they were built.
    EXPECT_EQ(error_of(patch_setzi_immediate(code, c.offset, c.value)),
              c.word ? "" : "setzi patch is outside its encoding range");
    EXPECT_EQ(code, expected);
  }
}

}  // namespace
}  // namespace ryn_runtime
