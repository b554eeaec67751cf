#pragma once
// The one error value of the exchange layer. It is small and trivially copyable: the
// reason of a schedule error is one of a fixed set of texts, never a text built at run
// time, so exchange lowering can pass it around by value in its hot loops.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ryn_support/error.hpp"

namespace ryn_exchange {

// The largest number of 32-bit words one exchange may move.
inline constexpr std::uint32_t kMaxExchangeWords = 4148;

// Why an exchange schedule or instruction word cannot be encoded.
enum class ScheduleReason : std::uint8_t {
  // Validating encoders.
  SendInstructionOperand,
  SetziOperand,
  PutSourceRegister,
  BranchRegister,
  BrzOperand,
  CallOperand,
  Ld32Operand,
  St32Operand,
  AddImmediateOperand,
  AddRegisterOperand,
  // Advance rewriting and sums.
  ZeroEventAdvance,
  DelayAdvanceOverflow,
  PicDelayAdvanceOverflow,
  XpicDelayAdvanceOverflow,
  FirstScheduledEventIsNotADelay,
  PlanEventHorizonOverflow,
  // Exchange plans and their patches.
  SenderDelay,
  MulticastStartCycle,
  MulticastReceiveCycle,
  PlanOffsetEntry,
  PlanOffsetReturn,
  PlanOffsetRange,
  PointReceiverPatchIndex,
  // Per-tile exchange programs.
  ExchangeRowEntry,
  ExchangeRowReturn,
  ExchangeRowHasNoTimedEvent,
  OverlappingTileExchangeRoles,
  PlanHorizonPrecedesTileEvents,
  // Host operation wrappers.
  HostTargetOperationReturn,
  LocalHostOperationPrefix,
  LocalHostOperationReturn,
};

// The fixed text of a reason, e.g. "sender delay".
std::string_view reason_text(ScheduleReason reason);

struct ExchangeError {
  enum class Kind : std::uint8_t { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

  Kind kind = Kind::HostPacket;
  // Tile: the logical tile; Count: the word count; Address: the byte address; else 0.
  std::uint32_t value = 0;
  // Schedule only.
  ScheduleReason reason = ScheduleReason::SendInstructionOperand;

  static constexpr ExchangeError tile(std::uint16_t logical) { return {Kind::Tile, logical, {}}; }
  static constexpr ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  static constexpr ExchangeError count(std::uint32_t words) { return {Kind::Count, words, {}}; }
  static constexpr ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  static constexpr ExchangeError schedule(ScheduleReason why) { return {Kind::Schedule, 0, why}; }
  static constexpr ExchangeError address(std::uint32_t byte_address) { return {Kind::Address, byte_address, {}}; }
  static constexpr ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  // The reason text of a Schedule error, empty for every other kind.
  std::string_view schedule_reason() const {
    return kind == Kind::Schedule ? reason_text(reason) : std::string_view{};
  }

  // "logical tile 1472 is out of range", "exchange schedule is not encodable: sender delay", ...
  std::string display() const;
  // Variant name with its payload: "Tile(1472)", "Schedule(\"sender delay\")", "DuplicateTile".
  std::string debug() const;
  std::optional<ryn_support::ErrorInfo> cause() const { return std::nullopt; }

  bool operator==(const ExchangeError&) const = default;
};

static_assert(ryn_support::ErrorValue<ExchangeError>);

}  // namespace ryn_exchange
