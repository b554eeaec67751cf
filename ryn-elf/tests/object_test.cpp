// The ELF reader on built objects of both classes and byte orders, extended numbering,
// and malformed objects.
#include "ryn_elf/object.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <string>

#include "elf_builder.hpp"

#ifdef RYN_ELF_HAVE_LIBELF
#include <gelf.h>
#include <libelf.h>
#endif

namespace ryn_elf {
namespace {

using testing::BReloc;
using testing::BSection;
using testing::BSegment;
using testing::BSymbol;
using testing::ElfBuilder;

// Deterministic test bytes: seed + 7i + i/32, truncated to 8 bits. Byte i + 256 equals byte i plus
// 8, so long buffers never repeat; for example, pattern(3, 1) is {1, 8, 15}.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 5));
  return v;
}

std::string str(const std::optional<std::string_view>& name) { return name ? std::string(*name) : "<none>"; }

// One object that uses every feature the reader supports.
struct Sample {
  std::vector<std::uint8_t> bytes;
  std::uint32_t text, rodata, bss, packed_alloc, packed_debug;
};

// Sections are numbered in creation order: text 1, rodata 2, bss 3, packed_alloc 4, packed_debug
// 5, which the error messages below rely on. Symbols follow the null symbol 0 the same way: 1
// start.c, 2 $t, 3 start, 4 table, 5 limit, 6 kernel.
Sample sample(ElfClass cls, ByteOrder order) {
  ElfBuilder b(cls, order);
  Sample s;
  s.text = b.code(".text.start", pattern(24, 1), 8);
  s.rodata = b.section({".rodata", SHT_PROGBITS, SHF_ALLOC, pattern(10, 2), 0, 4});
  s.bss = b.bss(".bss", 64, 16);
  s.packed_alloc = b.section({".data.packed", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, pattern(3000, 3), 0,
                              32, 0, 0, 0, Compression::Zlib});
  s.packed_debug = b.section({".debug_info", SHT_PROGBITS, 0, pattern(5000, 4), 0, 1, 0, 0, 0, Compression::Zstd});
  b.symbol({"start.c", 0, STB_LOCAL, STT_FILE, 0, SHN_ABS});
  b.local("$t", s.text, 0, STT_NOTYPE);
  b.global("start", s.text, 4);
  b.global("table", s.rodata, 2, STT_OBJECT);
  b.symbol({"limit", 0x12345678, STB_GLOBAL, STT_NOTYPE, 0, SHN_ABS});
  b.undefined("kernel");
  // Text gets one RELA and one REL section. The RELA record against symbol 6 (kernel) carries
  // addend -4, and the REL record against symbol 4 (table) follows in a separate section.
  b.relocations(s.text, {{0, 4, 3, 0}, {8, 3, 6, -4}}, true);
  b.relocations(s.text, {{12, 9, 4, 0}}, false);
  // This record uses the null symbol 0 with addend 0x10.
  b.relocations(s.rodata, {{4, 4, 0, 0x10}}, true);
  // A load segment at 0x4C000 with 0x100 bytes in memory but only 40 bytes in the file.
  b.segment({PT_LOAD, 0x4C000, 0x100, pattern(40, 9)});
  s.bytes = b.build();
  return s;
}

// The round trip of `sample`, one structure at a time.

void expect_header(const Object& o, ElfClass cls, ByteOrder order) {
  EXPECT_EQ(o.header().elf_class, cls);
  EXPECT_EQ(o.header().byte_order, order);
  EXPECT_EQ(o.header().machine, 248);
  EXPECT_EQ(o.header().type, ET_REL);
}

// Plain sections report their contents exactly as stored, so the stored size and alignment equal
// the reported ones. A NOBITS section keeps its size of 64 but has no contents.
void expect_plain_sections(const Object& o, const Sample& s) {
  auto text = *o.section(s.text);
  EXPECT_EQ(str(text->name), ".text.start");
  EXPECT_EQ(text->flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(text->alignment, 8u);
  EXPECT_EQ(std::vector(text->contents.begin(), text->contents.end()), pattern(24, 1));

  auto bss = *o.section(s.bss);
  EXPECT_EQ(bss->type, SHT_NOBITS);
  EXPECT_EQ(bss->size, 64u);
  EXPECT_TRUE(bss->contents.empty());

  EXPECT_EQ(text->stored_size, 24u);
  EXPECT_EQ(text->stored_alignment, 8u);
}

// Compressed sections report the size and alignment of their compression header; the
// stored ones are those of the header and stream in the file.
void expect_compressed_sections(const Object& o, const Sample& s, ElfClass cls) {
  // Each row holds the section, the method, the uncompressed size, the header alignment and the
  // pattern seed. The stored alignment follows the class (8 in ELF64, 4 in ELF32), and the stored
  // stream must be smaller than the data and lie inside the file.
  for (auto [index, compression, size, align, seed] :
       {std::tuple{s.packed_alloc, Compression::Zlib, 3000u, 32u, 3}, {s.packed_debug, Compression::Zstd, 5000u, 1u, 4}}) {
    auto packed = *o.section(index);
    EXPECT_EQ(packed->compression, compression);
    EXPECT_EQ(packed->size, size);
    EXPECT_EQ(packed->alignment, align);
    EXPECT_EQ(packed->stored_alignment, cls == ElfClass::Elf64 ? 8u : 4u);
    EXPECT_LT(packed->stored_size, size);
    EXPECT_LE(packed->file_offset + packed->stored_size, s.bytes.size());
    EXPECT_EQ(std::vector(packed->contents.begin(), packed->contents.end()),
              pattern(size, static_cast<std::uint8_t>(seed)));
  }
}

// Seven symbols, counting the null entry 0. The STT_FILE symbol and the undefined kernel (shndx 0)
// have no section, while start resolves to the text section with value 4.
void expect_symbols(const Object& o, const Sample& s) {
  auto symbols = o.symbols();
  ASSERT_EQ(symbols.size(), 7u);
  EXPECT_EQ(str(symbols[1].name), "start.c");
  EXPECT_EQ(symbols[1].type, STT_FILE);
  EXPECT_EQ(symbols[1].shndx, SHN_ABS);
  EXPECT_FALSE(symbols[1].section);
  EXPECT_EQ(str(symbols[3].name), "start");
  EXPECT_EQ(symbols[3].value, 4u);
  EXPECT_EQ(symbols[3].binding, STB_GLOBAL);
  EXPECT_EQ(symbols[3].section, s.text);
  EXPECT_EQ(symbols[5].value, 0x12345678u);
  EXPECT_EQ(symbols[6].shndx, 0);
  EXPECT_FALSE(symbols[6].section);
}

// RELA and REL records of one section, in section-table order; REL addends are 0.
void expect_relocations(const Object& o, const Sample& s) {
  // Records are offset, type, symbol, addend and whether they came from a RELA section. An unknown
  // section index such as 9999 gives an empty list rather than an error.
  std::vector<Relocation> expected{{0, 4, 3, 0, true}, {8, 3, 6, -4, true}, {12, 9, 4, 0, false}};
  auto text_relocations = o.relocations(s.text);
  EXPECT_EQ(std::vector(text_relocations.begin(), text_relocations.end()), expected);
  EXPECT_EQ(o.relocations(s.rodata).size(), 1u);
  EXPECT_EQ(o.relocations(s.rodata)[0].addend, 0x10);
  EXPECT_TRUE(o.relocations(s.bss).empty());
  EXPECT_TRUE(o.relocations(9999).empty());
}

void expect_segment(const Object& o) {
  ASSERT_EQ(o.program_headers().size(), 1u);
  const auto& segment = o.program_headers()[0];
  EXPECT_EQ(segment.type, PT_LOAD);
  EXPECT_EQ(segment.virtual_address, 0x4C000u);
  EXPECT_EQ(segment.memory_size, 0x100u);
  // segment_bytes yields only the 40 file bytes, not the 0x100 bytes of memory size.
  auto bytes = o.segment_bytes(segment);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector(bytes->begin(), bytes->end()), pattern(40, 9));
}

#ifdef RYN_ELF_HAVE_LIBELF
// An independent reader agrees on the section and symbol tables.
void expect_libelf_agrees(const Object& o, std::vector<std::uint8_t>& bytes) {
  elf_version(EV_CURRENT);
  // elf_memory takes a mutable buffer, which is why the vector is passed by non-const reference.
  Elf* e = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  ASSERT_NE(e, nullptr);
  std::size_t shstrndx = 0, shnum = 0;
  ASSERT_EQ(elf_getshdrstrndx(e, &shstrndx), 0);
  ASSERT_EQ(elf_getshdrnum(e, &shnum), 0);
  // libelf counts the null section 0 too, so the totals must match the full table.
  ASSERT_EQ(shnum, o.sections().size());
  // elf_nextscn from nullptr starts at section 1, which skips the null section.
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn != nullptr; scn = elf_nextscn(e, scn)) {
    GElf_Shdr shdr;
    ASSERT_NE(gelf_getshdr(scn, &shdr), nullptr);
    const Section& mine = o.sections()[elf_ndxscn(scn)];
    EXPECT_EQ(str(mine.name), elf_strptr(e, shstrndx, shdr.sh_name));
    EXPECT_EQ(mine.type, shdr.sh_type);
    // For compressed sections, libelf's sh_size is the stored size while size here is the
    // uncompressed one, so the two are not compared.
    if ((shdr.sh_flags & SHF_COMPRESSED) == 0) {
      EXPECT_EQ(mine.size, shdr.sh_size);
    }
    if (shdr.sh_type == SHT_SYMTAB) {
      Elf_Data* data = elf_getdata(scn, nullptr);
      // The symbol count is the table size divided by the entry size; it must equal the reader's
      // count, including the null symbol.
      std::size_t count = shdr.sh_size / shdr.sh_entsize;
      ASSERT_EQ(count, o.symbols().size());
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        gelf_getsym(data, static_cast<int>(i), &sym);
        EXPECT_EQ(str(o.symbols()[i].name), elf_strptr(e, shdr.sh_link, sym.st_name));
        EXPECT_EQ(o.symbols()[i].value, sym.st_value);
        EXPECT_EQ(o.symbols()[i].shndx, sym.st_shndx);
      }
    }
  }
  elf_end(e);
}
#endif

// Parameterized over class and byte order; the four instantiations below cover each combination.
class ReaderRoundTrip : public ::testing::TestWithParam<std::pair<ElfClass, ByteOrder>> {};

TEST_P(ReaderRoundTrip, ReadsEveryStructure) {
  auto [cls, order] = GetParam();
  Sample s = sample(cls, order);
  auto parsed = Object::parse(s.bytes);
  ASSERT_TRUE(parsed) << parsed.error().display();
  const Object& o = *parsed;
  expect_header(o, cls, order);
  expect_plain_sections(o, s);
  expect_compressed_sections(o, s, cls);
  // A failed assertion in a stage ends the test, as it would inline.
  ASSERT_NO_FATAL_FAILURE(expect_symbols(o, s));
  expect_relocations(o, s);
  ASSERT_NO_FATAL_FAILURE(expect_segment(o));
#ifdef RYN_ELF_HAVE_LIBELF
  expect_libelf_agrees(o, s.bytes);
#endif
}

INSTANTIATE_TEST_SUITE_P(ClassesAndByteOrders, ReaderRoundTrip,
                         ::testing::Values(std::pair{ElfClass::Elf32, ByteOrder::Little},
                                           std::pair{ElfClass::Elf32, ByteOrder::Big},
                                           std::pair{ElfClass::Elf64, ByteOrder::Little},
                                           std::pair{ElfClass::Elf64, ByteOrder::Big}));

TEST(Reader, ExtendedSectionNumberingAndSymbolIndexes) {
  // More sections than the 16-bit header fields hold: the count and the name table
  // index live in section 0, and symbols in high sections go through the index table.
  ElfBuilder b(ElfClass::Elf32, ByteOrder::Little);
  b.extended_numbering();
  std::uint32_t last = 0;
  for (int i = 0; i < 0xFF10; ++i) last = b.code(".t", {0, 0, 0, 0});
  // 0xFF10 sections pass SHN_LORESERVE (0xFF00). So high's index no longer fits the 16-bit symbol
  // field and reads as SHN_XINDEX, with the real section resolved through the index table. low, on
  // section 3, keeps a direct index.
  b.global("high", last, 0);
  b.global("low", 3, 0);
  auto o = Object::parse(b.build());
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_GT(o->sections().size(), 0xFF10u);
  // The name table is added after all the .t sections, so reading its name shows that the name
  // table index was taken from section 0.
  EXPECT_EQ(str(o->sections().back().name), ".shstrtab");
  EXPECT_EQ(o->symbols()[1].shndx, SHN_XINDEX);
  EXPECT_EQ(o->symbols()[1].section, last);
  EXPECT_EQ(o->symbols()[2].section, 3u);
}

TEST(Reader, LookupsOutsideTheTablesAreErrors) {
  auto o = Object::parse(sample(ElfClass::Elf32, ByteOrder::Little).bytes);
  ASSERT_TRUE(o);
  // sections().size() is one past the last valid index.
  auto section = o->section(static_cast<std::uint32_t>(o->sections().size()));
  ASSERT_FALSE(section);
  EXPECT_EQ(section.error().kind, ObjectError::Kind::NoSuchSection);
  // The sample has seven symbols, 0 to 6, so index 7 is one past the end.
  auto symbol = o->symbol(7);
  ASSERT_FALSE(symbol);
  EXPECT_EQ(symbol.error().kind, ObjectError::Kind::NoSuchSymbol);
  EXPECT_EQ(symbol.error().debug(), "NoSuchSymbol(\"no symbol with index 7\")");
  // Growing the file size to the whole file's length makes the segment's range no longer fit
  // inside the file, so segment_bytes yields nothing.
  ProgramHeader outside = o->program_headers()[0];
  outside.file_size = o->bytes().size();
  EXPECT_FALSE(o->segment_bytes(outside));
}

// Patches of a valid little-endian ELF32 object, each of which makes it malformed.
struct Layout {
  std::vector<std::uint8_t>& bytes;
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
  }
  void put32(std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  void put16(std::size_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
  // e_shoff sits at byte 32 of the ELF32 header, and each section header is 40 bytes.
  std::size_t shdr(std::uint32_t index) const { return u32(32) + index * 40u; }
  // e_shnum at byte 48 bounds the scan. Returns the first section with that sh_type, or 0 if there
  // is none.
  std::uint32_t index_of(std::uint32_t type) const {
    std::uint16_t count;
    std::memcpy(&count, &bytes[48], 2);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (u32(shdr(i) + 4) == type) return i;
    }
    return 0;
  }
  // Field offsets in an ELF32 section header.
  static constexpr std::size_t kType = 4, kOffset = 16, kSize = 20, kLink = 24, kInfo = 28, kEntsize = 36;
};

// The message is matched as a substring of the error, so a case may give only a fragment of it.
struct MalformedCase {
  const char* what;
  std::function<void(Layout&)> patch;
  ObjectError::Kind kind;
  const char* message;
};

TEST(Reader, RejectsMalformedObjects) {
  Sample s = sample(ElfClass::Elf32, ByteOrder::Little);
  using K = ObjectError::Kind;
  // Header offsets used below: e_phoff 28, e_shoff 32, e_phentsize 42, e_shentsize 46, e_shnum 48,
  // e_shstrndx 50, and sh_flags at +8 in a section header. The ELF32 compression header at a
  // section's offset holds its type at +0 and its size at +4, and takes 12 bytes.
  const std::vector<MalformedCase> cases = {
      {"truncated ident", [](Layout& l) { l.bytes.resize(10); }, K::Malformed, "not an ELF file"},
      {"bad magic", [](Layout& l) { l.bytes[1] = 'X'; }, K::Malformed, "not an ELF file"},
      {"class 3", [](Layout& l) { l.bytes[4] = 3; }, K::Unsupported, "unknown ELF class 3"},
      {"data 0", [](Layout& l) { l.bytes[5] = 0; }, K::Unsupported, "unknown ELF data encoding 0"},
      {"truncated header", [](Layout& l) { l.bytes.resize(40); }, K::Malformed, "ELF header lies outside the file"},
      {"section table outside", [](Layout& l) { l.put32(32, 0xFFFFFF00u); }, K::Malformed,
       "section header table lies outside the file"},
      {"section count too large", [](Layout& l) { l.put16(48, 0xFFF0); }, K::Malformed,
       "section header table lies outside the file"},
      {"short section headers", [](Layout& l) { l.put16(46, 20); }, K::Malformed,
       "section header size 20 is less than 40"},
      {"contents outside", [&](Layout& l) { l.put32(l.shdr(s.text) + Layout::kSize, 0x7FFFFFFF); }, K::Malformed,
       "section 1 contents lie outside the file"},
      {"offset plus size wraps", [&](Layout& l) {
         // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so the bounds check must catch the wrap.
         l.put32(l.shdr(s.text) + Layout::kOffset, 0xFFFFFFF0u);
         l.put32(l.shdr(s.text) + Layout::kSize, 0x20);
       }, K::Malformed, "section 1 contents lie outside the file"},
      {"name table index", [](Layout& l) { l.put16(50, 200); }, K::Malformed,
       "section name table index 200 names no section"},
      {"symbol entry size", [](Layout& l) { l.put32(l.shdr(l.index_of(SHT_SYMTAB)) + Layout::kEntsize, 12); },
       K::Malformed, "entry size 12, less than 16"},
      {"symbol table size", [](Layout& l) {
         // Trimming 3 bytes leaves a size that 16-byte entries do not divide evenly.
         auto at = l.shdr(l.index_of(SHT_SYMTAB)) + Layout::kSize;
         l.put32(at, l.u32(at) - 3);
       }, K::Malformed, "is not a multiple of its entry size"},
      {"string table link", [](Layout& l) { l.put32(l.shdr(l.index_of(SHT_SYMTAB)) + Layout::kLink, 500); },
       K::Malformed, "symbol table links to string table 500, which does not exist"},
      {"relocation target", [](Layout& l) { l.put32(l.shdr(l.index_of(SHT_RELA)) + Layout::kInfo, 77); },
       K::Malformed, "applies to section 77, which does not exist"},
      {"relocation symbols", [&](Layout& l) { l.put32(l.shdr(l.index_of(SHT_RELA)) + Layout::kLink, s.text); },
       K::Malformed, "links to section 1, which is not the symbol table"},
      {"compression type", [&](Layout& l) { l.put32(l.u32(l.shdr(s.packed_alloc) + Layout::kOffset), 7); },
       K::Unsupported, "section 4 uses unknown compression type 7"},
      {"zlib size larger", [&](Layout& l) { l.put32(l.u32(l.shdr(s.packed_alloc) + Layout::kOffset) + 4, 3001); },
       K::Decompression, "section 4: zlib data has 3000 bytes, not the announced 3001"},
      {"zlib size smaller", [&](Layout& l) { l.put32(l.u32(l.shdr(s.packed_alloc) + Layout::kOffset) + 4, 2999); },
       K::Decompression, "section 4: zlib data exceeds the announced size 2999"},
      {"zlib corrupt", [&](Layout& l) { l.bytes[l.u32(l.shdr(s.packed_alloc) + Layout::kOffset) + 12] ^= 0xFF; },
       K::Decompression, "section 4: zlib data is corrupt"},
      {"zlib truncated", [&](Layout& l) {
         // Dropping 20 bytes from the stored size cuts the zlib stream short of its end.
         auto at = l.shdr(s.packed_alloc) + Layout::kSize;
         l.put32(at, l.u32(at) - 20);
       }, K::Decompression, "section 4: zlib stream ends early"},
      {"zstd size larger", [&](Layout& l) { l.put32(l.u32(l.shdr(s.packed_debug) + Layout::kOffset) + 4, 5001); },
       K::Decompression, "section 5: zstd data has 5000 bytes, not the announced 5001"},
      {"zstd size smaller", [&](Layout& l) { l.put32(l.u32(l.shdr(s.packed_debug) + Layout::kOffset) + 4, 4999); },
       K::Decompression, "section 5: zstd data exceeds the announced size 4999"},
      {"zstd truncated", [&](Layout& l) {
         // Dropping 5 bytes cuts the zstd frame short; only the message prefix is checked.
         auto at = l.shdr(s.packed_debug) + Layout::kSize;
         l.put32(at, l.u32(at) - 5);
       }, K::Decompression, "section 5: zstd"},
      {"compression header cut", [&](Layout& l) { l.put32(l.shdr(s.packed_debug) + Layout::kSize, 8); },
       K::Malformed, "section 5 is too small for its compression header"},
      {"compressed nobits", [&](Layout& l) { l.put32(l.shdr(s.bss) + 8, SHF_ALLOC | SHF_COMPRESSED); },
       K::Malformed, "section 3 has no file contents but is compressed"},
      {"program headers outside", [](Layout& l) { l.put32(28, 0xFFFFFFF0u); }, K::Malformed,
       "program header table lies outside the file"},
      {"short program headers", [](Layout& l) { l.put16(42, 16); }, K::Malformed,
       "program header size 16 is less than 32"},
  };
  // Each case patches its own copy of the valid sample, so patches never pile up.
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = s.bytes;
    Layout layout{bytes};
    c.patch(layout);
    auto parsed = Object::parse(bytes);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.what << ": " << parsed.error().display();
    EXPECT_NE(parsed.error().message.find(c.message), std::string::npos) << c.what << ": " << parsed.error().display();
  }
}

// A symbol with SHN_XINDEX cannot be resolved when the object has no extended index table, so
// parsing fails.
TEST(Reader, ExtendedIndexWithoutTableIsMalformed) {
  ElfBuilder b;
  std::uint32_t text = b.code(".text", {0, 0, 0, 0});
  b.symbol({"f", 0, STB_GLOBAL, STT_FUNC, text, SHN_XINDEX});
  auto parsed = Object::parse(b.build());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "symbol 1 uses an extended section index but there is no index table");
}

TEST(Reader, UnreadableNamesAreAbsentNotErrors) {
  ElfBuilder b;
  b.code(".text", {0, 0, 0, 0});
  b.global("f", 1);
  auto bytes = b.build();
  Layout l{bytes};
  // The symbol's name offset points past its string table.
  auto symtab = l.u32(l.shdr(l.index_of(SHT_SYMTAB)) + Layout::kOffset);
  l.put32(symtab + 16, 0x10000);
  // The text section's name offset, likewise.
  l.put32(l.shdr(1), 0x10000);
  auto o = Object::parse(bytes);
  ASSERT_TRUE(o) << o.error().display();
  // Names that cannot be read are absent, parsing still succeeds, and other names in the same
  // table are unaffected.
  EXPECT_FALSE(o->symbols()[1].name);
  EXPECT_FALSE(o->sections()[1].name);
  EXPECT_EQ(str(o->sections()[2].name), ".symtab");
}

// The copy is taken before the original is replaced by an error. Section 4's decompressed 3000
// bytes stay readable through the copy, so copies share the parsed data instead of depending on
// the original.
TEST(Reader, CopiesShareOneParse) {
  auto bytes = sample(ElfClass::Elf64, ByteOrder::Big).bytes;
  std::span<const std::uint8_t> contents;
  {
    auto first = Object::parse(bytes);
    ASSERT_TRUE(first);
    Object copy = *first;
    // Replacing the original with an error destroys its Object while the copy lives on.
    first = std::unexpected(ObjectError{});
    contents = (*copy.section(4))->contents;
    EXPECT_EQ(contents.size(), 3000u);
    EXPECT_EQ(contents[5], pattern(3000, 3)[5]);
  }
}

}  // namespace
}  // namespace ryn_elf
