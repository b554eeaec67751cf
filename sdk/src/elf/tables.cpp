// The ELF writer's tables: the symbol table with its string table, the records of the
// relocation sections, and the section name table.
#include "elf_writer.hpp"

namespace ryn_sdk::elf::writer {
namespace {

struct SymbolTable {
  Bytes entries;
  StringTable names;
  std::uint32_t first_global = 0;  // sh_info: one past the last local
};

// The null symbol, then the model's symbols in order.
SymbolTable symbol_table(const File& file, const std::vector<std::uint32_t>& index_of) {
  SymbolTable table;
  Bytes& symtab = table.entries;
  for (int k = 0; k < 4; ++k) symtab.u32(0);  // null symbol
  table.first_global = static_cast<std::uint32_t>(file.symbols.size()) + 1;
  for (std::size_t k = 0; k < file.symbols.size(); ++k) {
    const auto& s = file.symbols[k];
    if (s.binding != STB_LOCAL && table.first_global > k + 1) table.first_global = static_cast<std::uint32_t>(k + 1);
    symtab.u32(s.type == STT_SECTION ? 0 : table.names.add(s.name));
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
  return table;
}

// The records of every relocation section, linked to the symbol table.
void fill_relocation_sections(const RelocationGroups& groups, std::uint32_t symtab_index, Output& out) {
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
    o.size = static_cast<std::uint32_t>(o.data.size());
  }
}

}  // namespace

void add_tables(const File& file, const RelocationGroups& groups, Output& out) {
  const auto symtab_index = static_cast<std::uint32_t>(out.sections.size());
  const auto strtab_index = symtab_index + 1;
  out.shstrtab_index = symtab_index + 2;

  SymbolTable table = symbol_table(file, out.index_of);
  fill_relocation_sections(groups, symtab_index, out);
  OutSection s;
  s.name = ".symtab";
  s.type = SHT_SYMTAB;
  s.link = strtab_index;
  s.info = table.first_global;
  s.align = 4;
  s.entsize = kSymbolSize;
  s.data = std::move(table.entries.data);
  s.size = static_cast<std::uint32_t>(s.data.size());
  out.sections.push_back(std::move(s));
  OutSection t;
  t.name = ".strtab";
  t.type = SHT_STRTAB;
  t.data = std::move(table.names.bytes);
  t.size = static_cast<std::uint32_t>(t.data.size());
  out.sections.push_back(std::move(t));
  OutSection h;
  h.name = ".shstrtab";
  h.type = SHT_STRTAB;
  out.sections.push_back(std::move(h));

  StringTable section_names;
  for (std::size_t k = 1; k < out.sections.size(); ++k) out.sections[k].name_offset = section_names.add(out.sections[k].name);
  out.sections[out.shstrtab_index].data = std::move(section_names.bytes);
  out.sections[out.shstrtab_index].size = static_cast<std::uint32_t>(out.sections[out.shstrtab_index].data.size());
}

}  // namespace ryn_sdk::elf::writer
