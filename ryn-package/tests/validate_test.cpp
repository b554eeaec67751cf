// Tests of package validation, the build digest and tile image reconstruction.

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "ryn_package/application.hpp"
#include "ryn_support/log.hpp"
#include "sample.hpp"

namespace ryn_package {
namespace {

using testing::pattern;
using testing::sample_application;
// Offsets near this bound make offset-plus-size sums wrap past 64 bits, and such sums must still
// be refused.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Reduces a validation result to one comparable string: "ok" on success, the invalid-package text
// when the error carries one, otherwise its debug form.
std::string validation_text(const Application& app) {
  auto result = app.validate();
  if (result) return "ok";
  const std::string* text = result.error().invalid_text();
  return text ? *text : result.error().debug();
}

// `change` mutates a fresh sample copy, and `expected` is the exact text validation_text must
// return for it.
struct Case {
  const char* name;
  std::function<void(Application&)> change;
  const char* expected;
};

// Many cases plant two faults or sit on a boundary, so the expected text pins which rule runs
// first and whether each range end is inclusive.
TEST(Validate, RulesInTheirOrder) {
  const Case cases[] = {
      {"sample", [](Application&) {}, "ok"},
      {"no tiles wins over everything", [](Application& a) {
         // The added write at 0x3 is also unaligned, yet the empty tile list is what gets
         // reported.
         a.tiles.clear();
         a.device_config_writes.push_back({3, 0});
       }, "application has no tiles"},
      {"unaligned config write", [](Application& a) { a.device_config_writes.push_back({0x302E, 0}); },
       "unaligned or duplicate device configuration write"},
      {"duplicate config write", [](Application& a) { a.device_config_writes.push_back({0x3030, 9}); },
       "unaligned or duplicate device configuration write"},
      {"duplicate tile before its segments", [](Application& a) {
         // Tile 5 becomes a second tile 3 and its segment moves to address 0, outside tile memory;
         // the duplicate is reported, so repeats are found before segments are checked.
         a.tiles[1].physical_tile = 3;
         a.tiles[1].segments[0].address = 0;
       }, "duplicate physical tile 3"},
      {"segment at both ends of tile memory", [](Application& a) {
         // Growing blob 1 to 0x9C000 bytes lets one segment cover tile memory from 0x4C000 through
         // 0xE8000 exactly.
         a.blobs[1].bytes.resize(0x9C000);
         a.tiles[1].segments = {Segment{0x4C000, 0x9C000, 1, 0, 0x9C000, 3}};
       }, "ok"},
      {"segment below tile memory", [](Application& a) { a.tiles[1].segments[0].address = 0x4BFFF; },
       "invalid segment on tile 5"},
      {"segment past tile memory", [](Application& a) {
         // Tile 5's 0x200-byte segment then ends at 0xE8001, one byte past tile memory.
         a.tiles[1].segments[0].address = 0xE8001 - 0x200;
       }, "invalid segment on tile 5"},
      {"segment address overflow", [](Application& a) {
         // 0xFFFFFF00 + 0x200 does not fit 32 bits and gets its own message, apart from the range
         // check.
         a.tiles[1].segments[0].address = 0xFFFFFF00;
       }, "segment address overflow"},
      {"file size equals memory size", [](Application& a) { a.tiles[1].segments[0].file_size = 0x200; }, "ok"},
      {"file size above memory size", [](Application& a) { a.tiles[1].segments[0].memory_size = 0x1FF; },
       "invalid segment on tile 5"},
      {"blob index equal to blob count", [](Application& a) { a.tiles[1].segments[0].blob = 3; },
       "invalid segment on tile 5"},
      {"segment ends at blob end", [](Application& a) {
         // Offset 0x200 plus file size 0x200 ends at 0x400, the code blob's exact end.
         a.tiles[1].segments[0].blob_offset = 0x200;
       }, "ok"},
      {"segment one past blob end", [](Application& a) { a.tiles[1].segments[0].blob_offset = 0x201; },
       "invalid segment on tile 5"},
      {"blob offset sum beyond 64 bits", [](Application& a) {
         // The end u64_max - 0x10 + 0x200 wraps to a small value, and it must still fail.
         a.tiles[1].segments[0].blob_offset = u64_max - 0x10;
       }, "invalid segment on tile 5"},
      {"zero-size segment still names a blob", [](Application& a) { a.tiles[0].segments[2].blob = 9; },
       "invalid segment on tile 3"},
      {"touching segments", [](Application& a) {
         // 0x4C000..0x50000 and 0x50000..0x58000 share only an end point, which is not an overlap.
         a.tiles[1].segments = {Segment{0x50000, 0x8000, 1, 0, 0, 7}, Segment{0x4C000, 0x4000, 1, 0, 0, 7}};
       }, "ok"},
      {"overlapping segments, any list order", [](Application& a) {
         a.tiles[1].segments = {Segment{0x50000, 0x30000, 1, 0, 0, 7}, Segment{0x4C000, 0xC000, 1, 0, 0, 7}};
       }, "overlapping segments on tile 5: 0x4c000..0x58000 and 0x50000..0x80000"},
      {"zero-size segment inside another", [](Application& a) {
         // A zero-size segment occupies no bytes, so lying inside tile 5's code at
         // 0x4C010..0x4C210 is allowed.
         a.tiles[1].segments.push_back(Segment{0x4C100, 0, 2, 0, 0, 1});
       }, "ok"},
      {"first repeated tile in list order", [](Application& a) {
         // Tiles now read 3, 5, 9, 5, 3, and the repeat met first in list order is 5.
         for (std::uint32_t t : {9u, 5u, 3u}) a.tiles.push_back(TileImage{t, 0x4C010, 0, 0, {}});
       }, "duplicate physical tile 5"},
      {"segments of earlier tiles before a repeated tile", [](Application& a) {
         // Tile 9's segment at 0x4B000 lies below tile memory and comes before the copy of tile 3,
         // so its error wins.
         a.tiles.push_back(TileImage{9, 0x4C010, 0, 0, {Segment{0x4B000, 0x10, 0, 0, 0, 1}}});
         a.tiles.push_back(a.tiles[0]);
       }, "invalid segment on tile 9"},
      {"empty binding name", [](Application& a) { a.outputs[0].name.clear(); }, "empty or duplicate binding "},
      {"first repeated binding name in list order", [](Application& a) {
         // Names run inputs x, outputs a and x, weights a; walking inputs, outputs, then weights
         // meets the second x before the second a.
         a.inputs[0].name = "x";
         a.outputs = {a.outputs[0], a.outputs[0]};
         a.outputs[0].name = "a";
         a.outputs[1].name = "x";
         a.weights[0].name = "a";
       }, "empty or duplicate binding x"},
      {"weight named like an input", [](Application& a) { a.weights[0].name = "left"; },
       "empty or duplicate binding left"},
      {"slice of 2^32 bytes", [](Application& a) { a.inputs[0].slices[1].size = 1ull << 32; },
       "binding left slice is too large"},
      {"slice address overflow", [](Application& a) {
         a.inputs[0].slices[1] = RegionSlice{5, 0xFFFFFF00, 0, 0x200};
       }, "binding address overflow"},
      {"slice on a tile without image", [](Application& a) { a.inputs[0].slices[1].tile = 4; },
       "binding left references invalid tile memory"},
      {"slice ending past tile memory", [](Application& a) {
         a.inputs[0].slices[1] = RegionSlice{5, 0xE8001 - 0x10, 0, 0x10};
       }, "binding left references invalid tile memory"},
      {"slice below tile memory", [](Application& a) { a.weights[0].slices[0].tile_address = 0x4BFFF; },
       "binding right references invalid tile memory"},
      {"zero-size slice at the end", [](Application& a) {
         // An empty slice at 0xE8000 touches no byte past the end.
         a.inputs[0].slices[1] = RegionSlice{5, 0xE8000, 0, 0};
       }, "ok"},
      {"duplicate page index", [](Application& a) { a.host_exchange.pages[1].index = 0; }, "invalid host page table"},
      {"attach order names a missing page", [](Application& a) { a.host_exchange.attach_order.push_back(7); },
       "invalid host page table"},
      {"pages attached twice or never", [](Application& a) { a.host_exchange.attach_order = {1, 1}; }, "ok"},
      {"no calls: command page unchecked", [](Application& a) {
         // With no calls the command page is not looked up, so the nonexistent page 9 passes.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 9;
       }, "ok"},
      {"command word at page end", [](Application& a) { a.host_exchange.command_offset = 0x1000 - 4; }, "ok"},
      {"command word past page end", [](Application& a) { a.host_exchange.command_offset = 0x1000 - 3; },
       "invalid host startup protocol"},
      {"command offset sum beyond 64 bits", [](Application& a) { a.host_exchange.command_offset = u64_max - 1; },
       "invalid host startup protocol"},
      {"missing command page", [](Application& a) { a.host_exchange.command_page = 2; },
       "invalid host startup protocol"},
      {"call without invocations", [](Application& a) { a.host_exchange.calls[1].invocations = 0; },
       "host call graph has no invocations"},
      {"slice on a missing page", [](Application& a) { a.host_exchange.calls[1].outputs[0].page = 2; },
       "host call graph references missing page"},
      {"slice ending at page end", [](Application& a) {
         // Page 0 is 0x1000 bytes, so offset 0xF00 with 0x100 bytes ends exactly at its end.
         a.host_exchange.calls[1].outputs[0] = HostSlice{0, 0xF00, 0, 0x100};
       }, "ok"},
      {"output slice one past page end", [](Application& a) {
         a.host_exchange.calls[1].outputs[0] = HostSlice{0, 0xF00, 0, 0x101};
       }, "host call graph exceeds page bounds"},
      {"slice sum beyond 64 bits", [](Application& a) {
         // Offset u64_max plus size 2 wraps to 1, inside the 0x2000-byte page, yet it is refused.
         a.host_exchange.calls[0].inputs[0] = HostSlice{1, u64_max, 0, 2};
       }, "host call initialize exceeds page bounds"},
  };
  // Each case starts from a fresh sample, so changes never accumulate.
  for (const Case& c : cases) {
    Application app = sample_application();
    c.change(app);
    EXPECT_EQ(validation_text(app), c.expected) << c.name;
  }
  // A default Application has no tiles; display() prefixes the text with "invalid package: ".
  Application empty;
  EXPECT_EQ(empty.validate().error().display(), "invalid package: application has no tiles");
}

// Builds the digest input of a package by hand, independently of the digest code.
struct Walk {
  // Accumulates the expected digest input by hand; each test hashes it with sha256 and compares
  // the result.
  std::vector<std::uint8_t> bytes;
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Length-prefixed text: an 8-byte length, then the bytes with no terminator.
  void text(std::string_view s) {
    le(s.size(), 8);
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
};

// The walk is the fixed header, then a zero for each count and host exchange scalar: 4 + 13 + 4 +
// 4 + 13 + 40 + 16 + 40 = 134 bytes.
TEST(BuildDigest, DefaultPackageWalk) {
  Walk w;
  w.le(2, 4);
  w.text("ryn21");
  w.le(0x4C000, 4);
  w.le(0x9C000, 4);
  w.text("0.1.0");
  for (int i = 0; i < 5; ++i) w.le(0, 8);  // blobs, tiles, inputs, outputs, weights
  w.le(0, 4);                               // startup mark
  w.le(0, 4);                               // command page
  w.le(0, 8);                               // command offset
  for (int i = 0; i < 5; ++i) w.le(0, 8);  // pages, attach order, calls, entry points, config writes
  ASSERT_EQ(w.bytes.size(), 134u);
  EXPECT_EQ(Application{}.build_digest(), ryn_support::sha256(w.bytes));
}

// One item per list fixes each field's width and place in the walk.
TEST(BuildDigest, SmallPackageWalk) {
  Application app;
  app.add_blob({1, 2, 3});
  app.tiles = {TileImage{7, 0x4C010, 0x11, 0x4C100, {Segment{0x4C010, 8, 0, 1, 2, 5}}}};
  app.inputs = {Binding{"in", "f32", {2, 3}, {RegionSlice{7, 0xA0000, 16, 24}}}};
  app.host_exchange = HostExchange{23, 1, 0x40, {HostPage{1, 0x1000}}, {1},
                                   {HostCall{"graph", 2, 3, {HostSlice{1, 8, 0, 4}}, {}, 5}}};
  app.entry_points = {EntryPoint{"graph", 0, 1}, EntryPoint{"quiet", 4, 0}};
  app.device_config_writes = {DeviceConfigWrite{0x302C, 9}};

  Walk w;
  w.le(2, 4);
  w.text("ryn21");
  w.le(0x4C000, 4);
  w.le(0x9C000, 4);
  w.text("0.1.0");
  w.le(1, 8);
  // A blob contributes only its digest, not its length or bytes.
  w.bytes.insert(w.bytes.end(), app.blobs[0].digest.begin(), app.blobs[0].digest.end());
  w.le(1, 8);
  for (std::uint64_t v : {7, 0x4C010, 0x11, 0x4C100}) w.le(v, 4);
  w.le(1, 8);
  // Segment fields: address and memory size take 4 bytes, blob and blob offset take 8, and file
  // size and flags take 4.
  w.le(0x4C010, 4), w.le(8, 4), w.le(0, 8), w.le(1, 8), w.le(2, 4), w.le(5, 4);
  w.le(1, 8);
  w.text("in"), w.text("f32"), w.le(2, 8), w.le(2, 4), w.le(3, 4), w.le(1, 8);
  w.le(7, 4), w.le(0xA0000, 4), w.le(16, 8), w.le(24, 8);
  w.le(0, 8), w.le(0, 8);  // outputs, weights
  w.le(23, 4), w.le(1, 4), w.le(0x40, 8);
  w.le(1, 8), w.le(1, 4), w.le(0x1000, 8);
  w.le(1, 8), w.le(1, 4);
  // The invocation count (5) is written right after the two 4-byte fields, before the slices,
  // although it is the call's last member.
  w.le(1, 8), w.text("graph"), w.le(2, 4), w.le(3, 4), w.le(5, 4);
  w.le(1, 8), w.le(1, 4), w.le(8, 8), w.le(0, 8), w.le(4, 8);
  w.le(0, 8);
  w.le(2, 8);
  w.text("graph"), w.le(0, 4);
  // The marker has no length prefix and appears only for the entry whose external sync count is
  // nonzero; "quiet" ends at its 4-byte field.
  for (char c : std::string_view("external-syncs")) w.bytes.push_back(static_cast<std::uint8_t>(c));
  w.le(1, 4);
  w.text("quiet"), w.le(4, 4);
  w.le(1, 8), w.le(0x302C, 4), w.le(9, 4);
  EXPECT_EQ(app.build_digest(), ryn_support::sha256(w.bytes));
}

// Each change alters a hashed field and must move the digest; clearing `blob_indices` alone must
// not.
TEST(BuildDigest, CoversStoredFieldsButNotTheIndex) {
  const Application base = sample_application();
  const Digest digest = base.build_digest();
  const std::function<void(Application&)> changes[] = {
      [](Application& a) { a.tiles[0].segments[0].flags = 1; },
      [](Application& a) { std::swap(a.blobs[0], a.blobs[1]); },
      [](Application& a) { a.entry_points[1].external_syncs = 1; },
      [](Application& a) { a.compiler_version = "0.1.1"; },
      [](Application& a) { a.host_exchange.calls[1].invocations = 5; },
      // Moving a binding between lists keeps the concatenation but not the counts.
      [](Application& a) { a.outputs.insert(a.outputs.begin(), a.inputs[0]), a.inputs.clear(); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    Application app = base;
    changes[i](app);
    EXPECT_NE(app.build_digest(), digest) << i;
  }
  Application app = base;
  app.blob_indices.clear();
  EXPECT_EQ(app.build_digest(), digest);
}

// Byte 0 renders first as two lowercase digits, and 0x0F keeps its leading zero, for 64 characters
// in all.
TEST(HexDigest, RendersLowerCaseNibbles) {
  Digest d{};
  EXPECT_EQ(hex_digest(d), std::string(64, '0'));
  d[0] = 0xAB;
  d[31] = 0x0F;
  std::string hex = hex_digest(d);
  EXPECT_EQ(hex.substr(0, 2), "ab");
  EXPECT_EQ(hex.substr(62), "0f");
}

// The image spans from the lowest segment address to the highest segment end and is zero-filled,
// whatever the list order.
TEST(TileImage, ReconstructsFromSegments) {
  Application app;
  std::uint64_t a = app.add_blob(pattern(0x100, 1));
  std::uint64_t b = app.add_blob(pattern(0x40, 2));
  std::uint64_t e = app.add_blob({});
  // Loads 0x80 bytes from offset 0x10 of blob a; the other 0x80 bytes of its 0x100-byte memory
  // stay zero.
  const Segment first{0x4C010, 0x100, a, 0x10, 0x80, 5};
  const Segment second{0x50000, 0x40, b, 0, 0x40, 7};
  struct ImageCase {
    std::vector<Segment> segments;
    std::size_t size;
    std::size_t offset;  // image offset of the first segment's bytes
  };
  // The base is 0x4C010, so 0x50040 - 0x4C010 = 0x4030 bytes. The empty segment at 0x4C000 lowers
  // the base by 0x10, giving 0x4040 bytes and shifting both copies by 0x10.
  const ImageCase cases[] = {
      {{second, first}, 0x4030, 0},
      {{first, second, Segment{0x4C000, 0, e, 0, 0, 1}}, 0x4040, 0x10},
  };
  for (const ImageCase& c : cases) {
    app.tiles = {TileImage{9, 0x4C010, 0, 0, c.segments}};
    auto image = app.tile_image(9);
    ASSERT_TRUE(image) << image.error().display();
    ASSERT_EQ(image->size(), c.size);
    std::vector<std::uint8_t> expected(c.size, 0);
    std::copy_n(app.blobs[a].bytes.begin() + 0x10, 0x80, expected.begin() + c.offset);
    std::copy_n(app.blobs[b].bytes.begin(), 0x40, expected.begin() + c.offset + 0x3FF0);
    EXPECT_EQ(*image, expected);
  }

  // Zero-size segments still set the span: 0x4C010 to 0x4C020 gives 0x10 zero bytes.
  app.tiles = {TileImage{9, 0, 0, 0, {Segment{0x4C020, 0, e, 0, 0, 1}, Segment{0x4C010, 0, e, 0, 0, 1}}}};
  EXPECT_EQ(app.tile_image(9).value(), std::vector<std::uint8_t>(0x10, 0));
  // A single zero-size segment spans nothing, so the image is empty, yet unlike a tile with no
  // segments this is no error.
  app.tiles[0].segments.pop_back();
  EXPECT_TRUE(app.tile_image(9).value().empty());
}

TEST(TileImage, ErrorsAndTraceEvent) {
  Application app = sample_application();
  EXPECT_EQ(*app.tile_image(4).error().invalid_text(), "unknown tile 4");
  app.tiles[1].segments.clear();
  EXPECT_EQ(*app.tile_image(5).error().invalid_text(), "tile has no loadable segments");
  // A segment reaching past its blob is refused rather than copied.
  app.tiles[0].segments[1].blob_offset = 0x101;
  EXPECT_EQ(*app.tile_image(3).error().invalid_text(), "invalid segment on tile 3");

  ryn_support::log::Capture capture;
  Application good = sample_application();
  ASSERT_TRUE(good.tile_image(3));
  auto events = capture.with_message("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, ryn_support::log::Level::Trace);
  EXPECT_EQ(*events[0].field("physical_tile"), ryn_support::log::Value(3u));
  EXPECT_EQ(*events[0].field("load_base"), ryn_support::log::Value("0x4c000"));
  // Tile 3's empty segment at 0x4C000 sets the base, and its zeros segment ends at 0x59000, so the
  // image is 0x59000 - 0x4C000 = 0xD000 bytes.
  EXPECT_EQ(*events[0].field("image_bytes"), ryn_support::log::Value(std::uint64_t{0xD000}));
}

}  // namespace
}  // namespace ryn_package
