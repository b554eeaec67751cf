// The assembler's instructions: the native trap word, and one handler per instruction
// form that reads its operands and encodes its word.
#include <limits>

#include "assembler_state.hpp"
#include "ryn_sdk/native_traps.hpp"
#include "ryn_support/try.hpp"

namespace ryn_sdk::assembly {

namespace ex = ryn_exchange;

Result<void> Assembler::instruction(std::string_view mnemonic) {
  RYN_TRY_LET(s, current(true));
  // Any instruction, native included, fails while a previous native trap still lacks operand
  // words.
  if (s->native_words_left != 0) return fail(missing_native_operands(*s));
  // native is handled apart because it must also set the pending operand count on the section.
  if (mnemonic == "native") return native_instruction(*s);
  RYN_TRY_LET(word, encode_instruction(mnemonic));
  return emit_word(word);
}

Result<std::uint32_t> Assembler::encode_instruction(std::string_view mnemonic) {
  if (mnemonic == "setzi" || mnemonic == "brz" || mnemonic == "call") return register_target_instruction(mnemonic);
  if (mnemonic == "br") return br_instruction();
  if (mnemonic == "put") return put_instruction();
  if (mnemonic == "ld32" || mnemonic == "st32") return load_store_instruction(mnemonic);
  if (mnemonic == "add") return add_instruction();
  // An unmatched mnemonic fails with its name in the message.
  if (mnemonic == "sans" || mnemonic == "sync" || mnemonic == "delay") return control_instruction(mnemonic);
  return fail(fmt::format("unknown instruction {}", mnemonic));
}

// native NAME: the trap word; the routine's operand words follow as data.
Result<void> Assembler::native_instruction(SectionState& s) {
  RYN_TRY_LET(name, name_operand());
  RYN_TRY(expect_end());
  auto info = find_native_trap(name);
  if (!info) return fail(fmt::format("unknown native routine {}", name));
  // The count is set only after the trap word is emitted, because enter(Mode::Code) fails while
  // operands are pending.
  RYN_TRY(emit_word(native_trap_word(info->trap)));
  s.native_words_left = info->operand_words;
  s.native_name = name;
  return {};
}

// An operand that is either a constant or a relocatable reference of one field type.
Result<Value> Assembler::field_operand(RelocationType field) {
  RYN_TRY_LET(v, expression());
  // Without an operator, a symbol reference takes the field type of the instruction; an explicit
  // operator must name that same field.
  if (v.operation && *v.operation != field) return fail("relocation operator does not fit this operand");
  return v;
}

Result<std::uint32_t> Assembler::instruction_word(
    const std::expected<std::uint32_t, ryn_exchange::ExchangeError>& word) {
  if (word) return *word;
  // Encoder errors become assembler failures carrying the encoder's reason text.
  return fail(fmt::format("operand out of range ({})", word.error().schedule_reason()));
}

// setzi $mR, EXPR   brz $mR, EXPR   call $mR, EXPR: a register and a constant or a symbol.
Result<std::uint32_t> Assembler::register_target_instruction(std::string_view mnemonic) {
  RYN_TRY_LET(reg, register_operand());
  RYN_TRY(expect(","));
  // setzi patches a 20-bit absolute field; brz and call patch a 19-bit word field.
  const RelocationType field = mnemonic == "setzi" ? RelocationType::Abs20 : RelocationType::Word19;
  RYN_TRY_LET(v, field_operand(field));
  RYN_TRY(expect_end());
  // A symbol is encoded as 0 here and filled in later by its fixup.
  const std::int64_t operand = v.symbol ? 0 : v.constant;
  // This only ensures the value fits 32 bits unsigned; the encoder checks the narrower field and
  // reports through instruction_word.
  if (operand < 0 || operand > 0xFFFFFFFF) return fail("operand out of range");
  const auto u = static_cast<std::uint32_t>(operand);
  RYN_TRY_LET(word, mnemonic == "setzi" ? instruction_word(ex::encode_setzi_m(reg, u))
                    : mnemonic == "brz" ? instruction_word(ex::encode_brz_m_immediate(reg, u))
                                        : instruction_word(ex::encode_call_m_immediate(reg, u)));
  // The fixup is recorded before instruction() emits the word, so its offset is the offset that
  // word will occupy.
  if (v.symbol) fixup(v, field);
  return word;
}

// br $mR
Result<std::uint32_t> Assembler::br_instruction() {
  RYN_TRY_LET(reg, register_operand());
  RYN_TRY(expect_end());
  return instruction_word(ex::encode_br_m(reg));
}

// put SPECIAL, $mR
Result<std::uint32_t> Assembler::put_instruction() {
  // The special register number must be a constant; a symbol fails in constant_expression.
  RYN_TRY_LET(special, constant_expression());
  RYN_TRY(expect(","));
  RYN_TRY_LET(reg, register_operand());
  RYN_TRY(expect_end());
  if (special < 0 || special > 0xFF) return fail("special register out of range");
  return instruction_word(ex::encode_put_special_m(static_cast<std::uint8_t>(special), reg));
}

// ld32 $mD, $mB, $mX, EXPR   st32 $mS, $mB, $mX, EXPR
Result<std::uint32_t> Assembler::load_store_instruction(std::string_view mnemonic) {
  std::uint8_t regs[3] = {};
  // Every register, the third included, must be followed by a comma before the offset.
  for (auto& reg : regs) {
    RYN_TRY_LET(r, register_operand());
    reg = r;
    RYN_TRY(expect(","));
  }
  // The offset allows no relocation, only a constant in 0..0xFFFF.
  RYN_TRY_LET(offset, constant_expression());
  RYN_TRY(expect_end());
  if (offset < 0 || offset > 0xFFFF) return fail(fmt::format("operand out of range ({} operand)", mnemonic));
  const auto o = static_cast<std::uint16_t>(offset);
  return instruction_word(mnemonic == "ld32" ? ex::encode_ld32_m_immediate(regs[0], regs[1], regs[2], o)
                                             : ex::encode_st32_m_immediate(regs[0], regs[1], regs[2], o));
}

// add $mD, $mS, EXPR
Result<std::uint32_t> Assembler::add_instruction() {
  RYN_TRY_LET(destination, register_operand());
  RYN_TRY(expect(","));
  RYN_TRY_LET(source, register_operand());
  RYN_TRY(expect(","));
  RYN_TRY_LET(immediate, constant_expression());
  RYN_TRY(expect_end());
  // The immediate must fit a signed 32-bit value; for example, 0x80000000 is rejected.
  if (immediate < std::numeric_limits<std::int32_t>::min() || immediate > std::numeric_limits<std::int32_t>::max()) {
    return fail("operand out of range (add immediate operand)");
  }
  return instruction_word(ex::encode_add_m_immediate(destination, source, static_cast<std::int32_t>(immediate)));
}

// sans EXPR   sync EXPR   delay EXPR
Result<std::uint32_t> Assembler::control_instruction(std::string_view mnemonic) {
  RYN_TRY_LET(v, constant_expression());
  RYN_TRY(expect_end());
  // delay takes 0..0x7FFFF; sans and sync take 0..0xFF.
  const std::int64_t limit = mnemonic == "delay" ? 0x7FFFF : 0xFF;
  if (v < 0 || v > limit) return fail(fmt::format("operand out of range ({} operand)", mnemonic));
  const auto u = static_cast<std::uint32_t>(v);
  return mnemonic == "sans"   ? ex::sans(static_cast<std::uint8_t>(u))
         : mnemonic == "sync" ? ex::sync_word(static_cast<std::uint8_t>(u))
                              : ex::delay(u);
}

}  // namespace ryn_sdk::assembly
