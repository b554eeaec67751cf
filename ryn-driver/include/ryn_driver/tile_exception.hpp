#pragma once
// The exception code of a tile context, from its status word.
//
// Codes 0 to 15 are the architecture's, in bits 4 to 7 of the status word. Codes 16
// and up are the simulated device's own checks: a program that breaks a rule of the
// simulated chip (see sim/) stops the tile concerned with one of them. Their status
// word holds the check's number (code - 15) in bits 8 to 15 and, in bits 4 to 7, the
// architecture code closest to it (listed with each), so a reader of bits 4 to 7 alone
// still sees a fault. The Q450 itself leaves bits 8 to 15 clear when it reports an
// exception; a status word is read as a check only when both fields agree.

#include <array>
#include <cstddef>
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
  // Also what the simulated device raises for a word or value it does not define: a
  // `sync` selector other than 0, 1, 3, 7 and 15, a `sans` selector other than 0 and
  // 1, a selection operand that is neither a tile of the device nor 1600 (no sender),
  // a nonzero value for special 0xA4 or 0xA7, and a runtime value (descriptor field,
  // state-block word, stack bounds, per-tile bases) other than the one it must be.
  InvalidOperand = 9,
  InvalidProgramCounter = 10,
  DataBreak = 11,
  InvalidInstruction = 12,
  ExchangeError = 13,
  MemoryError = 14,
  InstructionBreak = 15,

  // The simulated device's checks ("TEXCPT_SIM_*"), with the architecture code in
  // bits 4 to 7.
  // Two receive windows of one tile write the same words (MemoryConflict).
  ExchangeOverlap = 16,
  // Words reach a receive window that no PIC delay gave a destination
  // (InvalidExchangeConfiguration).
  ExchangeWithoutDestination = 17,
  // A receive window writes outside the exchange window [0x50000, 0x58000)
  // (ExchangeError).
  ExchangeOutsideWindow = 18,
  // A tile receives into words it sends in the same exchange (MemoryConflict).
  ExchangeIntoSentWords = 19,
  // The host link was misused: a malformed or misplaced request, a last-packet marker
  // the encoders never write, host memory that is not attached, another column's
  // multiplexer, requests left unserved or unfinished when their host phase ends, an
  // xreq mask naming a tile that makes no request in the phase (on the xreq tile), or
  // a tile left at `sync 0` with its transfer still open once nothing else can move
  // (ExchangeError).
  HostLinkMisuse = 20,
  // The supervisor, its exchange or its host link touched words that worker work it
  // has handed out and not waited for still reads or writes; a host phase's entry,
  // which copies packet words into the exchange window, included (MemoryConflict).
  WorkerHazard = 21,
  // The tile waits at a barrier generation that the tiles which completed never reach:
  // it arrived more often than they did (BreakOnSync).
  BarrierSurplus = 22,
  // The tile ran too long without reaching a barrier, or the chip kept releasing
  // generations without the host, within one call into the device (InstructionBreak).
  Runaway = 23,
};

// The first and last code of the simulated device's checks.
inline constexpr TileException first_device_check = TileException::ExchangeOverlap;
inline constexpr TileException last_device_check = TileException::Runaway;

// The architecture code a device check reports in bits 4 to 7 (for a code below 16,
// the code itself).
constexpr TileException architecture_class(TileException exception) {
  switch (exception) {
    case TileException::ExchangeOverlap:
    case TileException::ExchangeIntoSentWords:
    case TileException::WorkerHazard: return TileException::MemoryConflict;
    case TileException::ExchangeWithoutDestination: return TileException::InvalidExchangeConfiguration;
    case TileException::ExchangeOutsideWindow:
    case TileException::HostLinkMisuse: return TileException::ExchangeError;
    case TileException::BarrierSurplus: return TileException::BreakOnSync;
    case TileException::Runaway: return TileException::InstructionBreak;
    default: return exception;
  }
}

// The exception bits of a status word (bits 4 to 15; every other bit clear).
constexpr std::uint32_t status_of(TileException exception) {
  const auto code = static_cast<std::uint32_t>(exception);
  const std::uint32_t check = exception >= first_device_check ? code - 15 : 0;
  return check << 8 | static_cast<std::uint32_t>(architecture_class(exception)) << 4;
}

constexpr TileException exception_from_status(std::uint32_t status) {
  const auto architecture = static_cast<TileException>((status >> 4) & 0xF);
  const std::uint32_t check = (status >> 8) & 0xFF;
  if (check >= 1 && check <= static_cast<std::uint32_t>(last_device_check) - 15) {
    const auto device_check = static_cast<TileException>(check + 15);
    if (architecture_class(device_check) == architecture) return device_check;
  }
  return architecture;
}

// The architecture name, such as "TEXCPT_INVALID_PC", or for a device check its name,
// such as "TEXCPT_SIM_WORKER_HAZARD"; also the display text. Here in the header, so that
// a device implementation (the simulated device) names exceptions as the driver does.
constexpr std::string_view architecture_name(TileException exception) {
  constexpr std::array<std::string_view, 24> names = {
      "TEXCPT_NONE",      "TEXCPT_RBRK",         "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",       "TEXCPT_FP",           "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR", "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",    "TEXCPT_MEMERR",     "TEXCPT_IBRK",
      "TEXCPT_SIM_EXCHANGE_OVERLAP", "TEXCPT_SIM_NO_DESTINATION", "TEXCPT_SIM_OUTSIDE_WINDOW",
      "TEXCPT_SIM_RECEIVE_INTO_SENT", "TEXCPT_SIM_HOST_LINK", "TEXCPT_SIM_WORKER_HAZARD",
      "TEXCPT_SIM_BARRIER_SURPLUS", "TEXCPT_SIM_RUNAWAY",
  };
  static_assert(names.size() == static_cast<std::size_t>(last_device_check) + 1);
  const auto code = static_cast<std::size_t>(exception);
  return code < names.size() ? names[code] : names[code & 0xF];
}

}  // namespace ryn_driver

template <>
struct fmt::formatter<ryn_driver::TileException> : fmt::formatter<std::string_view> {
  auto format(ryn_driver::TileException e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ryn_driver::architecture_name(e), ctx);
  }
};
