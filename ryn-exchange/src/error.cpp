// Display and debug forms of the exchange error value and the fixed texts of schedule
// reasons.

#include "ryn_exchange/error.hpp"

#include <fmt/format.h>

namespace ryn_exchange {

// Every ScheduleReason has a fixed lowercase phrase here, and both display() and debug() embed it,
// so editing a phrase changes both forms. The switch has no default, so only a value outside the
// listed enumerators reaches the fallback below.
std::string_view reason_text(ScheduleReason reason) {
  switch (reason) {
    case ScheduleReason::SendInstructionOperand: return "send instruction operand";
    case ScheduleReason::SetziOperand: return "setzi operand";
    case ScheduleReason::PutSourceRegister: return "put source register";
    case ScheduleReason::BranchRegister: return "branch register";
    case ScheduleReason::BrzOperand: return "brz operand";
    case ScheduleReason::CallOperand: return "call operand";
    case ScheduleReason::Ld32Operand: return "ld32 operand";
    case ScheduleReason::St32Operand: return "st32 operand";
    case ScheduleReason::AddImmediateOperand: return "add immediate operand";
    case ScheduleReason::AddRegisterOperand: return "add register operand";
    case ScheduleReason::ZeroEventAdvance: return "zero event advance";
    case ScheduleReason::DelayAdvanceOverflow: return "delay advance overflow";
    case ScheduleReason::PicDelayAdvanceOverflow: return "PIC delay advance overflow";
    case ScheduleReason::XpicDelayAdvanceOverflow: return "XPIC delay advance overflow";
    case ScheduleReason::FirstScheduledEventIsNotADelay: return "first scheduled event is not a delay";
    case ScheduleReason::PlanEventHorizonOverflow: return "plan event horizon overflow";
    case ScheduleReason::SenderDelay: return "sender delay";
    case ScheduleReason::MulticastStartCycle: return "multicast start cycle";
    case ScheduleReason::MulticastReceiveCycle: return "multicast receive cycle";
    case ScheduleReason::PlanOffsetEntry: return "plan offset entry";
    case ScheduleReason::PlanOffsetReturn: return "plan offset return";
    case ScheduleReason::PlanOffsetRange: return "plan offset range";
    case ScheduleReason::PointReceiverPatchIndex: return "point receiver patch index";
    case ScheduleReason::ExchangeRowEntry: return "exchange row entry";
    case ScheduleReason::ExchangeRowReturn: return "exchange row return";
    case ScheduleReason::ExchangeRowHasNoTimedEvent: return "exchange row has no timed event";
    case ScheduleReason::OverlappingTileExchangeRoles: return "overlapping tile exchange roles";
    case ScheduleReason::PlanHorizonPrecedesTileEvents: return "plan horizon precedes tile events";
    case ScheduleReason::HostTargetOperationReturn: return "host target operation return";
    case ScheduleReason::LocalHostOperationPrefix: return "local host operation prefix";
    case ScheduleReason::LocalHostOperationReturn: return "local host operation return";
  }
  // Reached only by a value that matches no case, such as an integer cast to ScheduleReason.
  return "unknown";
}

// Builds the user-facing sentence for each kind. Tile, Count and Address put `value` into the
// text, and Schedule adds the reason phrase. For example, Address with value 0x54000 gives "tile
// address 0x54000 is not encodable".
std::string ExchangeError::display() const {
  switch (kind) {
    case Kind::Tile: return fmt::format("logical tile {} is out of range", value);
    case Kind::DuplicateTile: return "exchange endpoints must be distinct";
    // The upper bound comes from kMaxExchangeWords, so the text follows that constant. A count of
    // 0 reads "exchange count 0 is outside 1..=" followed by that bound.
    case Kind::Count: return fmt::format("exchange count {} is outside 1..={}", value, kMaxExchangeWords);
    case Kind::ReceiverSet: return "invalid multicast receiver set";
    case Kind::Schedule: return fmt::format("exchange schedule is not encodable: {}", reason_text(reason));
    // The address is printed in lowercase hex without padding, while debug() prints the same value
    // in decimal.
    case Kind::Address: return fmt::format("tile address 0x{:x} is not encodable", value);
    case Kind::HostPacket: return "host exchange address or length is not encodable";
  }
  // Reached only for a kind value outside the enumerators.
  return "unknown exchange error";
}

// Gives the variant-style form of the error: the kind name, with its payload in parentheses for
// Tile, Count, Address and Schedule. For example, Tile with value 7 gives "Tile(7)".
std::string ExchangeError::debug() const {
  switch (kind) {
    case Kind::Tile: return fmt::format("Tile({})", value);
    case Kind::DuplicateTile: return "DuplicateTile";
    case Kind::Count: return fmt::format("Count({})", value);
    case Kind::ReceiverSet: return "ReceiverSet";
    // The reason phrase goes through ryn_support::debug_str before it is wrapped, unlike
    // display(), which inserts it as it is.
    case Kind::Schedule: return fmt::format("Schedule({})", ryn_support::debug_str(reason_text(reason)));
    case Kind::Address: return fmt::format("Address({})", value);
    case Kind::HostPacket: return "HostPacket";
  }
  // Fallback for a kind value outside the enumerators.
  return "Unknown";
}

}  // namespace ryn_exchange
