#pragma once
// A small ELF writer for tests: objects of either class and byte order with the
// sections, symbols, relocations and program headers a test needs.

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ryn_elf/error.hpp"
#include "ryn_elf/object.hpp"

namespace ryn_elf {

// Failed expectations show errors in their debug form.
inline void PrintTo(const ElfError& error, std::ostream* out) { *out << error.debug(); }
inline void PrintTo(const ObjectError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace ryn_elf

namespace ryn_elf::testing {

struct BSection {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint64_t flags = 0;
  std::vector<std::uint8_t> data;
  std::uint64_t nobits_size = 0;  // size of an SHT_NOBITS section
  std::uint64_t align = 1;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entsize = 0;
  Compression compression = Compression::None;
};

struct BSymbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint8_t bind = STB_GLOBAL;
  std::uint8_t type = STT_FUNC;
  // A section index; 0xFF00 and above are written through the extended index table
  // unless `raw_shndx` is set.
  std::uint32_t section = 0;
  std::optional<std::uint16_t> raw_shndx;  // st_shndx written as is (SHN_ABS, ...)
  std::uint64_t size = 0;
};

struct BReloc {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0;
};

struct BSegment {
  std::uint32_t type = PT_LOAD;
  std::uint64_t vaddr = 0;
  std::uint64_t memsz = 0;
  std::vector<std::uint8_t> data;      // file bytes, appended to the file
  std::optional<std::uint64_t> offset;  // forced p_offset (data is then not written)
  std::optional<std::uint64_t> filesz;  // forced p_filesz
};

namespace detail {

class Out {
 public:
  Out(bool is64, bool big) : is64_(is64), big_(big) {}
  std::vector<std::uint8_t> bytes;
  void put(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  void u8(std::uint64_t v) { put(v, 1); }
  void u16(std::uint64_t v) { put(v, 2); }
  void u32(std::uint64_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void word(std::uint64_t v) { put(v, is64_ ? 8 : 4); }
  void align(std::size_t n) {
    while (bytes.size() % n != 0) bytes.push_back(0);
  }
  void patch(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> shift);
    }
  }

 private:
  bool is64_;
  bool big_;
};

inline std::vector<std::uint8_t> compress(Compression kind, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  if (kind == Compression::Zlib) {
    uLongf size = compressBound(data.size());
    out.resize(size);
    compress2(out.data(), &size, data.data(), data.size(), 9);
    out.resize(size);
  } else {
    out.resize(ZSTD_compressBound(data.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  }
  return out;
}

}  // namespace detail

class ElfBuilder {
 public:
  explicit ElfBuilder(ElfClass cls = ElfClass::Elf32, ByteOrder order = ByteOrder::Little,
                      std::uint16_t machine = 248, std::uint16_t type = ET_REL)
      : cls_(cls), order_(order), machine_(machine), type_(type) {}

  // Returns the section's index (user sections are numbered from 1 in order).
  std::uint32_t section(BSection s) {
    sections_.push_back(std::move(s));
    return static_cast<std::uint32_t>(sections_.size());
  }
  std::uint32_t code(std::string name, std::vector<std::uint8_t> data, std::uint64_t align = 4) {
    return section({std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, std::move(data), 0,
                    align});
  }
  std::uint32_t data(std::string name, std::vector<std::uint8_t> data, std::uint64_t align = 4) {
    return section({std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::move(data), 0, align});
  }
  std::uint32_t bss(std::string name, std::uint64_t size, std::uint64_t align = 4) {
    return section({std::move(name), SHT_NOBITS, SHF_ALLOC | SHF_WRITE, {}, size, align});
  }
  // Returns the symbol's index (the null symbol is 0).
  std::uint32_t symbol(BSymbol s) {
    symbols_.push_back(std::move(s));
    return static_cast<std::uint32_t>(symbols_.size());
  }
  std::uint32_t global(std::string name, std::uint32_t section, std::uint64_t value = 0,
                       std::uint8_t type = STT_FUNC) {
    return symbol({std::move(name), value, STB_GLOBAL, type, section});
  }
  std::uint32_t local(std::string name, std::uint32_t section, std::uint64_t value = 0,
                      std::uint8_t type = STT_FUNC) {
    return symbol({std::move(name), value, STB_LOCAL, type, section});
  }
  std::uint32_t undefined(std::string name) { return symbol({std::move(name), 0, STB_GLOBAL, 0, 0}); }
  void relocations(std::uint32_t target, std::vector<BReloc> records, bool rela = true) {
    relocs_.push_back({target, std::move(records), rela});
  }
  void segment(BSegment s) { segments_.push_back(std::move(s)); }
  // Writes e_shnum 0 (and e_shstrndx 0xFFFF) with the real values in section 0.
  void extended_numbering() { extended_ = true; }
  void no_symbol_table() { no_symtab_ = true; }

  std::vector<std::uint8_t> build() const;

 private:
  struct RelocSet {
    std::uint32_t target;
    std::vector<BReloc> records;
    bool rela;
  };
  // A section as it is written: its final contents, size and header fields.
  struct OutputSection {
    std::string name;
    std::uint32_t type;
    std::uint64_t flags;
    std::vector<std::uint8_t> data;
    std::uint64_t size;
    std::uint64_t align;
    std::uint32_t link;
    std::uint32_t info;
    std::uint64_t entsize;
  };
  // Where the ELF header's e_phoff and e_shoff are, to patch once the offsets are known.
  struct HeaderPatches {
    std::size_t phoff_at;
    std::size_t shoff_at;
  };
  // File offsets of every output section's and every segment's contents.
  struct ContentOffsets {
    std::vector<std::uint64_t> sections;
    std::vector<std::uint64_t> segments;
  };

  bool is64() const { return cls_ == ElfClass::Elf64; }
  detail::Out writer() const { return detail::Out(is64(), order_ == ByteOrder::Big); }

  // The output sections: the user's, then each table the builder makes.
  std::vector<OutputSection> user_sections() const;
  OutputSection compressed(const BSection& s, OutputSection plain) const;
  void append_symbol_tables(std::vector<OutputSection>& all, std::uint32_t symtab_index) const;
  std::uint32_t first_global_symbol() const;
  void write_symbol(detail::Out& symtab, const BSymbol& s, std::uint32_t name, std::uint16_t shndx) const;
  void append_relocation_sections(std::vector<OutputSection>& all, std::uint32_t symtab_index) const;
  std::uint32_t append_section_names(std::vector<OutputSection>& all) const;

  // The file: ELF header, contents, section headers, program headers.
  HeaderPatches write_elf_header(detail::Out& out, std::uint64_t count, std::uint32_t shstrtab_index) const;
  ContentOffsets write_contents(detail::Out& out, const std::vector<OutputSection>& all) const;
  void write_section_headers(detail::Out& out, const std::vector<OutputSection>& all,
                             const std::vector<std::uint64_t>& offsets, std::uint32_t shstrtab_index) const;
  void write_program_headers(detail::Out& out, const std::vector<std::uint64_t>& segment_offsets) const;

  ElfClass cls_;
  ByteOrder order_;
  std::uint16_t machine_;
  std::uint16_t type_;
  std::vector<BSection> sections_;
  std::vector<BSymbol> symbols_;
  std::vector<RelocSet> relocs_;
  std::vector<BSegment> segments_;
  bool extended_ = false;
  bool no_symtab_ = false;
};

inline std::vector<std::uint8_t> ElfBuilder::build() const {
  // Every section in final order: user sections, then the tables the builder makes.
  std::vector<OutputSection> all = user_sections();
  const std::uint32_t first_table = static_cast<std::uint32_t>(sections_.size()) + 1;
  const std::uint32_t symtab_index = no_symtab_ ? 0 : first_table;
  if (!no_symtab_) append_symbol_tables(all, symtab_index);
  append_relocation_sections(all, symtab_index);
  const std::uint32_t shstrtab_index = append_section_names(all);

  detail::Out out = writer();
  const HeaderPatches patches = write_elf_header(out, all.size() + 1, shstrtab_index);
  const ContentOffsets offsets = write_contents(out, all);
  out.align(8);
  out.patch(patches.shoff_at, out.bytes.size(), is64() ? 8 : 4);
  write_section_headers(out, all, offsets.sections, shstrtab_index);
  if (!segments_.empty()) {
    out.patch(patches.phoff_at, out.bytes.size(), is64() ? 8 : 4);
    write_program_headers(out, offsets.segments);
  }
  return out.bytes;
}

inline std::vector<ElfBuilder::OutputSection> ElfBuilder::user_sections() const {
  std::vector<OutputSection> all;
  for (const auto& s : sections_) {
    OutputSection f{s.name, s.type, s.flags, s.data, s.type == SHT_NOBITS ? s.nobits_size : s.data.size(),
                    s.align, s.link, s.info, s.entsize};
    if (s.compression != Compression::None) f = compressed(s, std::move(f));
    all.push_back(std::move(f));
  }
  return all;
}

// A compression header then the compressed stream; the header keeps the plain size and alignment.
inline ElfBuilder::OutputSection ElfBuilder::compressed(const BSection& s, OutputSection plain) const {
  detail::Out header = writer();
  header.u32(s.compression == Compression::Zlib ? ELFCOMPRESS_ZLIB : kElfCompressZstd);
  if (is64()) header.u32(0);
  header.word(s.data.size());
  header.word(s.align);
  auto packed = detail::compress(s.compression, s.data);
  plain.data = header.bytes;
  plain.data.insert(plain.data.end(), packed.begin(), packed.end());
  plain.size = plain.data.size();
  plain.flags |= SHF_COMPRESSED;
  plain.align = is64() ? 8 : 4;
  return plain;
}

// .symtab and .strtab, and .symtab_shndx when a symbol's section index needs it.
inline void ElfBuilder::append_symbol_tables(std::vector<OutputSection>& all, std::uint32_t symtab_index) const {
  const std::uint32_t strtab_index = symtab_index + 1;
  bool need_extended = false;
  for (const auto& s : symbols_) need_extended |= !s.raw_shndx && s.section >= SHN_LORESERVE;

  detail::Out symtab = writer();
  detail::Out strtab = writer();
  detail::Out extended = writer();
  strtab.u8(0);
  symtab.bytes.resize(is64() ? 24 : 16, 0);
  extended.u32(0);
  for (const auto& s : symbols_) {
    std::uint32_t name = 0;
    if (!s.name.empty()) {
      name = static_cast<std::uint32_t>(strtab.bytes.size());
      strtab.bytes.insert(strtab.bytes.end(), s.name.begin(), s.name.end());
      strtab.u8(0);
    }
    std::uint16_t shndx = s.raw_shndx ? *s.raw_shndx
                          : s.section >= SHN_LORESERVE ? SHN_XINDEX
                                                            : static_cast<std::uint16_t>(s.section);
    extended.u32(shndx == SHN_XINDEX ? s.section : 0);
    write_symbol(symtab, s, name, shndx);
  }
  all.push_back({".symtab", SHT_SYMTAB, 0, symtab.bytes, symtab.bytes.size(), 8, strtab_index,
                 first_global_symbol(), static_cast<std::uint64_t>(is64() ? 24 : 16)});
  all.push_back({".strtab", SHT_STRTAB, 0, strtab.bytes, strtab.bytes.size(), 1, 0, 0, 0});
  if (need_extended) {
    all.push_back({".symtab_shndx", SHT_SYMTAB_SHNDX, 0, extended.bytes, extended.bytes.size(), 4,
                   symtab_index, 0, 4});
  }
}

// The symbol table's sh_info: the index after the leading run of local symbols.
inline std::uint32_t ElfBuilder::first_global_symbol() const {
  std::uint32_t first_global = 1;
  while (first_global <= symbols_.size() && symbols_[first_global - 1].bind == STB_LOCAL) ++first_global;
  return first_global;
}

// One symbol table entry; the two classes order the fields differently.
inline void ElfBuilder::write_symbol(detail::Out& symtab, const BSymbol& s, std::uint32_t name,
                                     std::uint16_t shndx) const {
  std::uint8_t info = static_cast<std::uint8_t>(s.bind << 4 | s.type);
  symtab.u32(name);
  if (is64()) {
    symtab.u8(info);
    symtab.u8(0);
    symtab.u16(shndx);
    symtab.u64(s.value);
    symtab.u64(s.size);
  } else {
    symtab.u32(s.value);
    symtab.u32(s.size);
    symtab.u8(info);
    symtab.u8(0);
    symtab.u16(shndx);
  }
}

// One .rel or .rela section per relocation set, named after its target section.
inline void ElfBuilder::append_relocation_sections(std::vector<OutputSection>& all,
                                                   std::uint32_t symtab_index) const {
  for (const auto& set : relocs_) {
    detail::Out out = writer();
    for (const auto& r : set.records) {
      out.word(r.offset);
      if (is64()) {
        out.u64(std::uint64_t{r.symbol} << 32 | r.type);
      } else {
        out.u32(r.symbol << 8 | (r.type & 0xFF));
      }
      if (set.rela) out.word(static_cast<std::uint64_t>(r.addend));
    }
    std::string target_name = set.target - 1 < sections_.size() ? sections_[set.target - 1].name : "";
    std::uint64_t entsize = (is64() ? 8 : 4) * (set.rela ? 3 : 2);
    all.push_back({(set.rela ? ".rela" : ".rel") + target_name, static_cast<std::uint32_t>(set.rela ? SHT_RELA : SHT_REL),
                   SHF_INFO_LINK, out.bytes, out.bytes.size(), 8, symtab_index, set.target, entsize});
  }
}

// Appends .shstrtab, holding every section's name (its own too), and returns its index.
inline std::uint32_t ElfBuilder::append_section_names(std::vector<OutputSection>& all) const {
  std::uint32_t shstrtab_index = static_cast<std::uint32_t>(all.size()) + 1;
  all.push_back({".shstrtab", SHT_STRTAB, 0, {}, 0, 1, 0, 0, 0});
  std::vector<std::uint8_t> names{0};
  for (const auto& f : all) {
    names.insert(names.end(), f.name.begin(), f.name.end());
    names.push_back(0);
  }
  all.back().data = names;
  all.back().size = names.size();
  return shstrtab_index;
}

// ELF header, at the start of `out`, with e_phoff and e_shoff 0 until the offsets are
// known. `count` counts section 0 too.
inline ElfBuilder::HeaderPatches ElfBuilder::write_elf_header(detail::Out& out, std::uint64_t count,
                                                              std::uint32_t shstrtab_index) const {
  const bool wide = is64();
  const bool big = order_ == ByteOrder::Big;
  HeaderPatches patches{};
  out.u8(0x7F);
  out.u8('E');
  out.u8('L');
  out.u8('F');
  out.u8(wide ? 2 : 1);
  out.u8(big ? 2 : 1);
  out.u8(1);
  out.bytes.resize(16, 0);
  out.u16(type_);
  out.u16(machine_);
  out.u32(1);
  out.word(0);                    // entry
  patches.phoff_at = out.bytes.size();
  out.word(0);                    // phoff
  patches.shoff_at = out.bytes.size();
  out.word(0);                    // shoff
  out.u32(0);                     // flags
  out.u16(wide ? 64 : 52);
  out.u16(wide ? 56 : 32);
  out.u16(segments_.size());
  out.u16(wide ? 64 : 40);
  out.u16(extended_ ? 0 : count);
  out.u16(extended_ ? SHN_XINDEX : shstrtab_index);
  return patches;
}

// Section contents (none for SHT_NOBITS), then the bytes of segments without a forced offset.
inline ElfBuilder::ContentOffsets ElfBuilder::write_contents(detail::Out& out,
                                                             const std::vector<OutputSection>& all) const {
  ContentOffsets offsets;
  for (const auto& f : all) {
    out.align(8);
    offsets.sections.push_back(out.bytes.size());
    if (f.type != SHT_NOBITS) out.bytes.insert(out.bytes.end(), f.data.begin(), f.data.end());
  }
  for (const auto& s : segments_) {
    out.align(8);
    offsets.segments.push_back(s.offset.value_or(out.bytes.size()));
    if (!s.offset) out.bytes.insert(out.bytes.end(), s.data.begin(), s.data.end());
  }
  return offsets;
}

// Section 0 (holding the count and the name table's index under extended numbering),
// then one header per output section.
inline void ElfBuilder::write_section_headers(detail::Out& out, const std::vector<OutputSection>& all,
                                              const std::vector<std::uint64_t>& offsets,
                                              std::uint32_t shstrtab_index) const {
  auto header = [&](std::uint32_t name, std::uint32_t type, std::uint64_t flags, std::uint64_t offset,
                    std::uint64_t size, std::uint32_t link, std::uint32_t info, std::uint64_t align,
                    std::uint64_t entsize) {
    out.u32(name);
    out.u32(type);
    out.word(flags);
    out.word(0);
    out.word(offset);
    out.word(size);
    out.u32(link);
    out.u32(info);
    out.word(align);
    out.word(entsize);
  };
  const std::uint64_t count = all.size() + 1;
  header(0, 0, 0, 0, extended_ ? count : 0, extended_ ? shstrtab_index : 0, 0, 0, 0);
  std::uint32_t name_offset = 1;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& f = all[i];
    header(name_offset, f.type, f.flags, offsets[i], f.size, f.link, f.info, f.align, f.entsize);
    name_offset += static_cast<std::uint32_t>(f.name.size()) + 1;
  }
}

// One program header per segment; the two classes order the fields differently.
inline void ElfBuilder::write_program_headers(detail::Out& out,
                                              const std::vector<std::uint64_t>& segment_offsets) const {
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const auto& s = segments_[i];
    std::uint64_t filesz = s.filesz.value_or(s.data.size());
    out.u32(s.type);
    if (is64()) {
      out.u32(5);
      out.u64(segment_offsets[i]);
      out.u64(s.vaddr);
      out.u64(s.vaddr);
      out.u64(filesz);
      out.u64(s.memsz);
      out.u64(8);
    } else {
      out.u32(segment_offsets[i]);
      out.u32(s.vaddr);
      out.u32(s.vaddr);
      out.u32(filesz);
      out.u32(s.memsz);
      out.u32(5);
      out.u32(8);
    }
  }
}

}  // namespace ryn_elf::testing
