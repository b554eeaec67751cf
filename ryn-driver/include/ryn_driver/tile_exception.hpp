#pragma once
// The exception code of a tile context, from bits 4 to 7 of its status word.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace ryn_driver {

enum class TileException : std::uint8_t {
  None = 0,
  RetirementBreak = 1,
  PatchedBreak0 = 2,
  PatchedBreak1 = 3,
  BreakOnSync = 4,
  FloatingPoint = 5,
  MemoryConflict = 6,
  InvalidExchangeConfiguration = 7,
  InvalidMemoryAddress = 8,
  InvalidOperand = 9,
  InvalidProgramCounter = 10,
  DataBreak = 11,
  InvalidInstruction = 12,
  ExchangeError = 13,
  MemoryError = 14,
  InstructionBreak = 15,
};

constexpr TileException exception_from_status(std::uint32_t status) {
  return static_cast<TileException>((status >> 4) & 0xF);
}

// The architecture name, such as "TEXCPT_INVALID_PC"; also the display text.
std::string_view architecture_name(TileException exception);

}  // namespace ryn_driver

template <>
struct fmt::formatter<ryn_driver::TileException> : fmt::formatter<std::string_view> {
  auto format(ryn_driver::TileException e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ryn_driver::architecture_name(e), ctx);
  }
};
