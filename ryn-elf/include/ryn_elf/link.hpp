#pragma once
// The tile image linker: keeps the sections reachable from the entry symbol and the
// retained symbols, places them first-fit into executable address regions, builds the
// symbol table and applies the relocations.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ryn_elf/error.hpp"
#include "ryn_elf/object.hpp"

namespace ryn_elf {

struct LinkOptions {
  // The base used when `regions` is empty.
  std::uint32_t image_base = 0;
  // Executable regions [start, end) the image may occupy; empty means the single region
  // [image_base, 0xFFFFFFFF). They are sorted; overlaps are not checked.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  // Fixed addresses written into the symbol table after the objects' symbols; they
  // replace same-named entries and are what references to undefined symbols see.
  std::map<std::string, std::uint32_t> externals;
};

struct LinkedSegment {
  std::uint32_t address = 0;  // tile address of the first byte
  std::size_t offset = 0;     // byte offset into the image bytes
  std::size_t size = 0;
  bool operator==(const LinkedSegment&) const = default;
};

struct LinkedImage {
  std::uint32_t base = 0;  // the lowest region start
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;  // in placement order
  std::map<std::string, std::uint32_t> symbols;
  bool operator==(const LinkedImage&) const = default;
};

// A section of one input: (position of the object in the input list, ELF section index).
struct SectionId {
  std::size_t object = 0;
  std::uint32_t section = 0;
  auto operator<=>(const SectionId&) const = default;
};

struct PlacedSection {
  std::size_t object_index = 0;
  std::uint32_t section_index = 0;
  std::uint32_t address = 0;
  std::size_t offset = 0;  // byte offset in the image
  std::size_t size = 0;
};

// Links object files given as bytes; each is parsed first.
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options);

// Links objects parsed once by the caller, for callers that link the same objects many
// times. The result is the same as linking their bytes.
std::expected<LinkedImage, ElfError> link_parsed(std::span<const Object> objects, const LinkOptions& options);

// The sections reachable from `root_symbols` through relocations.
std::expected<std::set<SectionId>, ElfError> reachable_sections(std::span<const Object> objects,
                                                                std::span<const std::string> root_symbols);

// The first placement of that section; "symbol refers to discarded section" when none.
std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements, std::size_t object_index,
                                                 std::uint32_t section_index);

// `value` rounded up to `alignment`, which must be a power of two.
std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment);
std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::uint64_t alignment);

// Whether a symbol is a definition: in a real section (not undefined, not a reserved
// index other than the extended-index escape) and of type object or function, or untyped
// and either not local or not named with a leading "$".
bool is_definition(const Symbol& symbol);

}  // namespace ryn_elf
