#pragma once
// What the ELF writer's stages share: little-endian byte output, string tables, the output
// section list with final indexes, and the stages themselves (sections.cpp, tables.cpp,
// layout.cpp).

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ryn_sdk/elf.hpp"

namespace ryn_sdk::elf::writer {

inline constexpr std::uint32_t kHeaderSize = sizeof(Elf32_Ehdr);
inline constexpr std::uint32_t kProgramHeaderSize = sizeof(Elf32_Phdr);
inline constexpr std::uint32_t kSectionHeaderSize = sizeof(Elf32_Shdr);
inline constexpr std::uint32_t kSymbolSize = sizeof(Elf32_Sym);
inline constexpr std::uint32_t kRelSize = sizeof(Elf32_Rel);
inline constexpr std::uint32_t kRelaSize = sizeof(Elf32_Rela);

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

// One section as written, with its header fields.
struct OutSection {
  std::string name;
  std::uint32_t type = 0, flags = 0, address = 0, link = 0, info = 0, align = 1, entsize = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t size = 0;  // sh_size
  std::uint32_t name_offset = 0;
  std::uint32_t offset = 0;
};

// The relocation records of each model section, REL and RELA apart, in model order.
struct RelocationGroups {
  std::vector<std::vector<const Relocation*>> rel;
  std::vector<std::vector<const Relocation*>> rela;

  const std::vector<const Relocation*>& of(std::size_t section, bool is_rela) const {
    return (is_rela ? rela : rel)[section];
  }
};

// The output section list with final indexes.
struct Output {
  std::vector<OutSection> sections = std::vector<OutSection>(1);  // starts with the null section
  std::vector<std::uint32_t> index_of;                            // output index of each model section
  std::vector<std::pair<std::size_t, bool>> reloc_sections;       // (model section, rela) per relocation section
  std::vector<std::size_t> reloc_slot;                            // output index of each relocation section
  std::uint32_t shstrtab_index = 0;
};

// Sections (sections.cpp): the model checked, then the sections given with their
// relocation sections, whose records are still to be written.
std::expected<RelocationGroups, SdkError> check_model(const File& file);
std::expected<Output, SdkError> output_sections(const File& file, const RelocationGroups& groups);

// Tables (tables.cpp): relocation records, .symtab, .strtab and .shstrtab.
void add_tables(const File& file, const RelocationGroups& groups, Output& out);

// Layout (layout.cpp): header, program headers, section contents, section header table.
std::vector<std::uint8_t> lay_out(const File& file, Output& out);

}  // namespace ryn_sdk::elf::writer
