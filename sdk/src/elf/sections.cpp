// The ELF writer's sections: the model checked, compressed sections encoded, and the
// output section list with a REL and a RELA section after each section that has records,
// within the section count that 16-bit indexes allow.
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include "elf_writer.hpp"
#include "ryn_elf/toolchain.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::elf::writer {
namespace {

// An ELF compression header followed by the zlib or zstd stream of the section's data.
std::expected<std::vector<std::uint8_t>, SdkError> compress(const Section& section) {
  RYN_TRY_LET(size,
              checked_field(section.data.size(), kMax32, [&] { return fmt::format("section {} size", section.name); }));
  Bytes out;
  out.u32(section.compression == ryn_elf::Compression::Zlib ? ELFCOMPRESS_ZLIB : ryn_elf::kElfCompressZstd);
  out.u32(size);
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

bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A model section as written: its contents, stored compressed or as given.
std::expected<OutSection, SdkError> out_section(const Section& s) {
  auto size_field = [&](std::size_t size) {
    return checked_field(size, kMax32, [&] { return fmt::format("section {} size", s.name); });
  };
  OutSection o;
  o.name = s.name;
  o.type = s.type;
  o.flags = s.flags;
  o.address = s.address;
  o.align = s.align;
  if (s.type == SHT_NOBITS) {
    o.size = s.nobits_size;
  } else if (s.compression != ryn_elf::Compression::None) {
    RYN_TRY_LET(compressed, compress(s));
    o.data = std::move(compressed);
    o.flags |= SHF_COMPRESSED;
    o.align = 4;
    RYN_TRY_LET(size, size_field(o.data.size()));
    o.size = size;
  } else {
    RYN_TRY_LET(size, size_field(s.data.size()));
    o.data = s.data;
    o.size = size;
  }
  return o;
}

}  // namespace

// Locals before globals, valid indexes, power-of-two alignments, no compressed allocated
// sections, symbol indexes that fit relocation records; the relocations grouped by the
// section they patch.
std::expected<RelocationGroups, SdkError> check_model(const File& file) {
  const std::size_t n = file.sections.size();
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
    if (section.compression != ryn_elf::Compression::None && (section.flags & SHF_ALLOC) != 0) {
      return std::unexpected(SdkError::object(fmt::format("allocated section {} cannot be compressed", section.name)));
    }
  }
  RelocationGroups groups{std::vector<std::vector<const Relocation*>>(n), std::vector<std::vector<const Relocation*>>(n)};
  for (const auto& r : file.relocations) {
    if (r.section >= n || r.symbol >= file.symbols.size() || r.type > 0xFF) {
      return std::unexpected(SdkError::object("relocation names no section, symbol or valid type"));
    }
    // The symbol's index in .symtab, after the null symbol.
    RYN_TRY(checked_field(r.symbol + 1, kMaxRelocationSymbol, [] { return std::string("relocation symbol index"); }));
    (r.rela ? groups.rela : groups.rel)[r.section].push_back(&r);
  }
  return groups;
}

std::expected<Output, SdkError> output_sections(const File& file, const RelocationGroups& groups) {
  Output out;
  out.index_of.resize(file.sections.size());
  for (std::size_t i = 0; i < file.sections.size(); ++i) {
    const auto& s = file.sections[i];
    RYN_TRY_LET(o, out_section(s));
    out.index_of[i] = static_cast<std::uint32_t>(out.sections.size());
    out.sections.push_back(std::move(o));
    for (bool is_rela : {false, true}) {
      if (groups.of(i, is_rela).empty()) continue;
      OutSection r;
      r.name = (is_rela ? ".rela" : ".rel") + s.name;
      r.type = is_rela ? SHT_RELA : SHT_REL;
      r.flags = SHF_INFO_LINK;
      r.align = 4;
      r.entsize = is_rela ? kRelaSize : kRelSize;
      r.info = out.index_of[i];
      out.reloc_slot.push_back(out.sections.size());
      out.reloc_sections.emplace_back(i, is_rela);
      out.sections.push_back(std::move(r));
    }
  }
  // Checked before any index is stored in a 16-bit field.
  const std::size_t count = out.sections.size() + kTableSections;
  if (count > kMaxSections) {
    return std::unexpected(SdkError::object(fmt::format("too many sections: {} (at most {})", count, kMaxSections)));
  }
  return out;
}

}  // namespace ryn_sdk::elf::writer
