// The linker on built objects: placement in regions, reachability, symbol resolution,
// every link error, and its log events.
#include "ryn_elf/link.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "elf_builder.hpp"
#include "ryn_support/log.hpp"

namespace ryn_elf {
namespace {

using testing::BSection;
using testing::BSymbol;
using testing::ElfBuilder;
using Bytes = std::vector<std::uint8_t>;
using Regions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Each test fills a section with its own byte value, so the placed bytes show which section they
// came from.
Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// The entry is always "start", and it is also a reachability root. The retained list adds further
// roots for sections that no relocation reaches, and externals start empty.
LinkOptions options(std::uint32_t base, Regions regions = {}, std::vector<std::string> retained = {}) {
  return LinkOptions{base, std::move(regions), "start", std::move(retained), {}};
}

// Links a single built object and returns either the image or an ElfError.
std::expected<LinkedImage, ElfError> link_one(const ElfBuilder& b, const LinkOptions& o) {
  std::vector<Bytes> objects{b.build()};
  return link(objects, o);
}

// The 0x40 bytes of text land at the base 0x4C010. The data needs 16-byte alignment, and 0x4C010 +
// 0x40 = 0x4C050 is already a multiple of 16, so no gap appears and the image is 0x44 bytes in one
// segment. The type-4 relocation writes table's address in little-endian order: 0x4C050 becomes 50
// C0 04 00.
TEST(Link, PlacesTextAndAlignedDataAtTheImageBase) {
  ElfBuilder b;
  auto text = b.code(".text.start", fill(0x40, 0x11), 8);
  auto data = b.data(".data", {1, 2, 3, 4}, 16);
  b.global("start", text);
  auto table = b.global("table", data, 0, STT_OBJECT);
  b.relocations(text, {{0, 4, table, 0}});
  auto image = link_one(b, options(0x4C010));
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->base, 0x4C010u);
  EXPECT_EQ(image->entry, 0x4C010u);
  EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t>{{"start", 0x4C010}, {"table", 0x4C050}}));
  ASSERT_EQ(image->bytes.size(), 0x44u);
  EXPECT_EQ(Bytes(image->bytes.begin(), image->bytes.begin() + 4), (Bytes{0x50, 0xC0, 0x04, 0x00}));
  EXPECT_EQ(Bytes(image->bytes.begin() + 0x40, image->bytes.end()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C010, 0, 0x44}}));
}

// The first region spans 0x100 bytes. The 0xC0 bytes of start fit there, but adding 0x80 more
// would end at 0x60140, so .text.more goes to 0x70000. Both orders of the region list give the
// same result. The base is the lowest region's start, not the 0x12345 passed in, and the image
// stays 0xC0 + 0x80 = 0x140 bytes because the move adds no padding.
TEST(Link, MovesASectionThatDoesNotFitToTheNextRegion) {
  ElfBuilder b;
  auto first = b.code(".text.start", fill(0xC0, 1), 1);
  auto second = b.code(".text.more", fill(0x80, 2), 1);
  b.global("start", first);
  b.global("more", second);
  for (Regions regions : {Regions{{0x60000, 0x60100}, {0x70000, 0x80000}},
                          Regions{{0x70000, 0x80000}, {0x60000, 0x60100}}}) {
    // "more" is retained by name because no relocation reaches it.
    auto image = link_one(b, options(0x12345, regions, {"more"}));
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->base, 0x60000u);
    EXPECT_EQ(image->bytes.size(), 0x140u);
    EXPECT_EQ(image->symbols.at("more"), 0x70000u);
    // Each segment holds an address, an offset into bytes and a length; the second segment begins
    // at offset 0xC0, right after the first.
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x60000, 0, 0xC0}, {0x70000, 0xC0, 0x80}}));
  }
}

// Section c would start at 0x1006 and is aligned to 0x1008, which leaves two zero bytes inside the
// first segment. Section d would then sit at 0x1010 and end at 0x1020, past 0x1018, so it moves to
// the second region, where 0x2004 aligns up to 0x2010. The 0xC bytes from 0x2004 to 0x2010 are not
// in the image.
TEST(Link, AlignmentGapsStayInsideOneSegmentAndRegionMovesAddNoGap) {
  ElfBuilder b;
  auto a = b.code(".text.start", fill(6, 1), 1);
  auto c = b.code(".text.c", fill(8, 2), 8);     // gap of 2 inside the first region
  auto d = b.code(".text.d", fill(0x10, 3), 16);  // moves to the second region
  b.global("start", a);
  b.global("c", c);
  b.global("d", d);
  auto image = link_one(b, options(0, {{0x1000, 0x1018}, {0x2004, 0x3000}}, {"c", "d"}));
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->symbols.at("c"), 0x1008u);
  EXPECT_EQ(image->symbols.at("d"), 0x2010u);
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 0x10}, {0x2010, 0x10, 0x10}}));
  EXPECT_EQ(image->bytes, (Bytes{1, 1, 1, 1, 1, 1, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3,
                                 3, 3, 3, 3, 3, 3, 3, 3}));
}

// Reachability starts at start: its relocations reach helper and zeros, and helper's relocation
// reaches packed. Nothing refers to unused, and .comment is not allocated, so neither is placed.
// The placed sections are start at 0x1000 (8 bytes), helper at 0x1008 (4), zeros at 0x100C (12),
// then packed aligned to 8 at 0x1018 with 40 bytes. That ends at 0x1040, so the image is 0x40
// bytes.
TEST(Link, KeepsOnlyReachableSectionsAndTheirSymbols) {
  ElfBuilder b;
  auto text = b.code(".text.start", fill(8, 1));
  auto helper = b.code(".text.helper", fill(4, 2));
  auto unused = b.code(".text.unused", fill(4, 3));
  auto zeros = b.bss(".bss", 12, 4);
  auto packed = b.section({".data.packed", SHT_PROGBITS, SHF_ALLOC, fill(40, 7), 0, 8, 0, 0, 0,
                           Compression::Zstd});
  b.section({".comment", SHT_PROGBITS, 0, fill(5, 9)});
  b.global("start", text);
  auto h = b.local("helper", helper);
  b.global("unused", unused);
  // This local untyped symbol on a placed section stays out of the result table, unlike the locals
  // helper and packed.
  b.local("$d", text, 4, STT_NOTYPE);
  auto z = b.global("zeros", zeros, 0, STT_OBJECT);
  auto p = b.local("packed", packed, 0, STT_OBJECT);
  // These are REL records. The text bytes are all 0x01, yet the results read 0x1008 and 0x100C, so
  // no implicit addend is taken from the section contents.
  b.relocations(text, {{0, 4, h, 0}, {4, 4, z, 0}}, false);
  // packed + 4 = 0x1018 + 4 = 0x101C, written into helper's first four bytes.
  b.relocations(helper, {{0, 4, p, 4}});
  auto image = link_one(b, options(0x1000));
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t>{
                                {"helper", 0x1008}, {"packed", 0x1018}, {"start", 0x1000}, {"zeros", 0x100C}}));
  ASSERT_EQ(image->bytes.size(), 0x40u);
  EXPECT_EQ(Bytes(image->bytes.begin(), image->bytes.begin() + 8), (Bytes{0x08, 0x10, 0, 0, 0x0C, 0x10, 0, 0}));
  EXPECT_EQ(Bytes(image->bytes.begin() + 0x8, image->bytes.begin() + 0xC), (Bytes{0x1C, 0x10, 0, 0}));
  // The .bss section is present in the image as 12 zero bytes.
  EXPECT_EQ(Bytes(image->bytes.begin() + 0xC, image->bytes.begin() + 0x18), fill(12, 0));
  // The zstd-compressed section appears in its 40 decompressed bytes.
  EXPECT_EQ(Bytes(image->bytes.begin() + 0x18, image->bytes.end()), fill(40, 7));
}

// The runtime text occupies 0x100 to 0x108, and kernel's text from the second object follows at
// 0x108. So the first relocation writes 08 01 00 00, and the one to own (0x100 + 4) writes 04 01
// 00 00.
TEST(Link, ResolvesAcrossObjectsAndExternalsOnlyReplaceUndefinedReferences) {
  ElfBuilder runtime;
  auto rt = runtime.code(".text.start", fill(8, 0));
  runtime.global("start", rt);
  auto k = runtime.undefined("kernel");
  auto own = runtime.global("own", rt, 4);
  runtime.relocations(rt, {{0, 4, k, 0}, {4, 4, own, 0}});
  ElfBuilder kernel;
  auto kt = kernel.code(".text.kernel", fill(4, 0));
  kernel.global("kernel", kt);
  std::vector<Bytes> objects{runtime.build(), kernel.build()};

  auto image = link(objects, options(0x100));
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->symbols.at("kernel"), 0x108u);
  EXPECT_EQ(Bytes(image->bytes.begin(), image->bytes.begin() + 8), (Bytes{0x08, 1, 0, 0, 0x04, 1, 0, 0}));

  // kernel is undefined in runtime, so the external 0x9000 reaches the code. own is defined, so
  // its reference in the code keeps 0x104. extra names nothing in the objects but still enters the
  // symbol table.
  LinkOptions with_externals = options(0x100);
  with_externals.externals = {{"kernel", 0x9000}, {"own", 0x9100}, {"extra", 7}};
  auto external = link(objects, with_externals);
  ASSERT_TRUE(external) << external.error().display();
  EXPECT_EQ(external->symbols.at("kernel"), 0x9000u);
  EXPECT_EQ(external->symbols.at("extra"), 7u);
  // The defined symbol keeps its own address in the code even though the table says otherwise.
  EXPECT_EQ(Bytes(external->bytes.begin(), external->bytes.begin() + 8), (Bytes{0, 0x90, 0, 0, 0x04, 1, 0, 0}));

  // Parsing once and linking many times gives the same image.
  std::vector<Object> parsed{*Object::parse(objects[0]), *Object::parse(objects[1])};
  EXPECT_EQ(link_parsed(parsed, with_externals), external);
}

TEST(Link, AbsoluteSymbolsEnterTheTableUnlessLocal) {
  ElfBuilder b;
  auto text = b.code(".text.start", fill(4, 0));
  b.global("start", text);
  auto limit = b.symbol({"limit", 0xABCD0, STB_GLOBAL, STT_NOTYPE, 0, SHN_ABS});
  b.symbol({"hidden", 5, STB_LOCAL, STT_NOTYPE, 0, SHN_ABS});
  b.symbol({"file.s", 0, STB_GLOBAL, STT_FILE, 0, SHN_ABS});
  b.relocations(text, {{0, 4, limit, 0x30}});
  auto image = link_one(b, options(0));
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t>{{"limit", 0xABCD0}, {"start", 0}}));
  EXPECT_EQ(image->bytes, (Bytes{0x00, 0xBD, 0x0A, 0x00}));
}

// One failing link. what labels the case in failure output; build adds sections and symbols after
// the shared start section; error is the expected message, compared as ElfError::link.
struct ErrorCase {
  const char* what;
  std::function<void(ElfBuilder&)> build;
  LinkOptions options;
  std::string error;
  // ELF64 is needed by the cases whose values exceed 32 bits.
  ElfClass cls = ElfClass::Elf32;
};

TEST(Link, ReportsEveryLinkError) {
  // Each case starts from an object with the entry "start" in a 16-byte text section.
  const std::vector<ErrorCase> cases = {
      {"invalid region", [](ElfBuilder&) {}, options(0, {{0x100, 0x100}}), "invalid executable region"},
      {"inverted region", [](ElfBuilder&) {}, options(0, {{0x200, 0x100}, {0x300, 0x400}}),
       "invalid executable region"},
      {"alignment 12", [](ElfBuilder& b) { b.section({".text.odd", SHT_PROGBITS, SHF_ALLOC, fill(4, 0), 0, 12}); b.global("odd", 2); },
       options(0, {}, {"odd"}), "non-power-of-two section alignment"},
      {"aligned address overflow", [](ElfBuilder& b) { b.code(".text.big", fill(4, 0), 0x100); b.global("big", 2); },
       options(0xFFFFFF00u, {}, {"big"}), "aligned address overflow"},
      {"section beyond 32 bits",
       [](ElfBuilder& b) {
         // 0x100000000 bytes is one past the 32-bit address space; only the ELF64 size field can
         // hold it.
         auto huge = b.bss(".bss.huge", 0x100000000);
         b.global("huge", huge, 0, STT_OBJECT);
       },
       options(0, {}, {"huge"}), "section size exceeds address space", ElfClass::Elf64},
      {"region too small", [](ElfBuilder&) {}, options(0, {{0x100, 0x108}}),
       "retained section .text.start cannot fit executable regions"},
      {"missing retained", [](ElfBuilder& b) { b.local("only_local", 1); }, options(0, {}, {"only_local"}),
       "missing retained symbol only_local"},
      {"missing entry root", [](ElfBuilder&) {}, LinkOptions{0, {}, "nothing", {}, {}},
       "missing retained symbol nothing"},
      {"duplicate global", [](ElfBuilder& b) { b.code(".text.x", fill(4, 0)); b.global("start", 2); }, options(0),
       "duplicate symbol start"},
      {"duplicate local in placed sections",
       [](ElfBuilder& b) {
         // x is placed because it is retained, so both locals named twin sit on placed sections
         // and collide. Compare LocalNamesOfUnplacedSectionsAreNotDuplicates, where one twin is
         // unplaced.
         auto x = b.code(".text.x", fill(4, 0));
         b.local("twin", 1);
         b.local("twin", x);
         b.global("x", x);
       },
       options(0, {}, {"x"}), "duplicate symbol twin"},
      {"undefined symbol", [](ElfBuilder& b) { auto u = b.undefined("nowhere"); b.relocations(1, {{0, 4, u, 0}}); },
       options(0), "undefined symbol nowhere"},
      {"no symbol", [](ElfBuilder& b) { b.relocations(1, {{0, 4, 0, 0}}); }, options(0),
       "unsupported relocation target Absolute"},
      {"common symbol",
       [](ElfBuilder& b) {
         // A common symbol has no section to place, so a relocation against it fails.
         auto c = b.symbol({"common", 4, STB_LOCAL, STT_OBJECT, 0, SHN_COMMON});
         b.relocations(1, {{0, 4, c, 0}});
       },
       options(0), "relocation symbol has no section"},
      {"discarded section",
       [](ElfBuilder& b) {
         // This section is allocated but has type 7 and is not placed, so the relocation through
         // its section symbol points at a discarded section.
         auto note = b.section({".note", 7, SHF_ALLOC, fill(4, 0)});
         auto s = b.local("note", note, 0, STT_SECTION);
         b.relocations(1, {{0, 4, s, 0}});
       },
       options(0), "symbol refers to discarded section"},
      {"negative value", [](ElfBuilder& b) { b.relocations(1, {{0, 4, 1, -1}}); }, options(0),
       "negative relocation value"},
      {"value overflow",
       [](ElfBuilder& b) {
         // The symbol value 0x7FFFFFFFFFFFFFFF plus addend 1 passes the largest signed 64-bit
         // value.
         auto big = b.symbol({"big", 0x7FFFFFFFFFFFFFFF, STB_LOCAL, STT_NOTYPE, 0, SHN_ABS});
         b.relocations(1, {{0, 5, big, 1}});
       },
       options(0), "relocation value overflow", ElfClass::Elf64},
      {"absolute value overflow",
       [](ElfBuilder& b) { b.symbol({"huge", 0x100000000, STB_GLOBAL, STT_NOTYPE, 0, SHN_ABS}); },
       options(0), "absolute symbol value overflow", ElfClass::Elf64},
      {"symbol address overflow", [](ElfBuilder& b) { b.global("far", 1, 0xFFFFFFFF); }, options(0x10),
       "symbol address overflow"},
      {"relocation type", [](ElfBuilder& b) { b.relocations(1, {{0, 11, 1, 0}}); }, options(0),
       "unknown Tessaron relocation 11"},
      {"relocation encoding", [](ElfBuilder& b) { b.relocations(1, {{0, 2, 1, 0x10000}}); }, options(0),
       "unrepresentable relocation type 2 value 0x10000"},
      {"relocation past its section into the next",
       [](ElfBuilder& b) {
         // Offset 16 is the end of the 16-byte .text.start. The bytes of .text.next follow
         // directly, but the 4-byte write must still stay within its own section.
         auto next = b.code(".text.next", fill(16, 0));
         b.global("next", next);
         b.relocations(1, {{16, 4, 1, 0}});
       },
       options(0, {}, {"next"}), "relocation outside section"},
      {"empty entry section",
       [](ElfBuilder& b) {
         // An entry symbol in a zero-length section is reported as a missing entry symbol.
         auto empty = b.code(".text.empty", {});
         b.global("empty_entry", empty);
       },
       LinkOptions{0, {}, "empty_entry", {}, {}}, "missing entry symbol empty_entry"},
  };
  // Each case gets a fresh builder of its own class in which .text.start is section 1 and start is
  // symbol 1. That is why the lambdas can pass those raw indexes.
  for (const auto& c : cases) {
    ElfBuilder b(c.cls);
    auto text = b.code(".text.start", fill(16, 0));
    b.global("start", text);
    c.build(b);
    auto image = link_one(b, c.options);
    ASSERT_FALSE(image) << c.what;
    EXPECT_EQ(image.error(), ElfError::link(c.error)) << c.what << ": " << image.error().display();
  }
}

// .text.other is unreachable, so its twin is never considered and the table keeps the placed one
// at address 0.
TEST(Link, LocalNamesOfUnplacedSectionsAreNotDuplicates) {
  ElfBuilder b;
  auto text = b.code(".text.start", fill(4, 0));
  auto other = b.code(".text.other", fill(4, 0));
  b.global("start", text);
  b.local("twin", text);
  b.local("twin", other);
  auto image = link_one(b, options(0));
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->symbols.at("twin"), 0u);
}

// Four bytes hold only the magic. A reader failure comes back as an Object-kind error carrying the
// reader's message.
TEST(Link, ReaderFailuresAreObjectErrors) {
  std::vector<Bytes> objects{Bytes{0x7F, 'E', 'L', 'F'}};
  auto image = link(objects, options(0));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, ElfError::Kind::Object);
  EXPECT_EQ(image.error().display(), "object error: not an ELF file");

  ElfBuilder b;
  auto text = b.code(".text.start", fill(4, 0));
  b.global("start", text);
  // Symbol 42 does not exist. The reader's NoSuchSymbol error passes through unchanged instead of
  // becoming a link error.
  b.relocations(text, {{0, 4, 42, 0}});
  auto bad_symbol = link_one(b, options(0));
  ASSERT_FALSE(bad_symbol);
  EXPECT_EQ(bad_symbol.error(), ElfError::object({ObjectError::Kind::NoSuchSymbol, "no symbol with index 42"}));
}

// align rounds up to a power of two: 0x4C011 rounded to 8 gives 0x4C018, and an aligned value
// stays unchanged. Zero is not a power of two, and UINT64_MAX - 2 rounded to 8 would pass 2^64.
// align_address also enforces a 32-bit limit, so 0xFFFFFFF9 rounded to 8, which is 0x100000000,
// fails.
TEST(Link, AlignHelpers) {
  EXPECT_EQ(align(0x4C011, 8), 0x4C018u);
  EXPECT_EQ(align(16, 16), 16u);
  EXPECT_EQ(align(5, 0), link_error("non-power-of-two section alignment"));
  EXPECT_EQ(align(UINT64_MAX - 2, 8), link_error("alignment overflow"));
  EXPECT_EQ(align_address(0xFFFFFFF9u, 8), link_error("aligned address overflow"));
  // placement returns the entry whose first two fields match its last two arguments; no match
  // means the section was not placed.
  std::vector<PlacedSection> placed{{0, 3, 0x100, 0, 4}, {1, 3, 0x200, 4, 4}};
  EXPECT_EQ(placement(placed, 1, 3)->address, 0x200u);
  EXPECT_EQ(placement(placed, 2, 3).error(), ElfError::link("symbol refers to discarded section"));
}

// Four events cover a link. The first holds the object count, the base in hex and the entry name.
// Then come the count of retained sections and the resolved symbols as JSON text. The last holds
// the byte count, the symbol count and the entry address.
TEST(Link, LogsTheLinkAndItsSymbols) {
  ElfBuilder b;
  auto text = b.code(".text.start", fill(4, 0));
  b.global("start", text);
  b.global("q\"uote", text, 2);
  ryn_support::log::Capture capture;
  auto image = link_one(b, options(0x4C010));
  ASSERT_TRUE(image);
  auto start = capture.with_message("linking tile image");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].field("objects")->to_text(), "1");
  EXPECT_EQ(start[0].field("base")->to_text(), "0x4c010");
  EXPECT_EQ(start[0].field("entry")->to_text(), "start");
  EXPECT_EQ(capture.with_message("retained reachable sections")[0].field("sections")->to_text(), "1");
  // Addresses in the JSON are decimal: 0x4C010 is 311312, and q"uote at +2 is 311314, with its
  // quote escaped.
  EXPECT_EQ(std::get<std::string>(capture.with_message("resolved linked symbols")[0].field("symbols")->data),
            R"({"q\"uote": 311314, "start": 311312})");
  auto done = capture.with_message("tile image linked");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("bytes")->to_text(), "4");
  EXPECT_EQ(done[0].field("symbols")->to_text(), "2");
  EXPECT_EQ(done[0].field("entry")->to_text(), "0x4c010");
}

}  // namespace
}  // namespace ryn_elf
