// Tests of the exchange error value: its forms, reason texts, equality and chaining.

#include "ryn_exchange/error.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include <set>
#include <string>

#include "ryn_support/checked.hpp"

namespace ryn_exchange {
namespace {

using R = ScheduleReason;

// One table row: an error value and the exact display and debug texts it must produce.
struct ErrorCase {
  ExchangeError error;
  std::string display;
  std::string debug;
};

// The address rows show that display prints the address in lowercase hex while debug prints it in
// decimal: 0x4C010 is 311312.
TEST(ExchangeErrorTest, DisplayAndDebugFormsOfEveryKind) {
  const ErrorCase cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(5000), "exchange count 5000 is outside 1..=4148", "Count(5000)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule(R::SenderDelay), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::address(0x4C010), "tile address 0x4c010 is not encodable", "Address(311312)"},
      {ExchangeError::address(0), "tile address 0x0 is not encodable", "Address(0)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Errors built by these factories carry no lower cause.
    EXPECT_FALSE(c.error.cause().has_value());
    // Formatting through fmt must give the display text, not the debug one.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(ExchangeErrorTest, EveryScheduleReasonHasItsFixedText) {
  const std::pair<R, const char*> reasons[] = {
      {R::SendInstructionOperand, "send instruction operand"},
      {R::SetziOperand, "setzi operand"},
      {R::PutSourceRegister, "put source register"},
      {R::BranchRegister, "branch register"},
      {R::BrzOperand, "brz operand"},
      {R::CallOperand, "call operand"},
      {R::Ld32Operand, "ld32 operand"},
      {R::St32Operand, "st32 operand"},
      {R::AddImmediateOperand, "add immediate operand"},
      {R::AddRegisterOperand, "add register operand"},
      {R::ZeroEventAdvance, "zero event advance"},
      {R::DelayAdvanceOverflow, "delay advance overflow"},
      {R::PicDelayAdvanceOverflow, "PIC delay advance overflow"},
      {R::XpicDelayAdvanceOverflow, "XPIC delay advance overflow"},
      {R::FirstScheduledEventIsNotADelay, "first scheduled event is not a delay"},
      {R::PlanEventHorizonOverflow, "plan event horizon overflow"},
      {R::SenderDelay, "sender delay"},
      {R::MulticastStartCycle, "multicast start cycle"},
      {R::MulticastReceiveCycle, "multicast receive cycle"},
      {R::PlanOffsetEntry, "plan offset entry"},
      {R::PlanOffsetReturn, "plan offset return"},
      {R::PlanOffsetRange, "plan offset range"},
      {R::PointReceiverPatchIndex, "point receiver patch index"},
      {R::ExchangeRowEntry, "exchange row entry"},
      {R::ExchangeRowReturn, "exchange row return"},
      {R::ExchangeRowHasNoTimedEvent, "exchange row has no timed event"},
      {R::OverlappingTileExchangeRoles, "overlapping tile exchange roles"},
      {R::PlanHorizonPrecedesTileEvents, "plan horizon precedes tile events"},
      {R::HostTargetOperationReturn, "host target operation return"},
      {R::LocalHostOperationPrefix, "local host operation prefix"},
      {R::LocalHostOperationReturn, "local host operation return"},
  };
  // A set shrinks on any repeated text. The count check below therefore fails if a reason is
  // missing from the table or if two reasons share a text.
  std::set<std::string> seen;
  for (const auto& [reason, text] : reasons) {
    const auto e = ExchangeError::schedule(reason);
    // schedule_reason gives the bare text, which display prefixes and debug quotes inside
    // Schedule(...).
    EXPECT_EQ(e.schedule_reason(), text);
    EXPECT_EQ(e.display(), std::string("exchange schedule is not encodable: ") + text);
    EXPECT_EQ(e.debug(), std::string("Schedule(\"") + text + "\")");
    seen.insert(text);
  }
  // The table above names every reason once (the last enumerator closes the list).
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(R::LocalHostOperationReturn) + 1);
}

// Equality covers kind and payload together: the number 3 under tile and under count is unequal,
// and two schedule errors differ by their reason.
TEST(ExchangeErrorTest, EqualityComparesKindPayloadAndReason) {
  EXPECT_EQ(ExchangeError::tile(3), ExchangeError::tile(3));
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::tile(4));
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::count(3));
  EXPECT_NE(ExchangeError::schedule(R::SenderDelay), ExchangeError::schedule(R::PlanOffsetRange));
  EXPECT_EQ(ExchangeError::host_packet().schedule_reason(), "");
}

// error_info converts the value into the support library's form. With no cause, the display chain
// is just the one display text, and the debug text carries over unchanged.
TEST(ExchangeErrorTest, ChainsAsALowerCause) {
  const auto info = ryn_support::error_info(ExchangeError::count(5000));
  EXPECT_EQ(info.debug, "Count(5000)");
  EXPECT_EQ(ryn_support::display_chain(info), "exchange count 5000 is outside 1..=4148");
}

}  // namespace
}  // namespace ryn_exchange
