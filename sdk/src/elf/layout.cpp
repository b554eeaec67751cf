// The ELF writer's layout and entry point: the file header, one program header per
// loaded section of an executable, the section contents and the section header table,
// at file offsets that fit 32 bits.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "elf_writer.hpp"
#include "ryn_elf/toolchain.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::elf {
namespace writer {
namespace {

// The output indexes of the sections an executable loads: allocated, not empty.
std::vector<std::size_t> load_sections(const File& file, const Output& out) {
  std::vector<std::size_t> loads;
  if (file.type != ET_EXEC) return loads;
  for (std::size_t i = 0; i < file.sections.size(); ++i) {
    if ((file.sections[i].flags & SHF_ALLOC) != 0 && out.sections[out.index_of[i]].size != 0) {
      loads.push_back(out.index_of[i]);
    }
  }
  return loads;
}

// Where each section starts, the section header table's offset and the file's size, all
// checked against the 32-bit offset fields before any bytes are gathered.
struct Placement {
  std::uint32_t shoff = 0;
  std::uint32_t file_size = 0;
};

std::expected<Placement, SdkError> place(Output& out, std::size_t loads) {
  using ryn_support::checked_add;
  using ryn_support::checked_align_up;
  // 64-bit sums of 32-bit sizes cannot overflow; an overflow would still fail the check.
  std::uint64_t end = kHeaderSize + std::uint64_t{loads} * kProgramHeaderSize;
  for (std::size_t k = 1; k < out.sections.size(); ++k) {
    auto& o = out.sections[k];
    const auto offset = checked_align_up<std::uint64_t>(end, std::max<std::uint32_t>(o.align, 1)).value_or(UINT64_MAX);
    RYN_TRY_LET(stored, checked_field(offset, kMax32, [&] { return fmt::format("section {} offset", o.name); }));
    o.offset = stored;
    end = checked_add<std::uint64_t>(offset, o.type == SHT_NOBITS ? 0 : o.data.size()).value_or(UINT64_MAX);
  }
  const auto shoff = checked_align_up<std::uint64_t>(end, 4).value_or(UINT64_MAX);
  RYN_TRY_LET(stored_shoff, checked_field(shoff, kMax32, [] { return std::string("section header table offset"); }));
  const auto size = checked_add<std::uint64_t>(shoff, std::uint64_t{out.sections.size()} * kSectionHeaderSize);
  RYN_TRY_LET(file_size, checked_field(size.value_or(UINT64_MAX), kMax32, [] { return std::string("file size"); }));
  return Placement{stored_shoff, file_size};
}

void append_section_headers(Bytes& body, const Output& out) {
  for (const auto& o : out.sections) {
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
}

// The file header followed by the program headers.
Bytes file_header(const File& file, const Output& out, const std::vector<std::size_t>& loads, std::uint32_t shoff) {
  Bytes head;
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
  // Counts and indexes within kMaxSections (output_sections), so below the reserved values.
  head.u16(static_cast<std::uint16_t>(loads.size()));
  head.u16(kSectionHeaderSize);
  head.u16(static_cast<std::uint16_t>(out.sections.size()));
  head.u16(static_cast<std::uint16_t>(out.shstrtab_index));
  for (std::size_t k : loads) {
    const auto& o = out.sections[k];
    head.u32(PT_LOAD);
    head.u32(o.offset);
    head.u32(o.address);
    head.u32(o.address);
    head.u32(o.type == SHT_NOBITS ? 0 : o.size);
    head.u32(o.size);
    head.u32(PF_R | ((o.flags & SHF_WRITE) != 0 ? PF_W : 0u) | ((o.flags & SHF_EXECINSTR) != 0 ? PF_X : 0u));
    head.u32(o.align);
  }
  return head;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SdkError> lay_out(const File& file, Output& out) {
  const std::vector<std::size_t> loads = load_sections(file, out);
  RYN_TRY_LET(placement, place(out, loads.size()));
  Bytes body;
  body.data.reserve(placement.file_size);
  body.data.resize(kHeaderSize + loads.size() * kProgramHeaderSize);
  for (std::size_t k = 1; k < out.sections.size(); ++k) {
    const auto& o = out.sections[k];
    body.data.resize(o.offset);  // zero padding up to the section's alignment
    if (o.type != SHT_NOBITS) body.append(o.data);
  }
  body.data.resize(placement.shoff);
  append_section_headers(body, out);
  const Bytes head = file_header(file, out, loads, placement.shoff);
  std::memcpy(body.data.data(), head.data.data(), head.data.size());
  return std::move(body.data);
}

}  // namespace writer

std::expected<std::vector<std::uint8_t>, SdkError> write(const File& file) {
  RYN_TRY_LET(groups, writer::check_model(file));
  RYN_TRY_LET(out, writer::output_sections(file, groups));
  RYN_TRY(writer::add_tables(file, groups, out));
  return writer::lay_out(file, out);
}

}  // namespace ryn_sdk::elf
