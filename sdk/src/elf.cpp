#include "ryn_sdk/elf.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace ryn_sdk::elf {
namespace {

constexpr std::uint32_t kHeaderSize = 52;
constexpr std::uint32_t kProgramHeaderSize = 32;
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint32_t kSymbolSize = 16;
constexpr std::uint32_t kRelSize = 8;
constexpr std::uint32_t kRelaSize = 12;
constexpr std::uint32_t kChdrSize = 12;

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
  void pad_to(std::size_t alignment) {
    while (data.size() % alignment != 0) data.push_back(0);
  }
};

// A string table with the names in order of first insertion (so the bytes depend only on
// the order of the calls).
struct StringTable {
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
  std::uint32_t size = 0;  // sh_size
  std::uint32_t name_offset = 0;
  std::uint32_t offset = 0;
};

std::expected<std::vector<std::uint8_t>, SdkError> compress(const Section& section) {
  Bytes out;
  out.u32(section.compression == Compression::Zlib ? ELFCOMPRESS_ZLIB : ELFCOMPRESS_ZSTD);
  out.u32(static_cast<std::uint32_t>(section.data.size()));
  out.u32(section.align);
  if (section.compression == Compression::Zlib) {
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

bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::expected<std::vector<std::uint8_t>, SdkError> write(const File& file) {
  const bool executable = file.type == 2;
  const std::size_t n = file.sections.size();

  // Check the model first: locals before globals, valid indexes.
  bool seen_global = false;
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
    if (section.compression != Compression::None && (section.flags & SHF_ALLOC) != 0) {
      return std::unexpected(SdkError::object(fmt::format("allocated section {} cannot be compressed", section.name)));
    }
  }
  std::vector<std::vector<const Relocation*>> rel(n), rela(n);
  for (const auto& r : file.relocations) {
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
    } else if (s.compression != Compression::None) {
      auto compressed = compress(s);
      if (!compressed) return std::unexpected(compressed.error());
      o.data = std::move(*compressed);
      o.flags |= SHF_COMPRESSED;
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
  std::uint32_t first_global = static_cast<std::uint32_t>(file.symbols.size()) + 1;
  for (std::size_t k = 0; k < file.symbols.size(); ++k) {
    const auto& s = file.symbols[k];
    if (s.binding != STB_LOCAL && first_global > k + 1) first_global = static_cast<std::uint32_t>(k + 1);
    symtab.u32(s.type == STT_SECTION ? 0 : strings.add(s.name));
    symtab.u32(s.value);
    symtab.u32(s.size);
    symtab.u8(static_cast<std::uint8_t>(s.binding << 4 | (s.type & 0xF)));
    symtab.u8(0);
    switch (s.place.kind) {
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
    out.push_back(std::move(h));
  }
  StringTable section_names;
  for (std::size_t k = 1; k < out.size(); ++k) out[k].name_offset = section_names.add(out[k].name);
  out[shstrtab_index].data = std::move(section_names.bytes);
  out[shstrtab_index].size = static_cast<std::uint32_t>(out[shstrtab_index].data.size());

  // Layout: header, program headers, section contents, section header table.
  std::vector<std::size_t> loads;
  if (executable) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((file.sections[i].flags & SHF_ALLOC) != 0 && out[index_of[i]].size != 0) loads.push_back(index_of[i]);
    }
  }
  Bytes body;
  body.data.resize(kHeaderSize + loads.size() * kProgramHeaderSize);
  for (std::size_t k = 1; k < out.size(); ++k) {
    auto& o = out[k];
    body.pad_to(std::max<std::uint32_t>(o.align, 1));
    o.offset = static_cast<std::uint32_t>(body.data.size());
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
  const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  head.append(ident);
  head.u16(file.type);
  head.u16(kMachineTessaron);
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
    head.u32(1);  // PT_LOAD
    head.u32(o.offset);
    head.u32(o.address);
    head.u32(o.address);
    head.u32(o.type == SHT_NOBITS ? 0 : o.size);
    head.u32(o.size);
    head.u32(4u | ((o.flags & SHF_WRITE) != 0 ? 2u : 0u) | ((o.flags & SHF_EXECINSTR) != 0 ? 1u : 0u));
    head.u32(o.align);
  }
  std::memcpy(body.data.data(), head.data.data(), head.data.size());
  return std::move(body.data);
}

// ---- Reader -------------------------------------------------------------------------------

namespace {

struct Cursor {
  std::span<const std::uint8_t> bytes;

  bool has(std::uint64_t offset, std::uint64_t size) const { return offset <= bytes.size() && size <= bytes.size() - offset; }
  std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); }
  std::uint32_t u32(std::uint64_t at) const { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; }
};

std::unexpected<SdkError> malformed(std::string_view what) {
  return std::unexpected(SdkError::object(fmt::format("malformed ELF object: {}", what)));
}

std::optional<std::string> string_at(const Cursor& c, const ReadSection& table, std::uint32_t offset) {
  if (table.type != SHT_STRTAB || offset >= table.size) return std::nullopt;
  const std::uint64_t start = std::uint64_t{table.offset} + offset;
  const std::uint64_t end = std::uint64_t{table.offset} + table.size;
  for (std::uint64_t k = start; k < end; ++k) {
    if (c.bytes[k] == 0) return std::string(c.bytes.begin() + static_cast<std::ptrdiff_t>(start), c.bytes.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return std::nullopt;
}

}  // namespace

std::expected<ReadFile, SdkError> read(std::span<const std::uint8_t> bytes) {
  const Cursor c{bytes};
  if (!c.has(0, kHeaderSize) || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    return malformed("not an ELF file");
  }
  if (bytes[4] != 1 || bytes[5] != 1) return malformed("not a little-endian ELF32 file");
  ReadFile file;
  file.type = c.u16(16);
  file.machine = c.u16(18);
  file.entry = c.u32(24);
  const std::uint32_t shoff = c.u32(32);
  const std::uint16_t shentsize = c.u16(46);
  const std::uint16_t shnum = c.u16(48);
  const std::uint16_t shstrndx = c.u16(50);
  if (shnum == 0) return file;
  if (shentsize != kSectionHeaderSize) return malformed("section header size");
  if (!c.has(shoff, std::uint64_t{shnum} * kSectionHeaderSize)) return malformed("section headers outside the file");
  if (shstrndx >= shnum) return malformed("section name table index");

  for (std::uint32_t k = 0; k < shnum; ++k) {
    const std::uint64_t at = shoff + std::uint64_t{k} * kSectionHeaderSize;
    ReadSection s;
    s.index = k;
    s.type = c.u32(at + 4);
    s.flags = c.u32(at + 8);
    s.address = c.u32(at + 12);
    s.offset = c.u32(at + 16);
    s.size = c.u32(at + 20);
    s.link = c.u32(at + 24);
    s.info = c.u32(at + 28);
    s.align = c.u32(at + 32);
    s.entsize = c.u32(at + 36);
    if (k != 0 && s.type != SHT_NOBITS && s.type != SHT_NULL && !c.has(s.offset, s.size)) {
      return malformed(fmt::format("contents of section {} outside the file", k));
    }
    if ((s.flags & SHF_COMPRESSED) != 0 && s.type != SHT_NOBITS) {
      if (s.size < kChdrSize) return malformed(fmt::format("compression header of section {}", k));
      s.compression = c.u32(s.offset);
      s.uncompressed_size = c.u32(s.offset + 4);
    }
    file.sections.push_back(s);
  }
  const ReadSection names = file.sections[shstrndx];
  for (std::uint32_t k = 1; k < shnum; ++k) {
    auto name = string_at(c, names, c.u32(shoff + std::uint64_t{k} * kSectionHeaderSize));
    if (!name) return malformed(fmt::format("name of section {}", k));
    file.sections[k].name = std::move(*name);
  }

  for (const auto& s : file.sections) {
    if (s.type != SHT_SYMTAB) continue;
    if (s.entsize != kSymbolSize || s.size % kSymbolSize != 0) return malformed("symbol table entry size");
    if (s.link >= shnum) return malformed("symbol string table index");
    const ReadSection& strings = file.sections[s.link];
    for (std::uint32_t k = 0; k < s.size / kSymbolSize; ++k) {
      const std::uint64_t at = s.offset + std::uint64_t{k} * kSymbolSize;
      ReadSymbol symbol;
      auto name = string_at(c, strings, c.u32(at));
      if (!name) return malformed(fmt::format("name of symbol {}", k));
      symbol.name = std::move(*name);
      symbol.value = c.u32(at + 4);
      symbol.size = c.u32(at + 8);
      symbol.binding = static_cast<std::uint8_t>(bytes[at + 12] >> 4);
      symbol.type = static_cast<std::uint8_t>(bytes[at + 12] & 0xF);
      symbol.section = c.u16(at + 14);
      file.symbols.push_back(std::move(symbol));
    }
    break;
  }

  for (const auto& s : file.sections) {
    if (s.type != SHT_REL && s.type != SHT_RELA) continue;
    const bool rela = s.type == SHT_RELA;
    const std::uint32_t entry = rela ? kRelaSize : kRelSize;
    if (s.entsize != entry || s.size % entry != 0) return malformed(fmt::format("relocation entry size of {}", s.name));
    if (s.info == 0 || s.info >= shnum) return malformed(fmt::format("target section of {}", s.name));
    for (std::uint32_t k = 0; k < s.size / entry; ++k) {
      const std::uint64_t at = s.offset + std::uint64_t{k} * entry;
      ReadRelocation r;
      r.section = s.info;
      r.offset = c.u32(at);
      const std::uint32_t info = c.u32(at + 4);
      r.symbol = info >> 8;
      r.type = info & 0xFF;
      r.rela = rela;
      if (rela) r.addend = static_cast<std::int32_t>(c.u32(at + 8));
      if (r.symbol >= file.symbols.size()) return malformed(fmt::format("symbol index of a record in {}", s.name));
      file.relocations.push_back(r);
    }
  }
  return file;
}

}  // namespace ryn_sdk::elf
