// The ELF writer's tables: the symbol table with its string table, the records of the
// relocation sections, and the section name table.
#include <fmt/format.h>

#include "elf_writer.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::elf::writer {
namespace {

struct SymbolTable {
  Bytes entries;
  StringTable names{".strtab"};
  std::uint32_t first_global = 0;  // sh_info: one past the last local
};

// The size of a table or list section, which must fit sh_size.
std::expected<std::uint32_t, SdkError> size_field(const OutSection& o) {
  return checked_field(o.data.size(), kMax32, [&] { return fmt::format("section {} size", o.name); });
}

// The null symbol, then the model's symbols in order.
std::expected<SymbolTable, SdkError> symbol_table(const File& file, const std::vector<std::uint32_t>& index_of) {
  SymbolTable table;
  Bytes& symtab = table.entries;
  // The table's size, checked before it is built, bounds the entry count and so sh_info.
  const std::uint64_t entries = file.symbols.size() + std::uint64_t{1};
  const auto bytes = ryn_support::checked_mul<std::uint64_t>(entries, kSymbolSize);
  RYN_TRY(checked_field(bytes.value_or(UINT64_MAX), kMax32, [] { return std::string("section .symtab size"); }));
  for (int k = 0; k < 4; ++k) symtab.u32(0);  // null symbol
  table.first_global = static_cast<std::uint32_t>(entries);
  for (std::size_t k = 0; k < file.symbols.size(); ++k) {
    const auto& s = file.symbols[k];
    if (s.binding != STB_LOCAL && table.first_global > k + 1) table.first_global = static_cast<std::uint32_t>(k + 1);
    std::uint32_t name = 0;
    if (s.type != STT_SECTION) {
      RYN_TRY_LET(offset, table.names.add(s.name));
      name = offset;
    }
    symtab.u32(name);
    symtab.u32(s.value);
    symtab.u32(s.size);
    symtab.u8(static_cast<std::uint8_t>(s.binding << 4 | (s.type & 0xF)));
    symtab.u8(0);
    switch (s.place.kind) {
      // Below kMaxSections, so below the reserved indexes.
      case SymbolPlace::Kind::Section: symtab.u16(static_cast<std::uint16_t>(index_of[s.place.section])); break;
      case SymbolPlace::Kind::Absolute: symtab.u16(SHN_ABS); break;
      case SymbolPlace::Kind::Undefined: symtab.u16(SHN_UNDEF); break;
    }
  }
  return table;
}

// The records of every relocation section, linked to the symbol table. check_model kept
// symbol indexes and types within r_info's fields.
std::expected<void, SdkError> fill_relocation_sections(const RelocationGroups& groups, std::uint32_t symtab_index,
                                                       Output& out) {
  for (std::size_t k = 0; k < out.reloc_sections.size(); ++k) {
    const auto [section, is_rela] = out.reloc_sections[k];
    Bytes records;
    for (const Relocation* r : groups.of(section, is_rela)) {
      records.u32(r->offset);
      records.u32(static_cast<std::uint32_t>(r->symbol + 1) << 8 | r->type);
      if (is_rela) records.u32(static_cast<std::uint32_t>(r->addend));
    }
    auto& o = out.sections[out.reloc_slot[k]];
    o.link = symtab_index;
    o.data = std::move(records.data);
    RYN_TRY_LET(size, size_field(o));
    o.size = size;
  }
  return {};
}

}  // namespace

std::expected<void, SdkError> add_tables(const File& file, const RelocationGroups& groups, Output& out) {
  const auto symtab_index = static_cast<std::uint32_t>(out.sections.size());
  const auto strtab_index = symtab_index + 1;
  out.shstrtab_index = symtab_index + 2;

  RYN_TRY_LET(table, symbol_table(file, out.index_of));
  RYN_TRY(fill_relocation_sections(groups, symtab_index, out));
  OutSection s;
  s.name = ".symtab";
  s.type = SHT_SYMTAB;
  s.link = strtab_index;
  s.info = table.first_global;
  s.align = 4;
  s.entsize = kSymbolSize;
  s.data = std::move(table.entries.data);
  RYN_TRY_LET(symtab_size, size_field(s));
  s.size = symtab_size;
  out.sections.push_back(std::move(s));
  OutSection t;
  t.name = ".strtab";
  t.type = SHT_STRTAB;
  t.data = std::move(table.names.bytes);
  RYN_TRY_LET(strtab_size, size_field(t));
  t.size = strtab_size;
  out.sections.push_back(std::move(t));
  OutSection h;
  h.name = ".shstrtab";
  h.type = SHT_STRTAB;
  out.sections.push_back(std::move(h));

  StringTable section_names{".shstrtab"};
  for (std::size_t k = 1; k < out.sections.size(); ++k) {
    RYN_TRY_LET(offset, section_names.add(out.sections[k].name));
    out.sections[k].name_offset = offset;
  }
  auto& shstrtab = out.sections[out.shstrtab_index];
  shstrtab.data = std::move(section_names.bytes);
  RYN_TRY_LET(shstrtab_size, size_field(shstrtab));
  shstrtab.size = shstrtab_size;
  return {};
}

}  // namespace ryn_sdk::elf::writer
