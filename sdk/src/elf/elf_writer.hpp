#pragma once
// What the ELF writer's stages share: little-endian byte output, string tables, the output
// section list with final indexes, the limits of the ELF32 fields, and the stages themselves
// (sections.cpp, tables.cpp, layout.cpp).

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ryn_sdk/elf.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::elf::writer {

inline constexpr std::uint32_t kHeaderSize = sizeof(Elf32_Ehdr);
inline constexpr std::uint32_t kProgramHeaderSize = sizeof(Elf32_Phdr);
inline constexpr std::uint32_t kSectionHeaderSize = sizeof(Elf32_Shdr);
inline constexpr std::uint32_t kSymbolSize = sizeof(Elf32_Sym);
inline constexpr std::uint32_t kRelSize = sizeof(Elf32_Rel);
inline constexpr std::uint32_t kRelaSize = sizeof(Elf32_Rela);

// Section indexes and e_shnum are 16-bit fields below the reserved indexes (no extended
// section numbering), so a file has at most this many sections, the null one included.
inline constexpr std::uint32_t kMaxSections = SHN_LORESERVE - 1;
// The sections the writer adds after the output sections: .symtab, .strtab, .shstrtab.
inline constexpr std::uint32_t kTableSections = 3;
// r_info keeps the symbol index in its upper 24 bits.
inline constexpr std::uint32_t kMaxRelocationSymbol = 0xFFFFFF;
// File offsets, sizes and string table offsets are 32-bit fields.
inline constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// `value` for a field that holds at most `limit`, or the error "{what} {value} is too large
// (at most {limit})"; `what()` names the field and is called on failure only.
template <class What>
std::expected<std::uint32_t, SdkError> checked_field(std::uint64_t value, std::uint32_t limit, const What& what) {
  if (value <= limit) return static_cast<std::uint32_t>(value);
  return std::unexpected(SdkError::object(fmt::format("{} {} is too large (at most {})", what(), value, limit)));
}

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
};

// A string table with the names in order of first insertion (so the bytes depend only on
// the order of the calls).
struct StringTable {
  explicit StringTable(std::string_view name) : table_name(name) {}

  std::string_view table_name;  // for errors
  std::vector<std::uint8_t> bytes{0};
  std::map<std::string, std::uint32_t, std::less<>> offsets;

  // The name's offset, which must fit the 32-bit name fields.
  std::expected<std::uint32_t, SdkError> add(std::string_view name) {
    if (name.empty()) return 0;
    if (auto it = offsets.find(name); it != offsets.end()) return it->second;
    RYN_TRY_LET(offset,
                checked_field(bytes.size(), kMax32, [&] { return fmt::format("string table {} offset", table_name); }));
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

// The output section list with final indexes. output_sections keeps it, with the table
// sections to come, within kMaxSections, so every index fits the 16-bit fields.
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
std::expected<void, SdkError> add_tables(const File& file, const RelocationGroups& groups, Output& out);

// Layout (layout.cpp): header, program headers, section contents, section header table.
std::expected<std::vector<std::uint8_t>, SdkError> lay_out(const File& file, Output& out);

}  // namespace ryn_sdk::elf::writer
