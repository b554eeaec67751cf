#pragma once
// Encoders of the 32-bit tile instruction words, the decoder of their kinds, and the
// schedule arithmetic on words (how many exchange-schedule cycles a word occupies).
//
// Every format comes from instructions.def. Plain encoders only mask and shift and
// never fail; validating encoders (encode_*) refuse operands that do not fit with
// ExchangeError::Schedule. Words are stored little-endian in every image and table.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "ryn_exchange/error.hpp"

namespace ryn_exchange {

enum class Opcode : std::uint8_t {
#define RYN_INSTRUCTION(name, mnemonic, mask, match) name,
#include "ryn_exchange/instructions.def"
  Unknown,
};

struct InstructionFormat {
  std::string_view mnemonic;
  std::uint32_t mask;
  std::uint32_t match;

  constexpr bool matches(std::uint32_t word) const { return (word & mask) == match; }
};

struct FieldFormat {
  std::uint8_t low_bit;
  std::uint8_t width;

  constexpr std::uint32_t value_mask() const { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }
  constexpr std::uint32_t word_mask() const { return value_mask() << low_bit; }
  constexpr std::uint32_t get(std::uint32_t word) const { return (word >> low_bit) & value_mask(); }
  // The value placed in the field, masked to its width.
  constexpr std::uint32_t put(std::uint32_t value) const { return (value & value_mask()) << low_bit; }
  constexpr bool fits(std::uint32_t value) const { return value <= value_mask(); }
  // The word with only this field replaced.
  constexpr std::uint32_t replace(std::uint32_t word, std::uint32_t value) const {
    return (word & ~word_mask()) | put(value);
  }
};

// format::Send, format::Send_count_minus_one, format::DelayPic_advance, ...
namespace format {
#define RYN_INSTRUCTION(name, mnemonic, mask, match) inline constexpr InstructionFormat name{mnemonic, mask, match};
#define RYN_FIELD(name, field, low_bit, width) inline constexpr FieldFormat name##_##field{low_bit, width};
#include "ryn_exchange/instructions.def"
}  // namespace format

namespace detail {
inline constexpr std::array kFormats = {
#define RYN_INSTRUCTION(name, mnemonic, mask, match) format::name,
#include "ryn_exchange/instructions.def"
};
}  // namespace detail

// The kind of a word: the first format it matches, else Unknown.
constexpr Opcode decode(std::uint32_t word) {
  for (std::size_t i = 0; i < detail::kFormats.size(); ++i) {
    if (detail::kFormats[i].matches(word)) return static_cast<Opcode>(i);
  }
  return Opcode::Unknown;
}

constexpr std::string_view mnemonic(Opcode op) {
  const auto i = static_cast<std::size_t>(op);
  return i < detail::kFormats.size() ? detail::kFormats[i].mnemonic : std::string_view{"unknown"};
}

// Fixed words.
inline constexpr std::uint32_t kRowEntryWord = 0x41800003u;  // opens every exchange row and program
inline constexpr std::uint32_t kReturnWord = 0x43A00000u;    // br $m10: closes every row and program

// ---- Plain encoders -------------------------------------------------------------------

// Branch to the address held in a register. The register byte is shifted as a whole.
constexpr std::uint32_t br_m(std::uint8_t reg) {
  return format::BrM.match | static_cast<std::uint32_t>(reg) << format::BrM_reg.low_bit;
}

// Set a register to a 20-bit immediate. Neither operand is masked; callers pass values
// that fit (see encode_setzi_m).
constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return format::SetziM.match | static_cast<std::uint32_t>(reg) << format::SetziM_reg.low_bit | immediate;
}

// Copy $m8 into special register number `special` (e.g. 160, 166).
constexpr std::uint32_t put_special_from_m8(std::uint8_t special) {
  return format::PutSpecialM.match | format::PutSpecialM_reg.put(8) | special;
}

constexpr std::uint32_t sans(std::uint8_t selector) { return format::Sans.match | selector; }

// Sync word 0x41800000 | selector; selectors 0, 1, 3, 7 and 15 are in use.
constexpr std::uint32_t sync_word(std::uint8_t selector) { return format::Sync.match | selector; }

constexpr std::uint32_t delay(std::uint32_t cycles) { return format::Delay.match | format::Delay_cycles.put(cycles); }

constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return format::DelayPic.match | format::DelayPic_advance.put(a) | format::DelayPic_flag.put(b) |
         format::DelayPic_operand.put(c);
}

constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return format::DelayXpic.match | format::DelayXpic_advance.put(a) | format::DelayXpic_flag.put(b) |
         format::DelayXpic_operand.put(c);
}

// Long send of count_minus_one + 1 words (12-bit count); drops bits that do not fit.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return format::SendOff.match | format::SendOff_count_low.put(count_minus_one) |
         format::SendOff_count_high.put(count_minus_one >> 6) | format::SendOff_base_word.put(base_word) |
         format::SendOff_direction.put(direction);
}

// ---- Validating encoders --------------------------------------------------------------

// Send count_minus_one + 1 (at most 64) words from word address base_word.
std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word);
std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate);
// Copy register `reg` into special register number `special` (any number).
std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg);
std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);
// Branch to a byte address (multiple of 4, at most 0x1FFFFF) when the register is zero.
std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address);
// Call a byte address, leaving the return address in `return_reg`.
std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_reg,
                                                                    std::uint32_t target_address);
std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                                                    std::uint8_t delta, std::uint16_t word_offset);
std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                                    std::uint8_t delta, std::uint16_t word_offset);
std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                                   std::int32_t immediate);

// ---- Schedule arithmetic --------------------------------------------------------------

// Exchange-schedule cycles a word occupies: delay kinds their advance field + 1, send
// kinds one cycle per word sent, every other word 0. Only the five timed kinds are
// tested: rows are summed thousands of times per lowering, mostly over untimed words.
constexpr std::uint32_t instruction_advance(std::uint32_t word) {
  if (format::Delay.matches(word)) return format::Delay_cycles.get(word) + 1;
  if (format::DelayPic.matches(word)) return format::DelayPic_advance.get(word) + 1;
  if (format::DelayXpic.matches(word)) return format::DelayXpic_advance.get(word) + 1;
  if (format::SendOff.matches(word)) {
    return (format::SendOff_count_high.get(word) << 6 | format::SendOff_count_low.get(word)) + 1;
  }
  if (format::Send.matches(word)) return format::Send_count_minus_one.get(word) + 1;
  return 0;
}

// Rewrites the advance field of a delay, PIC delay or XPIC delay word so that the word
// occupies `advance` cycles. On failure the word is unchanged.
std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& word, std::uint32_t advance);

// The sum of the advances of a word list; Schedule("plan event horizon overflow") when
// it does not fit 32 bits.
std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words);

}  // namespace ryn_exchange
