// The tile image linker: reachable sections, first-fit placement into address regions,
// the symbol table, relocations and the image's segments.

#include "ryn_elf/link.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ryn_elf/relocation.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/text.hpp"
#include "ryn_support/try.hpp"

namespace ryn_elf {

namespace {

using ryn_support::checked_add;
using ryn_support::log::Level;

// STT_FILE symbols may also use SHN_ABS, but their value is not an address, so they are not
// treated as absolute.
bool is_absolute(const Symbol& symbol) {
  return symbol.shndx == SHN_ABS && symbol.type != STT_FILE;
}

bool is_undefined(const Symbol& symbol) { return symbol.shndx == SHN_UNDEF; }

// Whether a kept section gets a place in the image.
bool is_placed_kind(const Section& section) {
  // Placed: allocated PROGBITS that is executable or not TLS, and any non-TLS NOBITS whether
  // allocated or not. Every other type (symbol tables, relocation sections, notes) is never
  // placed, and a PROGBITS section flagged ALLOC and TLS is dropped.
  bool alloc = (section.flags & SHF_ALLOC) != 0;
  bool exec = (section.flags & SHF_EXECINSTR) != 0;
  bool tls = (section.flags & SHF_TLS) != 0;
  if (section.type == SHT_PROGBITS) return alloc && (exec || !tls);
  if (section.type == SHT_NOBITS) return !tls;
  return false;
}

using Definitions = std::unordered_map<std::string_view, SectionId>;

// Non-local definitions by name; a repeated name is an error even if never reached.
std::expected<Definitions, ElfError> definitions_table(std::span<const Object> objects) {
  // Keys are views into the objects' own name storage, so the table is valid only while the
  // objects live.
  Definitions table;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    auto symbols = objects[o].symbols();
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      const Symbol& symbol = symbols[i];
      // Locals may repeat across objects; weak symbols are not local, so two weak definitions of
      // one name also collide. Absolute symbols are not definitions and never enter.
      if (!is_definition(symbol) || symbol.binding == STB_LOCAL || !symbol.name || !symbol.section) continue;
      if (!table.emplace(*symbol.name, SectionId{o, *symbol.section}).second) {
        return link_error(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }
  return table;
}

std::expected<std::set<SectionId>, ElfError> reachable_from(std::span<const Object> objects,
                                                            const Definitions& definitions,
                                                            std::span<const std::string> roots) {
  // Depth-first work stack; the kept set below doubles as the visited set.
  std::vector<SectionId> work;
  work.reserve(roots.size());
  for (const auto& root : roots) {
    auto found = definitions.find(root);
    // Every root, the entry symbol included, must be defined in an object; a name given only in
    // `externals` fails here.
    if (found == definitions.end()) return link_error(fmt::format("missing retained symbol {}", root));
    work.push_back(found->second);
  }
  std::set<SectionId> kept;
  while (!work.empty()) {
    SectionId id = work.back();
    work.pop_back();
    // A section pushed twice is expanded once, which also ends cycles between sections.
    if (!kept.insert(id).second) continue;
    const Object& object = objects[id.object];
    // Symbol section indexes are not checked against the section count, so a bad index first
    // becomes an error here.
    if (auto section = object.section(id.section); !section) return object_error(section.error());
    for (const Relocation& record : object.relocations(id.section)) {
      if (record.symbol == 0) continue;
      auto symbol = object.symbol(record.symbol);
      if (!symbol) return object_error(symbol.error());
      // A symbol with a section, local or global, keeps that section of the same object directly,
      // without a name look-up.
      if ((*symbol)->section) {
        work.push_back(SectionId{id.object, *(*symbol)->section});
        continue;
      }
      if (!(*symbol)->name) {
        return object_error(
            ObjectError{ObjectError::Kind::Malformed, fmt::format("symbol {} has no readable name", record.symbol)});
      }
      // A name with no definition keeps nothing; it may be an external or absolute, and unresolved
      // names are reported only when relocations are applied.
      if (auto found = definitions.find(*(*symbol)->name); found != definitions.end()) work.push_back(found->second);
    }
  }
  return kept;
}

// Where each placed section went, by object and section index, for constant-time
// look-ups (the answer is the same as `placement`'s first match: a section is placed once).
class PlacementIndex {
 public:
  // Each object gets one slot per section, initially kNone; the first placement of a pair wins,
  // matching `placement`'s linear search.
  PlacementIndex(std::span<const Object> objects, std::span<const PlacedSection> placements)
      : placements_(placements), slots_(objects.size()) {
    for (std::size_t o = 0; o < objects.size(); ++o) slots_[o].assign(objects[o].sections().size(), kNone);
    for (std::size_t p = 0; p < placements.size(); ++p) {
      auto& slot = slots_[placements[p].object_index][placements[p].section_index];
      if (slot == kNone) slot = p;
    }
  }

  const PlacedSection* find(std::size_t object, std::uint32_t section) const {
    // The section index is bounds-checked because symbol section indexes are unchecked; `object`
    // must index the objects the index was built from.
    if (section >= slots_[object].size() || slots_[object][section] == kNone) return nullptr;
    return &placements_[slots_[object][section]];
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // A view of the caller's placements, which must outlive this index.
  std::span<const PlacedSection> placements_;
  std::vector<std::vector<std::size_t>> slots_;
};

// Renders {name: address, ...} in map order (ascending names), each name in its debug_str form and
// each address in decimal.
std::string symbols_debug(const std::map<std::string, std::uint32_t>& symbols) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, address] : symbols) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", ryn_support::debug_str(name), address);
  }
  out += "}";
  return out;
}

// A half-open range [start, end).
struct Region {
  std::uint32_t start;
  std::uint32_t end;
};

// Visits objects in input order and their sections in table order, so the layout is deterministic.
// Requires non-empty regions, sorted, each with start < end; `image_size` receives the total byte
// count.
std::expected<std::vector<PlacedSection>, ElfError> place_sections(std::span<const Object> objects,
                                                                   const std::set<SectionId>& kept,
                                                                   std::span<const Region> regions,
                                                                   std::size_t& image_size) {
  std::vector<PlacedSection> placements;
  // `running` is the next free address; `region` only advances, so a gap left in an earlier region
  // is never reused.
  std::uint32_t running = regions.front().start;
  std::size_t region = 0;
  image_size = 0;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const Section& section : objects[o].sections()) {
      // Zero-size sections get no placement, so symbols in them are left out of the table and
      // relocations against them report a discarded section.
      if (section.index == 0 || !is_placed_kind(section) || section.size == 0) continue;
      if (!kept.contains(SectionId{o, section.index})) continue;
      // ELF alignment 0 means no constraint, handled as 1.
      auto alignment = ryn_support::narrow<std::size_t>(section.alignment == 0 ? 1 : section.alignment);
      if (!alignment) return link_error("section alignment overflow");
      auto size = ryn_support::narrow<std::size_t>(section.size);
      if (!size) return link_error("section size overflow");

      const std::uint32_t remembered_address = running;
      const std::size_t remembered_region = region;
      std::uint32_t candidate = 0;
      while (true) {
        // std::max lifts `running` to the region start when a region begins past it.
        RYN_TRY_LET(aligned, align_address(std::max(running, regions[region].start), *alignment));
        candidate = aligned;
        if (*size > 0xFFFFFFFFu) return link_error("section size exceeds address space");
        std::uint64_t end = std::uint64_t{candidate} + *size;
        // The end is exclusive, so a section ending exactly at the region end fits. Example:
        // region [0x1000, 0x2000), running 0x1FF0, alignment 16, size 0x20 gives end 0x2010, so
        // the loop tries the next region.
        if (end <= 0xFFFFFFFFu && end <= regions[region].end) break;
        if (++region == regions.size()) {
          return link_error(
              fmt::format("retained section {} cannot fit executable regions", section.name.value_or("?")));
        }
        // Moving to a later region restarts at that region's start.
        running = regions[region].start;
      }
      // Alignment padding enters the image only within the same region: running 0x1004, alignment
      // 16 gives candidate 0x1010 and 12 zero bytes. After a region change the section's bytes
      // directly follow the previous ones, so offsets and addresses diverge and the segment pass
      // splits there.
      if (region == remembered_region) {
        auto grown = checked_add<std::size_t>(image_size, candidate - remembered_address);
        if (!grown) return link_error("image size overflow");
        image_size = *grown;
      }
      // The offset is taken after padding, so offset and address describe the same first byte.
      placements.push_back(PlacedSection{o, section.index, candidate, image_size, *size});
      auto grown = checked_add<std::size_t>(image_size, *size);
      if (!grown) return link_error("image size overflow");
      image_size = *grown;
      auto next = checked_add<std::uint32_t>(candidate, static_cast<std::uint32_t>(*size));
      if (!next) return link_error("image address overflow");
      running = *next;
    }
  }
  return placements;
}

// Must run after placement, since addresses come from it, and before relocations, which resolve
// undefined names through it.
std::expected<std::map<std::string, std::uint32_t>, ElfError> symbol_table(std::span<const Object> objects,
                                                                           const PlacementIndex& placed,
                                                                           const LinkOptions& options) {
  std::map<std::string, std::uint32_t> table;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    auto symbols = objects[o].symbols();
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      const Symbol& symbol = symbols[i];
      bool absolute = is_absolute(symbol);
      if (!is_definition(symbol) && !absolute) continue;
      std::string_view name = symbol.name.value_or(std::string_view{});
      // Local definitions are entered too; only unnamed symbols and absolute locals are left out,
      // so two placed locals of one name collide below.
      if (name.empty() || (absolute && symbol.binding == STB_LOCAL)) continue;
      std::uint32_t address = 0;
      if (absolute) {
        // Absolute values must fit the 32-bit tile address space.
        if (symbol.value > 0xFFFFFFFFu) return link_error("absolute symbol value overflow");
        address = static_cast<std::uint32_t>(symbol.value);
      } else {
        // A definition has a real section index, so `section` is set; symbols in sections that
        // were not placed are left out of the table.
        const PlacedSection* where = placed.find(o, *symbol.section);
        if (where == nullptr) continue;
        auto sum = checked_add<std::uint64_t>(where->address, symbol.value);
        if (!sum || *sum > 0xFFFFFFFFu) return link_error("symbol address overflow");
        address = static_cast<std::uint32_t>(*sum);
      }
      // Absolute and section-relative symbols share one namespace, so they also collide with each
      // other.
      if (!table.emplace(std::string(name), address).second) {
        return link_error(fmt::format("duplicate symbol {}", name));
      }
    }
  }
  // Externals are written after the duplicate checks with operator[], so they silently replace
  // same-named definitions.
  for (const auto& [name, address] : options.externals) table[name] = address;
  return table;
}

// The address a relocation record refers to, before its addend.
std::expected<std::int64_t, ElfError> relocation_target(const Object& object, std::size_t object_index,
                                                        const Relocation& record, const PlacementIndex& placed,
                                                        const std::map<std::string, std::uint32_t>& symbols) {
  // Index 0 means the record names no symbol.
  if (record.symbol == 0) return link_error("unsupported relocation target Absolute");
  auto found = object.symbol(record.symbol);
  if (!found) return object_error(found.error());
  const Symbol& symbol = **found;
  // Undefined symbols resolve by name through the final table, so a definition in any object or an
  // external satisfies them.
  if (is_undefined(symbol)) {
    if (!symbol.name) {
      return object_error(
          ObjectError{ObjectError::Kind::Malformed, fmt::format("symbol {} has no readable name", record.symbol)});
    }
    auto entry = symbols.find(std::string(*symbol.name));
    if (entry == symbols.end()) return link_error(fmt::format("undefined symbol {}", *symbol.name));
    return static_cast<std::int64_t>(entry->second);
  }
  // Absolute symbols use their own value even when they are local and so absent from the table.
  if (is_absolute(symbol)) {
    if (symbol.value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return link_error("relocation value overflow");
    }
    return static_cast<std::int64_t>(symbol.value);
  }
  // Reserved indexes other than undefined and absolute (for example common) have no section and
  // cannot be resolved.
  if (!symbol.section) return link_error("relocation symbol has no section");
  // Section-relative symbols resolve against this object's own placement, not by name, so locals
  // and section symbols work.
  const PlacedSection* where = placed.find(object_index, *symbol.section);
  if (where == nullptr) return link_error("symbol refers to discarded section");
  auto sum = checked_add<std::uint64_t>(where->address, symbol.value);
  // The result must fit std::int64_t so the signed addend can be added next.
  if (!sum || *sum > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return link_error("relocation value overflow");
  }
  return static_cast<std::int64_t>(*sum);
}

std::expected<void, ElfError> apply_relocations(std::span<const Object> objects,
                                                std::span<const PlacedSection> placements,
                                                const PlacementIndex& placed,
                                                const std::map<std::string, std::uint32_t>& symbols,
                                                std::uint32_t image_base, std::vector<std::uint8_t>& image) {
  // Only placed sections are patched; relocations of discarded sections are never applied.
  for (const PlacedSection& section : placements) {
    const Object& object = objects[section.object_index];
    // A record patches only its own section: an offset past the section's end must not
    // reach into the section placed after it.
    auto bytes = std::span<std::uint8_t>(image).subspan(section.offset, section.size);
    for (const Relocation& record : object.relocations(section.section_index)) {
      RYN_TRY_LET(target, relocation_target(object, section.object_index, record, placed, symbols));
      auto value = ryn_support::checked_add<std::int64_t>(target, record.addend);
      if (!value) return link_error("relocation value overflow");
      // Example: target 0x100 with addend -0x200 is rejected here.
      if (*value < 0) return link_error("negative relocation value");
      // Guards that the image offset of the patched bytes fits; the in-section bound is checked by
      // apply_relocation against `bytes`.
      if (!checked_add<std::uint64_t>(section.offset, record.offset)) return link_error("relocation offset overflow");
      auto location = ryn_support::narrow<std::size_t>(record.offset);
      if (!location) return link_error("relocation outside section");
      // `image_base` is the lowest region start, which types 6 and 9 subtract from.
      RYN_TRY(apply_relocation(bytes, *location, record.type, static_cast<std::uint64_t>(*value), image_base));
    }
  }
  return {};
}

}  // namespace

bool is_definition(const Symbol& symbol) {
  if (symbol.shndx == SHN_UNDEF) return false;
  if (symbol.shndx >= SHN_LORESERVE && symbol.shndx != SHN_XINDEX) return false;
  if (symbol.type == STT_OBJECT || symbol.type == STT_FUNC) return true;
  if (symbol.type != STT_NOTYPE) return false;
  // A local untyped "$d" is not a definition, but a global untyped "$d" is; a local untyped symbol
  // whose name cannot be read counts as a definition.
  return symbol.binding != STB_LOCAL || !symbol.name || !symbol.name->starts_with('$');
}

std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment) {
  // A power of two has a single set bit: 8 & 7 == 0 passes, while 6 & 5 == 4 is rejected.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return link_error("non-power-of-two section alignment");
  auto aligned = ryn_support::checked_align_up(value, alignment);
  if (!aligned) return link_error("alignment overflow");
  return *aligned;
}

std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::uint64_t alignment) {
  RYN_TRY_LET(aligned, align(address, alignment));
  // Example: 0xFFFFFFF1 aligned to 16 is 0x100000000 and fails here.
  if (aligned > 0xFFFFFFFFu) return link_error("aligned address overflow");
  return static_cast<std::uint32_t>(aligned);
}

// Linear search; PlacementIndex gives the same answer in constant time.
std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements, std::size_t object_index,
                                                 std::uint32_t section_index) {
  for (const auto& placed : placements) {
    if (placed.object_index == object_index && placed.section_index == section_index) return placed;
  }
  return link_error("symbol refers to discarded section");
}

std::expected<std::set<SectionId>, ElfError> reachable_sections(std::span<const Object> objects,
                                                                std::span<const std::string> root_symbols) {
  // Duplicate global definitions fail here before any reachability is computed.
  RYN_TRY_LET(definitions, definitions_table(objects));
  return reachable_from(objects, definitions, root_symbols);
}

namespace {

void log_start(std::size_t objects, const LinkOptions& options) {
  RYN_EVENT(Level::Info, kLogTarget, "linking tile image", {"objects", objects},
            {"base", ryn_support::hex_address(options.image_base)}, {"entry", options.entry_symbol});
}

// Declared ahead so `link` and `link_parsed` share it while it stays internal to this file.
std::expected<LinkedImage, ElfError> link_objects(std::span<const Object> objects, const LinkOptions& options);

}  // namespace

// Stops at the first object that fails to parse; `parsed` keeps the objects alive while the link
// holds views into them.
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options) {
  log_start(objects.size(), options);
  std::vector<Object> parsed;
  parsed.reserve(objects.size());
  for (const auto& bytes : objects) {
    auto object = Object::parse(bytes);
    if (!object) return object_error(object.error());
    parsed.push_back(std::move(*object));
  }
  return link_objects(parsed, options);
}

std::expected<LinkedImage, ElfError> link_parsed(std::span<const Object> objects, const LinkOptions& options) {
  log_start(objects.size(), options);
  return link_objects(objects, options);
}

namespace {

// The entry comes first among the roots; a root listed twice is harmless, because the kept set
// deduplicates.
std::expected<LinkedImage, ElfError> link_objects(std::span<const Object> objects, const LinkOptions& options) {
  std::vector<std::string> roots;
  roots.reserve(options.retained_symbols.size() + 1);
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  RYN_TRY_LET(kept, reachable_sections(objects, roots));
  RYN_EVENT(Level::Debug, kLogTarget, "retained reachable sections", {"sections", kept.size()});

  std::vector<Region> regions;
  if (options.regions.empty()) {
    regions.push_back(Region{options.image_base, 0xFFFFFFFFu});
  } else {
    for (auto [start, end] : options.regions) regions.push_back(Region{start, end});
    // Sorted by start, then end, so the first region has the lowest start.
    std::sort(regions.begin(), regions.end(),
              [](const Region& a, const Region& b) { return std::pair(a.start, a.end) < std::pair(b.start, b.end); });
  }
  for (const Region& region : regions) {
    // Rejects empty regions (start == end) and reversed ones; with no regions, an image_base of
    // 0xFFFFFFFF fails here.
    if (region.start >= region.end) return link_error("invalid executable region");
  }
  // When regions are given, the base is the lowest region start, not `options.image_base`.
  const std::uint32_t image_base = regions.front().start;

  std::size_t image_size = 0;
  RYN_TRY_LET(placements, place_sections(objects, kept, regions, image_size));
  PlacementIndex placed(objects, placements);

  LinkedImage image;
  image.base = image_base;
  // Zero-filled, so alignment gaps and NOBITS sections read as zero.
  image.bytes.assign(image_size, 0);
  for (const PlacedSection& section : placements) {
    auto found = objects[section.object_index].section(section.section_index);
    if (!found) return object_error(found.error());
    if ((*found)->type == SHT_NOBITS) continue;
    auto contents = (*found)->contents;
    // The section's (decompressed) contents must match the size it was placed with.
    if (contents.size() != section.size) return link_error("section data size mismatch");
    std::copy(contents.begin(), contents.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(section.offset));
  }

  RYN_TRY_LET(symbols, symbol_table(objects, placed, options));
  image.symbols = std::move(symbols);
  RYN_EVENT(Level::Debug, kLogTarget, "resolved linked symbols", {"symbols", symbols_debug(image.symbols)});

  RYN_TRY(apply_relocations(objects, placements, placed, image.symbols, image_base, image.bytes));

  // Looked up in the final table, so an external named like the entry replaces the object's
  // address.
  auto entry = image.symbols.find(options.entry_symbol);
  if (entry == image.symbols.end()) return link_error(fmt::format("missing entry symbol {}", options.entry_symbol));
  image.entry = entry->second;

  // Worked example: A at 0x1000, offset 0, size 4; B at 0x1010, offset 0x10, size 8. Both
  // distances are 0xC, so they form one segment of size 0x18. A section moved to a later region
  // has a different distance and opens a new segment.
  for (const PlacedSection& section : placements) {
    if (!image.segments.empty()) {
      LinkedSegment& last = image.segments.back();
      // Same distance in addresses and in image offsets: the section continues the
      // segment, alignment gap included.
      std::uint64_t address_end = std::uint64_t{last.address} + last.size;
      std::size_t offset_end = last.offset + last.size;
      // The >= checks keep the unsigned subtractions from wrapping before the distances are
      // compared.
      if (section.address >= address_end && section.offset >= offset_end &&
          section.address - address_end == section.offset - offset_end) {
        last.size = section.offset + section.size - last.offset;
        continue;
      }
    }
    image.segments.push_back(LinkedSegment{section.address, section.offset, section.size});
  }

  RYN_EVENT(Level::Info, kLogTarget, "tile image linked", {"bytes", image.bytes.size()},
            {"symbols", image.symbols.size()}, {"entry", ryn_support::hex_address(image.entry)});
  return image;
}

}  // namespace

}  // namespace ryn_elf
