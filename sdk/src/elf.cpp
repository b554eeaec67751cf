/*
 * Turns the File model into little-endian ELF32 bytes in one pass. It first checks the model, then
 * builds the output section list, placing after each model section its .rel and .rela sections
 * when they have records, and appends .symtab, .strtab and .shstrtab at the end. Indexes are final
 * once this list is built, and symbols and relocation sections refer to them through index_of and
 * reloc_slot. Contents are then laid out after space reserved for the file and program headers,
 * followed by the section header table, and those headers are copied into the front last.
 */
#include "ryn_sdk/elf.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "ryn_elf/toolchain.hpp"

namespace ryn_sdk::elf {
namespace {

// These sizes must match the fields that are written by hand below: 16 ident bytes, 2+2+4+4+4+4+4
// and six 2-byte fields give the 52-byte file header.
constexpr std::uint32_t kHeaderSize = sizeof(Elf32_Ehdr);
constexpr std::uint32_t kProgramHeaderSize = sizeof(Elf32_Phdr);
constexpr std::uint32_t kSectionHeaderSize = sizeof(Elf32_Shdr);
constexpr std::uint32_t kSymbolSize = sizeof(Elf32_Sym);
constexpr std::uint32_t kRelSize = sizeof(Elf32_Rel);
constexpr std::uint32_t kRelaSize = sizeof(Elf32_Rela);

// Appends little-endian values, so u32(0x12345678) writes 78 56 34 12.
struct Bytes {
  std::vector<std::uint8_t> data;

  void u8(std::uint8_t v) { data.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void append(std::span<const std::uint8_t> bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }
  // The alignment must be nonzero, since a modulo by zero is undefined; callers pass max(align, 1)
  // or 4.
  void pad_to(std::size_t alignment) {
    while (data.size() % alignment != 0) data.push_back(0);
  }
};

// A string table with the names in order of first insertion (so the bytes depend only on
// the order of the calls).
struct StringTable {
  // The leading 0 makes offset 0 the empty name, which add("") returns without storing anything.
  // For example, add("a") returns 1, add("bc") returns 3, and add("a") again returns 1.
  std::vector<std::uint8_t> bytes{0};
  std::map<std::string, std::uint32_t, std::less<>> offsets;

  std::uint32_t add(std::string_view name) {
    if (name.empty()) return 0;
    if (auto it = offsets.find(name); it != offsets.end()) return it->second;
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    offsets.emplace(std::string(name), offset);
    return offset;
  }
};

struct OutSection {
  std::string name;
  std::uint32_t type = 0, flags = 0, address = 0, link = 0, info = 0, align = 1, entsize = 0;
  std::vector<std::uint8_t> data;
  // Kept apart from data because a SHT_NOBITS section has a size but no bytes.
  std::uint32_t size = 0;  // sh_size
  std::uint32_t name_offset = 0;
  std::uint32_t offset = 0;
};

// Writes the compression header (type, uncompressed size, alignment) and then the stream. Anything
// that is not Zlib takes the zstd branch at level 19. compress2 shrinks `bound` to the length it
// actually wrote.
std::expected<std::vector<std::uint8_t>, SdkError> compress(const Section& section) {
  Bytes out;
  out.u32(section.compression == ryn_elf::Compression::Zlib ? ELFCOMPRESS_ZLIB : ryn_elf::kElfCompressZstd);
  out.u32(static_cast<std::uint32_t>(section.data.size()));
  out.u32(section.align);
  if (section.compression == ryn_elf::Compression::Zlib) {
    uLongf bound = compressBound(static_cast<uLong>(section.data.size()));
    std::vector<std::uint8_t> stream(bound);
    if (compress2(stream.data(), &bound, section.data.data(), static_cast<uLong>(section.data.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
      return std::unexpected(SdkError::object(fmt::format("cannot compress section {}", section.name)));
    }
    stream.resize(bound);
    out.append(stream);
  } else {
    std::vector<std::uint8_t> stream(ZSTD_compressBound(section.data.size()));
    const std::size_t n = ZSTD_compress(stream.data(), stream.size(), section.data.data(), section.data.size(), 19);
    if (ZSTD_isError(n)) {
      return std::unexpected(SdkError::object(fmt::format("cannot compress section {}", section.name)));
    }
    stream.resize(n);
    out.append(stream);
  }
  return std::move(out.data);
}

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0 so 8 passes, while 12 & 11 is 8 so 12 fails; 0
// is excluded explicitly.
bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::expected<std::vector<std::uint8_t>, SdkError> write(const File& file) {
  const bool executable = file.type == ET_EXEC;
  const std::size_t n = file.sections.size();

  // Check the model first: locals before globals, valid indexes.
  bool seen_global = false;
  // Locals must lead because .symtab's sh_info gives the first non-local index, and any non-local
  // binding counts as global here.
  for (const auto& symbol : file.symbols) {
    if (symbol.binding == STB_LOCAL && seen_global) {
      return std::unexpected(SdkError::object(fmt::format("local symbol {} follows a global one", symbol.name)));
    }
    seen_global = seen_global || symbol.binding != STB_LOCAL;
    if (symbol.place.kind == SymbolPlace::Kind::Section && symbol.place.section >= n) {
      return std::unexpected(SdkError::object(fmt::format("symbol {} names no section", symbol.name)));
    }
  }
  for (const auto& section : file.sections) {
    if (!power_of_two(section.align)) {
      return std::unexpected(SdkError::object(fmt::format("section {} has alignment {}", section.name, section.align)));
    }
    if (section.compression != ryn_elf::Compression::None && (section.flags & SHF_ALLOC) != 0) {
      return std::unexpected(SdkError::object(fmt::format("allocated section {} cannot be compressed", section.name)));
    }
  }
  std::vector<std::vector<const Relocation*>> rel(n), rela(n);
  for (const auto& r : file.relocations) {
    // The type must fit the low 8 bits of r_info. The groups keep pointers into file.relocations
    // in their original order.
    if (r.section >= n || r.symbol >= file.symbols.size() || r.type > 0xFF) {
      return std::unexpected(SdkError::object("relocation names no section, symbol or valid type"));
    }
    (r.rela ? rela : rel)[r.section].push_back(&r);
  }

  // Output section list with final indexes.
  std::vector<OutSection> out(1);  // null section
  std::vector<std::uint32_t> index_of(n);
  std::vector<std::pair<std::size_t, bool>> reloc_sections;  // (model section, rela) per output slot
  std::vector<std::size_t> reloc_slot;
  // For example, .text with both kinds of records and a plain .data give null 0, .text 1,
  // .rel.text 2, .rela.text 3, .data 4, then .symtab 5, .strtab 6, .shstrtab 7.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = file.sections[i];
    OutSection o;
    o.name = s.name;
    o.type = s.type;
    o.flags = s.flags;
    o.address = s.address;
    o.align = s.align;
    if (s.type == SHT_NOBITS) {
      o.size = s.nobits_size;
    } else if (s.compression != ryn_elf::Compression::None) {
      auto compressed = compress(s);
      if (!compressed) return std::unexpected(compressed.error());
      o.data = std::move(*compressed);
      o.flags |= SHF_COMPRESSED;
      // The alignment becomes the compression header's 4; the original alignment is kept inside
      // that header.
      o.align = 4;
      o.size = static_cast<std::uint32_t>(o.data.size());
    } else {
      o.data = s.data;
      o.size = static_cast<std::uint32_t>(o.data.size());
    }
    index_of[i] = static_cast<std::uint32_t>(out.size());
    out.push_back(std::move(o));
    for (bool is_rela : {false, true}) {
      if ((is_rela ? rela : rel)[i].empty()) continue;
      OutSection r;
      r.name = (is_rela ? ".rela" : ".rel") + s.name;
      r.type = is_rela ? SHT_RELA : SHT_REL;
      r.flags = SHF_INFO_LINK;
      r.align = 4;
      r.entsize = is_rela ? kRelaSize : kRelSize;
      // sh_info names the section that the records patch, as SHF_INFO_LINK declares.
      r.info = index_of[i];
      reloc_slot.push_back(out.size());
      reloc_sections.emplace_back(i, is_rela);
      out.push_back(std::move(r));
    }
  }
  const auto symtab_index = static_cast<std::uint32_t>(out.size());
  const auto strtab_index = symtab_index + 1;
  const auto shstrtab_index = symtab_index + 2;

  // Symbol and string tables.
  StringTable strings;
  Bytes symtab;
  for (int k = 0; k < 4; ++k) symtab.u32(0);  // null symbol
  // Symbol k is written at index k + 1, after the null symbol. With no globals, first_global stays
  // at the entry count. With three locals first, it becomes 4.
  std::uint32_t first_global = static_cast<std::uint32_t>(file.symbols.size()) + 1;
  for (std::size_t k = 0; k < file.symbols.size(); ++k) {
    const auto& s = file.symbols[k];
    if (s.binding != STB_LOCAL && first_global > k + 1) first_global = static_cast<std::uint32_t>(k + 1);
    symtab.u32(s.type == STT_SECTION ? 0 : strings.add(s.name));
    symtab.u32(s.value);
    symtab.u32(s.size);
    // st_info packs the binding in the high nibble: STB_GLOBAL 1 with STT_FUNC 2 gives 0x12.
    symtab.u8(static_cast<std::uint8_t>(s.binding << 4 | (s.type & 0xF)));
    symtab.u8(0);
    switch (s.place.kind) {
      // Section indexes go through index_of because the relocation sections shift the model
      // indexes.
      case SymbolPlace::Kind::Section: symtab.u16(static_cast<std::uint16_t>(index_of[s.place.section])); break;
      case SymbolPlace::Kind::Absolute: symtab.u16(SHN_ABS); break;
      case SymbolPlace::Kind::Undefined: symtab.u16(SHN_UNDEF); break;
    }
  }
  for (std::size_t k = 0; k < reloc_sections.size(); ++k) {
    const auto [section, is_rela] = reloc_sections[k];
    Bytes records;
    for (const Relocation* r : (is_rela ? rela : rel)[section]) {
      records.u32(r->offset);
      // The +1 skips the null symbol: symbol 2 with type 5 gives r_info 0x305.
      records.u32(static_cast<std::uint32_t>(r->symbol + 1) << 8 | r->type);
      if (is_rela) records.u32(static_cast<std::uint32_t>(r->addend));
    }
    auto& o = out[reloc_slot[k]];
    o.link = symtab_index;
    o.data = std::move(records.data);
    o.size = static_cast<std::uint32_t>(o.data.size());
  }
  {
    OutSection s;
    s.name = ".symtab";
    s.type = SHT_SYMTAB;
    s.link = strtab_index;
    s.info = first_global;
    s.align = 4;
    s.entsize = kSymbolSize;
    s.data = std::move(symtab.data);
    s.size = static_cast<std::uint32_t>(s.data.size());
    out.push_back(std::move(s));
    OutSection t;
    t.name = ".strtab";
    t.type = SHT_STRTAB;
    t.data = std::move(strings.bytes);
    t.size = static_cast<std::uint32_t>(t.data.size());
    out.push_back(std::move(t));
    OutSection h;
    h.name = ".shstrtab";
    h.type = SHT_STRTAB;
    // .shstrtab is left empty here; its bytes can exist only once every name, its own included,
    // has been added below.
    out.push_back(std::move(h));
  }
  StringTable section_names;
  // The loop starts at 1 so the null section keeps name offset 0.
  for (std::size_t k = 1; k < out.size(); ++k) out[k].name_offset = section_names.add(out[k].name);
  out[shstrtab_index].data = std::move(section_names.bytes);
  out[shstrtab_index].size = static_cast<std::uint32_t>(out[shstrtab_index].data.size());

  // Layout: header, program headers, section contents, section header table.
  std::vector<std::size_t> loads;
  if (executable) {
    for (std::size_t i = 0; i < n; ++i) {
      // Only executables get program headers, one per allocated section with a nonzero size; a
      // SHT_NOBITS size counts.
      if ((file.sections[i].flags & SHF_ALLOC) != 0 && out[index_of[i]].size != 0) loads.push_back(index_of[i]);
    }
  }
  Bytes body;
  // Zeroed room for the file and program headers, which the memcpy at the end fills in.
  body.data.resize(kHeaderSize + loads.size() * kProgramHeaderSize);
  for (std::size_t k = 1; k < out.size(); ++k) {
    auto& o = out[k];
    body.pad_to(std::max<std::uint32_t>(o.align, 1));
    o.offset = static_cast<std::uint32_t>(body.data.size());
    // A SHT_NOBITS section still gets an aligned offset but takes no bytes.
    if (o.type != SHT_NOBITS) body.append(o.data);
  }
  body.pad_to(4);
  const auto shoff = static_cast<std::uint32_t>(body.data.size());
  for (const auto& o : out) {
    body.u32(o.name_offset);
    body.u32(o.type);
    body.u32(o.flags);
    body.u32(o.address);
    body.u32(o.offset);
    body.u32(o.size);
    body.u32(o.link);
    body.u32(o.info);
    body.u32(o.align);
    body.u32(o.entsize);
  }

  Bytes head;
  // Class 1 is ELF32, data 1 is little-endian and version 1 is current; the rest of the bytes are
  // padding.
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  head.append(ident);
  head.u16(file.type);
  head.u16(ryn_elf::kTessaronMachine);
  head.u32(1);
  head.u32(file.entry);
  head.u32(loads.empty() ? 0 : kHeaderSize);
  head.u32(shoff);
  head.u32(0);
  head.u16(kHeaderSize);
  head.u16(loads.empty() ? 0 : kProgramHeaderSize);
  head.u16(static_cast<std::uint16_t>(loads.size()));
  head.u16(kSectionHeaderSize);
  head.u16(static_cast<std::uint16_t>(out.size()));
  head.u16(static_cast<std::uint16_t>(shstrtab_index));
  for (std::size_t k : loads) {
    const auto& o = out[k];
    head.u32(PT_LOAD);
    head.u32(o.offset);
    head.u32(o.address);
    head.u32(o.address);
    // p_filesz is 0 for SHT_NOBITS while p_memsz keeps its size, so the loader zero-fills it.
    head.u32(o.type == SHT_NOBITS ? 0 : o.size);
    head.u32(o.size);
    head.u32(PF_R | ((o.flags & SHF_WRITE) != 0 ? PF_W : 0u) | ((o.flags & SHF_EXECINSTR) != 0 ? PF_X : 0u));
    head.u32(o.align);
  }
  // The header bytes exactly fill the room reserved at the front, provided the fields written
  // match the struct sizes.
  std::memcpy(body.data.data(), head.data.data(), head.data.size());
  return std::move(body.data);
}

}  // namespace ryn_sdk::elf
