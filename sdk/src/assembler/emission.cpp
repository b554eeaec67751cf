// The assembler's emission: bytes and words into the current section, mapping symbols at
// each change between code and data, fixups for symbol references, and labels.
#include "assembler_state.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::assembly {
namespace {

// The width in bytes of the field a data relocation patches.
unsigned data_field_width(RelocationType type) {
  // Abs8 patches one byte; Abs16, BaseWord16 and the three Addr types patch two; Abs64 patches
  // eight; every other type counts as four. emit_data compares this width with the directive's, so
  // %addr16(sym) fits a 2-byte item and fails in a 4-byte one.
  switch (type) {
    case RelocationType::Abs8: return 1;
    case RelocationType::Abs16:
    case RelocationType::BaseWord16:
    case RelocationType::Addr8:
    case RelocationType::Addr16:
    case RelocationType::Addr32: return 2;
    case RelocationType::Abs64: return 8;
    default: return 4;
  }
}

}  // namespace

Result<SectionState*> Assembler::current(bool needs_contents) {
  if (!section_) return fail("no section: use .section first");
  SectionState& s = sections_[*section_];
  // Labels pass needs_contents as false, so they may sit in a SHT_NOBITS section, while any byte
  // emission there fails here.
  if (needs_contents && s.type == SHT_NOBITS) return fail(fmt::format("section {} holds no contents", s.name));
  return &s;
}

Result<void> Assembler::enter(Mode mode) {
  SectionState& s = sections_[*section_];
  // While a native routine still expects operand words, no instruction may start; 4-byte data may
  // still follow.
  if (s.native_words_left != 0 && mode == Mode::Code) return fail(missing_native_operands(s));
  if (s.mode != mode) {
    // A mapping symbol ($c or $d) is recorded at the current offset only when the mode changes, so
    // a run of words of one kind shares a single symbol.
    locals_.push_back({mode == Mode::Code ? "$c" : "$d", *section_, s.size(), STT_NOTYPE, {}});
    s.mode = mode;
  }
  return {};
}

void Assembler::emit_bytes(SectionState& s, std::uint64_t value, unsigned width) {
  // Least significant byte first: value 0x1234 at width 2 appends 0x34, then 0x12.
  for (unsigned k = 0; k < width; ++k) s.data.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

void Assembler::fixup(const Value& value, RelocationType type) {
  // The offset is the section size at this moment, so a fixup must be recorded before the bytes it
  // patches are emitted.
  fixups_.push_back({*section_, sections_[*section_].size(), *value.symbol, value.constant, type, line_});
}

Result<void> Assembler::emit_data(unsigned width, const Value& value) {
  RYN_TRY_LET(s, current(true));
  // Each pending native operand must be a 4-byte item; after a trap word, a 1-byte item fails
  // until the count reaches zero.
  if (s->native_words_left != 0 && width != 4) return fail(missing_native_operands(*s));
  RYN_TRY(enter(Mode::Data));
  if (value.symbol) {
    // With no explicit %operator, the data width picks the plain absolute type.
    RelocationType type = value.operation.value_or(width == 1   ? RelocationType::Abs8
                                                   : width == 2 ? RelocationType::Abs16
                                                   : width == 4 ? RelocationType::Abs32
                                                                : RelocationType::Abs64);
    if (data_field_width(type) != width) return fail("relocation operator does not fit this data size");
    fixup(value, type);
    // Zero bytes hold the place that the fixup recorded just above will patch.
    emit_bytes(*s, 0, width);
  } else {
    const std::int64_t v = value.constant;
    if (width < 8) {
      // Both signed and unsigned forms are accepted: width 1 allows -128 through 255, so -1 and
      // 255 both store 0xFF. Width 8 is not checked because every int64 fits.
      const std::int64_t low = -(std::int64_t{1} << (8 * width - 1));
      const std::int64_t high = (std::int64_t{1} << (8 * width)) - 1;
      if (v < low || v > high) return fail(fmt::format("value {} does not fit {} bytes", v, width));
    }
    emit_bytes(*s, static_cast<std::uint64_t>(v), width);
  }
  // Each data item of width 4 consumes one pending native operand word.
  if (s->native_words_left != 0) --s->native_words_left;
  return {};
}

Result<void> Assembler::emit_word(std::uint32_t word) {
  RYN_TRY_LET(s, current(true));
  RYN_TRY(enter(Mode::Code));
  emit_bytes(*s, word, 4);
  return {};
}

Result<void> Assembler::define_label(const std::string& name) {
  RYN_TRY_LET(s, current(false));
  NameInfo& info = names_[name];
  // A name may be defined once, either as a label or as a constant.
  if (info.label || info.constant) return fail(fmt::format("{} is already defined", name));
  if (info.external) return fail(fmt::format("{} is declared .extern", name));
  if (s->native_words_left != 0) return fail(missing_native_operands(*s));
  info.label = Label{*section_, s->size()};
  info.order = next_order_++;
  // A line recorded earlier, for instance by a reference, is kept.
  if (info.line == 0) info.line = line_;
  // Names starting with .L and names declared global get no local symbol entry.
  if (!name.starts_with(".L") && !info.global) locals_.push_back({name, *section_, s->size(), STT_NOTYPE, name});
  return {};
}

}  // namespace ryn_sdk::assembly
