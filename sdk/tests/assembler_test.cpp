// The assembler and the ELF writer through objects read back, source errors, compiled
// kernel containers and object metadata.
#include "ryn_sdk/assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ryn_elf/object.hpp"
#include "ryn_elf/relocation.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_sdk/elf.hpp"
#include "ryn_sdk/kelc.hpp"
#include "ryn_sdk/native_traps.hpp"

namespace ryn_sdk {
namespace {

// The object of `text`, written and read back.
std::expected<ryn_elf::Object, std::string> assemble_and_read(std::string_view text, std::vector<Define> defines = {}) {
  // Assembles the source as "unit.kel", writes it, and parses it back. Each stage's error becomes
  // its display text, so a failing test shows which stage failed.
  auto file = assemble({text, "unit.kel", std::move(defines)});
  if (!file) return std::unexpected(file.error().display());
  auto bytes = elf::write(*file);
  if (!bytes) return std::unexpected(bytes.error().display());
  auto object = ryn_elf::Object::parse(std::move(*bytes));
  if (!object) return std::unexpected(object.error().display());
  return *object;
}

// Returns the first section whose name equals `name`, or nullptr. An unnamed section never
// matches.
const ryn_elf::Section* section(const ryn_elf::Object& f, std::string_view name) {
  for (const auto& s : f.sections()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Returns the first symbol with this name, or nullptr. Several locals can share a name, and only
// the first is found.
const ryn_elf::Symbol* symbol(const ryn_elf::Object& f, std::string_view name) {
  for (const auto& s : f.symbols()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Reads the 32-bit word at a byte offset through value(), so an empty result throws and fails the
// test instead of yielding a made-up word.
std::uint32_t word_at(const ryn_elf::Section& s, std::uint32_t offset) {
  return ryn_elf::read_u32(s.contents, offset).value();
}

// One source that touches every path the writer takes. It has flagged and aligned sections, a
// nobits section, absolute, external and function symbols, a native trap followed by its operand
// word, and data relocation operators. Three tests share it.
constexpr std::string_view kSource = R"(
        .extern far_away
        .global entry, limit
        .set limit, 0x1234
        .set local_constant, 3
        .section .text.entry, "ax"
        .type entry, @function
entry:  setzi $m1, table            ; named local symbol, no addend: REL
        setzi $m2, table + 8        ; addend: RELA against the symbol
        call $m10, far_away         ; undefined: REL, word-scaled target
        brz $m0, .Lskip             ; .L label: RELA against the section symbol
        ld32 $m3, $m11, $m15, local_constant
.Lskip: native worker_barrier
        .word limit
        br $m7
        .size entry
        .section .rodata.table, "a"
        .align 8
table:  .half %base_word(entry), %addr8(table)
        .byte limit
        .section .bss.stack, "aw", @nobits
        .space 64
)";

// Checks the header, the section attributes, the encoded words, the symbol order and the mapping
// symbols. It then checks all eight relocations, in order.
TEST(AssemblerTest, BuildsSectionsSymbolsAndRelocations) {
  auto f = assemble_and_read(kSource);
  ASSERT_TRUE(f.has_value()) << f.error();

  EXPECT_EQ(f->header().type, ET_REL);
  EXPECT_EQ(f->header().machine, 248);
  const auto* text = section(*f, ".text.entry");
  const auto* bss = section(*f, ".bss.stack");
  const auto* table = section(*f, ".rodata.table");
  ASSERT_TRUE(text && bss && table);
  EXPECT_EQ(text->flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(bss->type, SHT_NOBITS);
  EXPECT_EQ(bss->size, 64u);
  EXPECT_EQ(table->alignment, 8u);
  // .text.entry has both kinds of record, so it gets both a REL and a RELA section.
  ASSERT_TRUE(section(*f, ".rel.text.entry") && section(*f, ".rela.text.entry"));

  // Words: relocated fields are left zero for the linker; the rest is encoded.
  using namespace ryn_exchange;
  // Each instruction is one 4-byte word. setzi is at 0, the second setzi at 4, call at 8, brz at
  // 12, ld32 at 16, the trap at 20, its operand word at 24 and br at 28. Words 4 and 12 are not
  // checked here.
  EXPECT_EQ(word_at(*text, 0), setzi_m(1, 0));
  EXPECT_EQ(word_at(*text, 8), *encode_call_m_immediate(10, 0));
  // local_constant is folded into the immediate as 3, so this word needs no relocation.
  EXPECT_EQ(word_at(*text, 16), *encode_ld32_m_immediate(3, 11, 15, 3));
  EXPECT_EQ(word_at(*text, 20), native_trap_word(NativeTrap::WorkerBarrier));
  EXPECT_EQ(word_at(*text, 28), br_m(7));

  // Symbols: file, sections, locals, then globals; absolute and undefined ones.
  const auto symbols = f->symbols();
  EXPECT_EQ(symbols[1].type, STT_FILE);
  EXPECT_EQ(symbols[1].name, "unit.kel");
  const auto* symtab = section(*f, ".symtab");
  ASSERT_TRUE(symtab);
  // Every local must come before every global, with .symtab's sh_info as the boundary. This is the
  // first_global value the symbol table builder stores.
  for (std::size_t k = 1; k < symbols.size(); ++k) {
    EXPECT_EQ(symbols[k].binding == STB_LOCAL, k < symtab->info) << k;
  }
  EXPECT_EQ(symbol(*f, "limit")->shndx, SHN_ABS);
  EXPECT_EQ(symbol(*f, "limit")->value, 0x1234u);
  EXPECT_EQ(symbol(*f, "far_away")->shndx, SHN_UNDEF);
  EXPECT_EQ(symbol(*f, "entry")->type, STT_FUNC);
  // 32 is the eight 4-byte words from entry up to .size.
  EXPECT_EQ(symbol(*f, "entry")->size, 32u);
  EXPECT_EQ(symbol(*f, "table")->binding, STB_LOCAL);
  // .L labels and constants set with .set but not made global do not reach the symbol table.
  EXPECT_FALSE(symbol(*f, ".Lskip"));
  EXPECT_FALSE(symbol(*f, "local_constant"));
  // Mapping symbols: code, the trap's operand word as data, code again.
  std::vector<std::pair<std::string, std::uint64_t>> mapping;
  for (const auto& s : symbols) {
    if (s.name && s.name->starts_with("$") && s.section == text->index) mapping.emplace_back(*s.name, s.value);
  }
  // $d starts at 24, the trap's operand word, and $c resumes at 28 with br.
  EXPECT_EQ(mapping, (std::vector<std::pair<std::string, std::uint64_t>>{{"$c", 0}, {"$d", 24}, {"$c", 28}}));

  struct Expected {
    std::uint32_t section, offset, type;
    std::string symbol;
    bool rela;
    std::int32_t addend;
  };
  // Offsets in .rodata.table are: the two .half values at 0 and 2, and the .byte at 4. The RELA
  // against the section symbol has addend 20, which is the offset of .Lskip in .text.entry.
  const Expected expected[] = {
      {text->index, 0, 3, "table", false, 0},
      {text->index, 8, 8, "far_away", false, 0},
      {text->index, 24, 4, "limit", false, 0},
      {text->index, 4, 3, "table", true, 8},
      {text->index, 12, 8, "", true, 20},  // section symbol of .text.entry + .Lskip
      {table->index, 0, 6, "entry", false, 0},
      {table->index, 2, 14, "table", false, 0},
      {table->index, 4, 1, "limit", false, 0},
  };
  // Each section's REL records, then its RELA records.
  std::vector<std::pair<std::uint32_t, ryn_elf::Relocation>> relocations;
  for (const auto& s : f->sections()) {
    for (const auto& r : f->relocations(s.index)) relocations.emplace_back(s.index, r);
  }
  // Checking the exact count first keeps the indexed loop below within bounds.
  ASSERT_EQ(relocations.size(), std::size(expected));
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    const auto& [section_index, r] = relocations[k];
    const auto& e = expected[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(section_index, e.section);
    EXPECT_EQ(r.offset, e.offset);
    EXPECT_EQ(r.type, e.type);
    EXPECT_EQ(r.has_addend, e.rela);
    EXPECT_EQ(r.addend, e.addend);
    // r.symbol indexes the full symbol table, the null symbol included, just as the symbols vector
    // does.
    const auto& s = symbols[r.symbol];
    // An empty expected name marks the section-symbol case. Such a symbol has no name of its own
    // to compare.
    if (e.symbol.empty()) {
      EXPECT_EQ(s.type, STT_SECTION);
      EXPECT_EQ(s.section, text->index);
    } else {
      EXPECT_EQ(s.name, e.symbol);
    }
  }
}

TEST(AssemblerTest, DefinesShapeWordsAndConditions) {
  constexpr std::string_view source = R"(
        .section .rodata.values, "a"
.ifndef ROWS
        .error "ROWS is required"
.endif
.if ROWS > 40 && defined(WIDE)
        .word ROWS * 2
.elif ROWS > 40
        .word ROWS
.else
        .word 0 ; this branch even holds text that does not tokenize: @@@ "
.endif
        .word FLAG
)";
  // Returns the section size seen after writing and reading back, or 0 if any step failed.
  auto values_size = [&](std::vector<Define> defines) {
    auto f = assemble_and_read(source, std::move(defines));
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
    const auto* s = f ? section(*f, ".rodata.values") : nullptr;
    return s ? s->size : 0u;
  };
  // Reads the first section's first two bytes from the model, before writing, as a little-endian
  // value. That is enough for 90 and 45.
  auto first_word = [&](std::vector<Define> defines) {
    auto file = assemble({source, "unit.kel", defines});
    EXPECT_TRUE(file.has_value());
    const auto& d = file->sections[0].data;
    return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8;
  };
  // ROWS=45 with WIDE takes the first branch: 45 * 2 = 90.
  EXPECT_EQ(first_word({{"ROWS", "45"}, {"FLAG", "1"}, {"WIDE", "1"}}), 90u);
  // 0x2d is 45. WIDE is not defined, so the .elif branch is taken.
  EXPECT_EQ(first_word({{"ROWS", "0x2d"}, {"FLAG", "1"}}), 45u);
  // 44 is not above 40, so the .else branch is taken. Its word plus the FLAG word makes 8 bytes.
  EXPECT_EQ(values_size({{"ROWS", "44"}, {"FLAG", "1"}}), 8u);
  auto missing = assemble({source, "unit.kel", {{"FLAG", "1"}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "unit.kel:4: ROWS is required");
  auto text_value = assemble({source, "unit.kel", {{"ROWS", "many"}, {"FLAG", "1"}}});
  ASSERT_FALSE(text_value);
  EXPECT_EQ(text_value.error().display(), "unit.kel:6: -DROWS value \"many\" is not a number");
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += text;
  return out;
}

TEST(AssemblerTest, SourceErrorsNameTheLine) {
  struct Case {
    std::string source;
    std::string_view message;
  };
  const Case cases[] = {
      {"setzi $m1, 1", "unit.kel:1: no section: use .section first"},
      {".section .text.a, \"ax\"\nfrobnicate $m1", "unit.kel:2: unknown instruction frobnicate"},
      {".section .text.a, \"ax\"\n.frob", "unit.kel:2: unknown directive .frob"},
      {".section .text.a, \"ax\"\ncall $m10, nowhere", "unit.kel:2: undefined symbol nowhere (declare it with .extern)"},
      {".section .text.a, \"ax\"\na:\na:", "unit.kel:3: a is already defined"},
      {".section .text.a, \"ax\"\nsetzi $m1, 0x100000", "unit.kel:2: operand out of range (setzi operand)"},
      {".section .text.a, \"ax\"\nbr $m16", "unit.kel:2: unknown register $m16"},
      {".section .text.a, \"ax\"\nnative worker_barrier\nbr $m7", "unit.kel:3: native worker_barrier needs 1 more operand words"},
      {".section .text.a, \"ax\"\nnative gemm_f32_init_large_rows\n.word 1, 2", "unit.kel:3: native gemm_f32_init_large_rows needs 2 more operand words"},
      {".section .text.a, \"ax\"\nnative no_such_routine", "unit.kel:2: unknown native routine no_such_routine"},
      {".section .bss.a, \"aw\", @nobits\n.word 1", "unit.kel:2: section .bss.a holds no contents"},
      {".extern x\n.section .text.a, \"ax\"\n.word %addr8(x)", "unit.kel:3: relocation operator does not fit this data size"},
      {".section .text.a, \"ax\"\n.byte 256", "unit.kel:2: value 256 does not fit 1 bytes"},
      {".extern x\n.section .text.a, \"ax\"\n.space x", "unit.kel:3: x is not a constant"},
      {".global g\n.section .text.a, \"ax\"", "unit.kel:1: global symbol g is never defined"},
      {".if 1\n.section .text.a, \"ax\"", "unit.kel:2: .if without .endif"},
      {".else", "unit.kel:1: .else without .if"},
      {".section .symtab, \"a\"", "unit.kel:1: section name .symtab is reserved"},
      {".section .text.a, \"ax\"\n.word 1 +", "unit.kel:2: expected an expression"},
      {".section .text.a, \"ax\"\n.ascii \"open", "unit.kel:2: unterminated string"},
      {".section .text.a, \"ax\"\n.word " + std::string(300, '(') + "1", "unit.kel:2: expression is nested too deeply"},
      {".section .text.a, \"ax\"\n.dword 18446744073709551616", "unit.kel:2: number 18446744073709551616 is too large"},
      {".section .bss.a, \"aw\", @nobits\n" + repeat(".space 0x100000\n", 4096), "unit.kel:4097: section .bss.a is larger than 4 GiB"},
      {".section .bss.a, \"aw\", @nobits\n" + repeat(".space 0x100000\n", 4095) + ".space 0xFFFF9\n.align 16",
       "unit.kel:4098: section .bss.a is larger than 4 GiB"},
  };
  for (const auto& c : cases) {
    auto file = assemble({c.source, "unit.kel", {}});
    ASSERT_FALSE(file.has_value()) << c.source;
    EXPECT_EQ(file.error().kind, SdkError::Kind::Source);
    EXPECT_EQ(file.error().display(), c.message) << c.source;
  }
}

// First a round trip, then four kinds of damage. Flipping the last byte breaks the digest.
// Dropping it makes the size wrong. Changing the first byte breaks the magic. Keeping only 20
// bytes leaves less room than the header length claims. The object bytes are not a full ELF file,
// since containers never parse their object.
TEST(AssemblerTest, ContainerRoundTripAndCorruption) {
  KernelContainer c{"ryn21", "unit.kel", "2", {"A=1"}, {0x7F, 'E', 'L', 'F', 1, 2, 3}};
  const auto bytes = write_container(c);
  auto back = read_container(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->object, c.object);
  EXPECT_EQ(back->defines, c.defines);

  auto corrupt = bytes;
  corrupt.back() ^= 1;
  auto truncated = bytes;
  truncated.pop_back();
  auto bad_magic = bytes;
  bad_magic[0] = 'X';
  auto bad_header = bytes;
  // Offset 12 is the first byte of the JSON header, so '[' opens an unfinished array and the parse
  // throws. Only the prefix is compared, because the rest is the JSON library's own message.
  bad_header[12] = '[';
  const std::pair<std::vector<std::uint8_t>, std::string_view> cases[] = {
      {corrupt, "compiled kernel object does not match its digest"},
      {truncated, "compiled kernel object is truncated"},
      {bad_magic, "not a compiled kernel file"},
      {{bytes.begin(), bytes.begin() + 20}, "compiled kernel header is truncated"},
  };
  for (const auto& [input, message] : cases) {
    auto r = read_container(input);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().display(), message);
  }
  auto r = read_container(bad_header);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("compiled kernel header is malformed"));
}

// The writer counts every section it writes against the 16-bit index limit of 65279:
// the null section, the given ones, their relocation sections and its three tables.
TEST(AssemblerTest, WriterLimitsTheSectionCount) {
  // The counts add up as follows. 65275 given sections plus the null section and three tables is
  // 65279, which fits. One more section, or a second relocation section on 65274, makes 65280.
  // 70000 + 4 = 70004.
  const struct {
    std::size_t sections;
    int relocation_sections;  // REL, then also RELA, on the last section
    std::optional<std::string> error;
  } cases[] = {
      {65275, 0, std::nullopt},
      {65276, 0, "too many sections: 65280 (at most 65279)"},
      {65274, 1, std::nullopt},
      {65274, 2, "too many sections: 65280 (at most 65279)"},
      {70000, 0, "too many sections: 70004 (at most 65279)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sections + c.relocation_sections);
    elf::File file;
    elf::Section s;
    s.name = ".s";
    file.sections.assign(c.sections, s);
    const std::size_t last = c.sections - 1;
    // A global symbol in the last given section. Its written index shows the shift caused by the
    // null section.
    file.symbols.push_back({"last", 0, 0, STB_GLOBAL, STT_NOTYPE, {elf::SymbolPlace::Kind::Section, last}});
    for (int k = 0; k < c.relocation_sections; ++k) file.relocations.push_back({last, 0, 0, 1, 0, k == 1});
    auto bytes = elf::write(file);
    if (c.error) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), SdkError::object(*c.error));
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    auto object = ryn_elf::Object::parse(std::move(*bytes));
    ASSERT_TRUE(object.has_value()) << object.error().display();
    const auto sections = object->sections();
    // Every successful case totals exactly 65279 sections, with .shstrtab written last.
    ASSERT_EQ(sections.size(), 65279u);
    EXPECT_EQ(sections.back().name, ".shstrtab");
    EXPECT_EQ(symbol(*object, "last")->shndx, last + 1);
    // Each relocation section holds one record against the last section, so the count equals the
    // number of relocation sections.
    EXPECT_EQ(object->relocations(static_cast<std::uint32_t>(last + 1)).size(),
              static_cast<std::size_t>(c.relocation_sections));
  }
}

// Source names and define values are bytes, not necessarily UTF-8: the container header
// and the metadata replace what is not UTF-8 instead of failing.
TEST(AssemblerTest, NamesThatAreNotUtf8AreReplaced) {
  // The UTF-8 bytes of U+FFFD. The lone 0xFF bytes below are not valid UTF-8.
  constexpr std::string_view kReplaced = "\xEF\xBF\xBD";
  auto file = assemble({kSource, "unit\xFF.kel", {}});
  ASSERT_TRUE(file.has_value());
  auto object = elf::write(*file);
  ASSERT_TRUE(object.has_value());
  const KernelContainer container{"ryn21", "unit\xFF.kel", "2", {"A=\xFF"}, std::move(*object)};
  auto back = read_container(write_container(container));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // The source name does not survive the round trip byte for byte; reading it back gives the
  // replacement instead.
  EXPECT_EQ(back->source, fmt::format("unit{}.kel", kReplaced));
  EXPECT_EQ(back->defines, std::vector<std::string>{fmt::format("A={}", kReplaced)});
  auto metadata = object_metadata(container);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().display();
  const auto json = nlohmann::json::parse(*metadata);
  EXPECT_EQ(json["source"], fmt::format("unit{}.kel", kReplaced));
  // Symbol 0 is skipped, so the first JSON symbol is the STT_FILE symbol carrying the source name.
  EXPECT_EQ(json["symbols"][0]["name"], fmt::format("unit{}.kel", kReplaced));
}

// The object tool's metadata of every prefix and every single-byte corruption of a real
// object is either produced or an Object error, never a read out of bounds (the sanitizer
// build checks that).
TEST(AssemblerTest, MetadataOfMalformedObjects) {
  auto file = assemble({kSource, "unit.kel", {}});
  ASSERT_TRUE(file.has_value());
  const auto bytes = *elf::write(*file);
  auto metadata = [](std::span<const std::uint8_t> object) {
    return object_metadata({"ryn21", "unit.kel", "2", {}, {object.begin(), object.end()}});
  };
  ASSERT_TRUE(metadata(bytes).has_value());
  // Tries every seventh prefix length, starting from the empty input. Any failure must be an
  // Object error.
  for (std::size_t n = 0; n < bytes.size(); n += 7) {
    auto r = metadata(std::span(bytes).first(n));
    if (!r) {
      EXPECT_EQ(r.error().kind, SdkError::Kind::Object);
    }
  }
  // 40 bytes are too few for the ELF header, so parsing fails with this exact message.
  auto cut = metadata(std::span(bytes).first(40));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "malformed ELF object: ELF header lies outside the file");
  // Flips one byte at a time with 0xA5 and ignores the result. This loop checks only that
  // producing metadata never goes wrong on such input.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    auto mutated = bytes;
    mutated[at] ^= 0xA5;
    (void)metadata(mutated);
  }
}

}  // namespace
}  // namespace ryn_sdk
