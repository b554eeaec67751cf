// Tests of the instruction word encoders, the kind decoder and the schedule arithmetic.

#include "ryn_exchange/instruction.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include <vector>

namespace ryn_exchange {
namespace {

using R = ScheduleReason;
using Word = std::expected<std::uint32_t, ExchangeError>;

// Expected result of a validating encoder that refuses its operands.
Word fails(R reason) { return std::unexpected(ExchangeError::schedule(reason)); }

// Plain encoders return raw words and never fail, so an oversize operand is cut to its field
// rather than refused, as the delay and send_off rows show.
TEST(InstructionTest, PlainEncoders) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {br_m(10), kReturnWord},
      {br_m(0xFF), 0x4FF00000},  // the register byte is shifted whole
      {setzi_m(8, 1600), 0x19800640},
      {put_special_from_m8(160), 0x438080A0},
      {put_special_from_m8(166), 0x438080A6},
      {sans(1), 0x40C00001},
      {sync_word(3), kRowEntryWord},
      {delay(9), 0x40A00009},
      {delay(0x80000), delay(0)},  // 19-bit field
      {delay_pic(57, 0, 0), 0x61C80000},
      {delay_pic(0xFF, 3, 0x7FFFF), 0x63FFFFFF},
      {delay_xpic(3, 0, 1600), 0x6400C640},
      {delay_xpic(112, 1, 130), 0x641C2082},
      {send_off(4083, 3, 0), 0x766FC003},  // 0xFF3: 0x33 low, 0x3F high,
      {send_off(0, 1, 0x800), 0x70000001},  // base word bit 11 dropped
  };
  for (auto [word, expected] : cases) EXPECT_EQ(word, expected) << std::hex << expected;
}

// Each row puts operands at their bounds. Send at 63, 7 and 0x3FFFF sets every bit of 0x7FFFFFFF,
// the add immediate spans -32768 to 32767, the ld32 immediate reaches 4095 and brz accepts
// 0x1FFFFC.
TEST(InstructionTest, ValidatingEncodersAcceptFittingOperands) {
  const std::pair<Word, std::uint32_t> cases[] = {
      {encode_send(63, 7, 0x3FFFF), 0x7FFFFFFF},
      {encode_send(3, 1, 0), 0x78600001},
      {encode_setzi_m(15, 0xFFFFF), 0x19FFFFFF},
      {encode_put_special_m(160, 8), put_special_from_m8(160)},
      {encode_put_special_m(255, 15), 0x43F080FF},
      {encode_br_m(10), kReturnWord},
      {encode_brz_m_immediate(0, 0x1FFFFC), 0x1307FFFF},
      {encode_call_m_immediate(10, 0x4C010), 0x18A13004},
      {encode_ld32_m_immediate(1, 2, 3, 4095), 0x01213FFF},
      {encode_st32_m_immediate(1, 2, 3, 4), 0x4F213004},
      {encode_add_m_immediate(1, 2, -1), 0x2221FFFF},
      {encode_add_m_immediate(11, 11, -32768), 0x22BB8000},
      {encode_add_m_immediate(0, 0, 32767), 0x22007FFF},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(word, expected) << std::hex << expected;
}

// Each refusal names the operand class of its encoder, one step past the accepted bounds: 64, 8
// and 0x40000 for send, 16 for the registers tested, 4096 for load and store immediates, and
// 0x200000 for brz and call targets. brz also refuses 0x4C002, which is not a multiple of four.
TEST(InstructionTest, ValidatingEncodersRefuseOperandsThatDoNotFit) {
  const std::pair<Word, R> cases[] = {
      {encode_send(64, 0, 0), R::SendInstructionOperand},
      {encode_send(0, 8, 0), R::SendInstructionOperand},
      {encode_send(0, 0, 0x40000), R::SendInstructionOperand},
      {encode_setzi_m(16, 0), R::SetziOperand},
      {encode_setzi_m(0, 0x100000), R::SetziOperand},
      {encode_put_special_m(160, 16), R::PutSourceRegister},
      {encode_br_m(16), R::BranchRegister},
      {encode_brz_m_immediate(0, 0x200000), R::BrzOperand},
      {encode_brz_m_immediate(0, 0x4C002), R::BrzOperand},
      {encode_brz_m_immediate(16, 0), R::BrzOperand},
      {encode_call_m_immediate(16, 0), R::CallOperand},
      {encode_call_m_immediate(10, 0x200000), R::CallOperand},
      {encode_ld32_m_immediate(16, 0, 0, 0), R::Ld32Operand},
      {encode_ld32_m_immediate(0, 0, 16, 0), R::Ld32Operand},
      {encode_ld32_m_immediate(0, 0, 0, 4096), R::Ld32Operand},
      {encode_st32_m_immediate(0, 16, 0, 0), R::St32Operand},
      {encode_st32_m_immediate(0, 0, 0, 4096), R::St32Operand},
      {encode_add_m_immediate(0, 0, 32768), R::AddImmediateOperand},
      {encode_add_m_immediate(16, 16, -32769), R::AddImmediateOperand},  // immediate tested first
      {encode_add_m_immediate(16, 0, 0), R::AddRegisterOperand},
      {encode_add_m_immediate(0, 16, 0), R::AddRegisterOperand},
  };
  for (const auto& [word, reason] : cases) EXPECT_EQ(word, fails(reason)) << reason_text(reason);
}

// Rows use operands with many field bits set, so decode must still find the kind. The words 0 and
// 0xFFFFFFFF decode as Unknown.
TEST(InstructionTest, DecodeFindsTheKindOfEveryEncodedWord) {
  const std::pair<std::uint32_t, Opcode> cases[] = {
      {delay(0x7FFFF), Opcode::Delay},
      {delay_pic(127, 1, 0x3FFFF), Opcode::DelayPic},
      {delay_xpic(4095, 1, 0x1FFF), Opcode::DelayXpic},
      {send_off(4095, 7, 0x7FF), Opcode::SendOff},
      {*encode_send(63, 7, 0x3FFFF), Opcode::Send},
      {sans(0xFF), Opcode::Sans},
      {sync_word(15), Opcode::Sync},
      {setzi_m(15, 0xFFFFF), Opcode::SetziM},
      {put_special_from_m8(166), Opcode::PutSpecialM},
      {kReturnWord, Opcode::BrM},
      {*encode_brz_m_immediate(3, 0x100), Opcode::BrzM},
      {*encode_call_m_immediate(10, 0x100), Opcode::CallM},
      {*encode_ld32_m_immediate(1, 2, 3, 4), Opcode::Ld32M},
      {*encode_st32_m_immediate(1, 2, 3, 4), Opcode::St32M},
      {*encode_add_m_immediate(1, 2, 3), Opcode::AddM},
      {0, Opcode::Unknown},
      {0xFFFFFFFF, Opcode::Unknown},
  };
  for (auto [word, op] : cases) EXPECT_EQ(decode(word), op) << std::hex << word << " " << mnemonic(op);
  EXPECT_EQ(mnemonic(Opcode::SendOff), "send.off");
  EXPECT_EQ(mnemonic(Opcode::Unknown), "unknown");
}

// Timed words advance one cycle more than their stored count: delay(0) takes 1, delay(0x7FFFF)
// takes 0x80000, delay_pic(127) takes 128, delay_xpic(4095) takes 4096, send(63) takes 64 and
// send_off(4083) takes 4084. Row entry, sync, return and setzi words take none.
TEST(InstructionTest, AdvanceOfWords) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {delay(0), 1},
      {delay(0x7FFFF), 0x80000},
      {delay_pic(127, 1, 0x3FFFF), 128},
      {delay_xpic(4095, 1, 0x1FFF), 4096},
      {*encode_send(63, 7, 0), 64},
      {*encode_send(0, 1, 0), 1},
      {send_off(4083, 3, 0), 4084},
      {send_off(0, 3, 0), 1},
      {sans(0), 0},  // shares the top byte with delay words but is not one
      {kRowEntryWord, 0},
      {sync_word(0), 0},
      {sync_word(15), 0},
      {kReturnWord, 0},
      {setzi_m(8, 0xFFFFF), 0},
  };
  for (auto [word, advance] : cases) EXPECT_EQ(instruction_advance(word), advance) << std::hex << word;
}

// The rewrite stores the advance minus one. The accepted ranges are 1 to 0x80000 for delay, 1 to
// 128 for PIC and 1 to 4096 for XPIC delays, and the other fields stay put, as 0x14123 and 130
// show. A zero advance is reported before the word kind is checked, so a send with 0 gets
// ZeroEventAdvance rather than FirstScheduledEventIsNotADelay.
TEST(InstructionTest, SetAdvanceRewritesOnlyTheAdvanceField) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::expected<std::uint32_t, ExchangeError> result;
  };
  const Case cases[] = {
      {delay(7), 1, delay(0)},
      {delay(7), 0x80000, delay(0x7FFFF)},
      {delay(7), 0x80001, fails(R::DelayAdvanceOverflow)},
      {delay_pic(5, 1, 0x14123), 128, delay_pic(127, 1, 0x14123)},
      {delay_pic(5, 1, 0x14123), 129, fails(R::PicDelayAdvanceOverflow)},
      {delay_xpic(112, 1, 130), 13, delay_xpic(12, 1, 130)},
      {delay_xpic(112, 0, 130), 4096, delay_xpic(4095, 0, 130)},
      {delay_xpic(112, 0, 130), 4097, fails(R::XpicDelayAdvanceOverflow)},
      {*encode_send(3, 1, 0), 2, fails(R::FirstScheduledEventIsNotADelay)},
      {send_off(3, 1, 0), 2, fails(R::FirstScheduledEventIsNotADelay)},
      {sans(0), 2, fails(R::FirstScheduledEventIsNotADelay)},
      {delay(7), 0, fails(R::ZeroEventAdvance)},
      {*encode_send(3, 1, 0), 0, fails(R::ZeroEventAdvance)},
  };
  for (const auto& c : cases) {
    // The call rewrites its argument in place, so working on a copy lets the case compare against
    // the original afterwards.
    std::uint32_t word = c.word;
    const auto status = set_instruction_advance(word, c.advance);
    if (c.result) {
      EXPECT_TRUE(status.has_value()) << std::hex << c.word;
      EXPECT_EQ(word, *c.result) << std::hex << c.word;
    } else {
      EXPECT_EQ(status, std::unexpected(c.result.error())) << std::hex << c.word;
      EXPECT_EQ(word, c.word) << "a failed rewrite leaves the word alone";
    }
  }
}

// The row adds 0 for the entry word, 10 for delay(9), 4 for send(3, 1, 0) and 0 for the return,
// giving 14. An empty row sums to 0.
TEST(InstructionTest, PlanEventCyclesSumsAdvances) {
  const std::vector<std::uint32_t> row = {kRowEntryWord, delay(9), *encode_send(3, 1, 0), kReturnWord};
  EXPECT_EQ(plan_event_cycles(row), 14u);
  EXPECT_EQ(plan_event_cycles({}), 0u);

  // 8191 full delays of 0x80000 cycles, one of 0x7FFFF: exactly 2^32 - 1 cycles.
  std::vector<std::uint32_t> longest(8191, delay(0x7FFFF));
  longest.push_back(delay(0x7FFFE));
  EXPECT_EQ(plan_event_cycles(longest), 0xFFFFFFFFu);
  // delay(0) adds one cycle, taking the sum to 2^32. This is reported as an overflow instead of
  // wrapping to 0.
  longest.push_back(delay(0));
  EXPECT_EQ(plan_event_cycles(longest), std::unexpected(ExchangeError::schedule(R::PlanEventHorizonOverflow)));
}

}  // namespace
}  // namespace ryn_exchange
