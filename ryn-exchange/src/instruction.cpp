// Tile instruction word encoders, the decoder of their kinds and the schedule arithmetic
// on words.

#include "ryn_exchange/instruction.hpp"

#include "ryn_support/checked.hpp"

namespace ryn_exchange {

namespace {

// Wraps a schedule reason as the error side of the expected results that every encoder and
// schedule function below returns.
std::unexpected<ExchangeError> fail(ScheduleReason reason) { return std::unexpected(ExchangeError::schedule(reason)); }

// No word belongs to two kinds, so the order of the table only matters for speed.
constexpr bool formats_are_disjoint() {
  // Checks each unordered pair of table entries once; the test below returns false when two
  // patterns agree on every bit both masks fix, because a word could then match both kinds.
  for (std::size_t i = 0; i < detail::kFormats.size(); ++i) {
    for (std::size_t j = i + 1; j < detail::kFormats.size(); ++j) {
      const auto& a = detail::kFormats[i];
      const auto& b = detail::kFormats[j];
      if (((a.match ^ b.match) & a.mask & b.mask) == 0) return false;
    }
  }
  return true;
}
// Runs at compile time, so a table change that makes two kinds overlap stops the build instead of
// making decode depend on table order.
static_assert(formats_are_disjoint());

// Registers are numbered 0 to 15; the unsigned parameter rules out negative values, so only the
// upper bound needs a test.
constexpr bool is_register(std::uint8_t reg) { return reg <= 15; }

// Branch and call targets: a word-aligned byte address whose word index fits 20 bits.
constexpr bool is_code_target(std::uint32_t byte_address) {
  // 0x1FFFFF / 4 is 0x7FFFF, the largest 20-bit word index: 0x1FFFFC passes as word 0x7FFFF, while
  // 0x200000 and any address not a multiple of 4 fail.
  return byte_address % 4 == 0 && byte_address <= 0x1FFFFF;
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) {
  // All three operands are range-checked before any is put, so no word is built from an operand
  // that its field cannot hold.
  if (!format::Send_count_minus_one.fits(count_minus_one) || !format::Send_direction.fits(direction) ||
      !format::Send_base_word.fits(base_word)) {
    return fail(ScheduleReason::SendInstructionOperand);
  }
  return format::Send.match | format::Send_count_minus_one.put(count_minus_one) |
         format::Send_base_word.put(base_word) | format::Send_direction.put(direction);
}

std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  // A bad register and an oversized immediate both fail with the same reason, so the caller cannot
  // tell which operand was rejected.
  if (!is_register(reg) || !format::SetziM_immediate.fits(immediate)) return fail(ScheduleReason::SetziOperand);
  return setzi_m(reg, immediate);
}

std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (!is_register(reg)) return fail(ScheduleReason::PutSourceRegister);
  return format::PutSpecialM.match | format::PutSpecialM_reg.put(reg) | format::PutSpecialM_special.put(special);
}

std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  // Only the register is checked; the branch target is read from that register at run time.
  if (!is_register(reg)) return fail(ScheduleReason::BranchRegister);
  return br_m(reg);
}

std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) {
  if (!is_register(reg) || !is_code_target(target_address)) return fail(ScheduleReason::BrzOperand);
  // The field holds a word index, not a byte address: target 0x100 is stored as word 0x40.
  return format::BrzM.match | format::BrzM_reg.put(reg) | format::BrzM_target_word.put(target_address / 4);
}

std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_reg,
                                                                    std::uint32_t target_address) {
  if (!is_register(return_reg) || !is_code_target(target_address)) return fail(ScheduleReason::CallOperand);
  return format::CallM.match | format::CallM_return_reg.put(return_reg) |
         format::CallM_target_word.put(target_address / 4);
}

std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                                                    std::uint8_t delta, std::uint16_t word_offset) {
  // Each of the three register operands and the word offset must fit, and any single failure gives
  // the same Ld32Operand reason.
  if (!is_register(destination) || !is_register(base) || !is_register(delta) ||
      !format::Ld32M_word_offset.fits(word_offset)) {
    return fail(ScheduleReason::Ld32Operand);
  }
  return format::Ld32M.match | format::Ld32M_base.put(base) | format::Ld32M_destination.put(destination) |
         format::Ld32M_delta.put(delta) | format::Ld32M_word_offset.put(word_offset);
}

std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                                    std::uint8_t delta, std::uint16_t word_offset) {
  // Same checks as the load form, with the source register in place of the destination.
  if (!is_register(source) || !is_register(base) || !is_register(delta) ||
      !format::St32M_word_offset.fits(word_offset)) {
    return fail(ScheduleReason::St32Operand);
  }
  return format::St32M.match | format::St32M_base.put(base) | format::St32M_source.put(source) |
         format::St32M_delta.put(delta) | format::St32M_word_offset.put(word_offset);
}

std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                                   std::int32_t immediate) {
  // The immediate is tested before the registers.
  if (immediate < -32768 || immediate > 32767) return fail(ScheduleReason::AddImmediateOperand);
  // A call with both a bad immediate and a bad register reports AddImmediateOperand.
  if (!is_register(destination) || !is_register(source)) return fail(ScheduleReason::AddRegisterOperand);
  // The cast keeps the two's-complement bits, so -1 reaches put as 0xFFFFFFFF; the range check
  // above limits it to the 16-bit signed range.
  return format::AddM.match | format::AddM_source.put(source) | format::AddM_destination.put(destination) |
         format::AddM_immediate.put(static_cast<std::uint32_t>(immediate));
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  // Advance fields store advance minus one, so an advance of 1 writes 0 and an advance of 0 cannot
  // be represented.
  if (advance == 0) return fail(ScheduleReason::ZeroEventAdvance);
  const std::uint32_t field = advance - 1;
  FieldFormat target;
  // Only the three delay kinds carry an advance; each has its own field width and overflow reason,
  // and any other word is rejected.
  switch (decode(word)) {
    case Opcode::Delay:
      if (!format::Delay_cycles.fits(field)) return fail(ScheduleReason::DelayAdvanceOverflow);
      target = format::Delay_cycles;
      break;
    case Opcode::DelayPic:
      if (!format::DelayPic_advance.fits(field)) return fail(ScheduleReason::PicDelayAdvanceOverflow);
      target = format::DelayPic_advance;
      break;
    case Opcode::DelayXpic:
      if (!format::DelayXpic_advance.fits(field)) return fail(ScheduleReason::XpicDelayAdvanceOverflow);
      target = format::DelayXpic_advance;
      break;
    default: return fail(ScheduleReason::FirstScheduledEventIsNotADelay);
  }
  // The word is written only after every check passes, so a failed call leaves it unchanged.
  word = target.replace(word, field);
  return {};
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words) {
  // A word advances at most 2^19 cycles, so no list that fits in memory passes 64 bits.
  std::uint64_t total = 0;
  // An empty span sums to 0; each word adds whatever advance instruction_advance reports for it.
  for (std::uint32_t word : words) total += instruction_advance(word);
  auto cycles = ryn_support::narrow<std::uint32_t>(total);
  // A total above 0xFFFFFFFF fails instead of wrapping, because the narrowing is checked.
  if (!cycles) return fail(ScheduleReason::PlanEventHorizonOverflow);
  return *cycles;
}

}  // namespace ryn_exchange
