// Tests of point-to-point and multicast plans, their patches and the per-tile program
// builder.

#include "ryn_exchange/plan.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include <numeric>
#include <vector>

#include "ryn_support/log.hpp"

namespace ryn_exchange {
namespace {

using R = ScheduleReason;

// Wraps a schedule refusal in the result shape every plan, patch and builder call returns on
// failure, so cases can compare whole results with EXPECT_EQ.
std::unexpected<ExchangeError> fails(R reason) { return std::unexpected(ExchangeError::schedule(reason)); }

// Total cycles covered by the words' instruction advances, dereferenced unchecked, so it assumes
// plan_event_cycles succeeds for each row passed here.
std::uint32_t advance_of(std::span<const std::uint32_t> words) { return *plan_event_cycles(words); }

// Builds the Q450 map once per process and every plan test shares it.
const Topology& q450() {
  static const Topology topology = Topology::q450();
  return topology;
}

// What a receiver and its sender agree on, read back from the words alone.
struct SenderTiming {
  std::uint32_t send_start = 0;  // cycles before the first send word
  std::uint32_t words_sent = 0;
  std::vector<std::uint32_t> directions;
};

// One pass: the advances of all words before the first Send or SendOff add up to send_start, each
// send word adds its advance to words_sent and its low three bits to directions, and other words
// after sending began are skipped. For the worked 5 -> 1000 plan this gives send_start 132 and
// words_sent 4, matching the row's 136 cycles.
SenderTiming read_sender(const Row& row) {
  SenderTiming t;
  bool sending = false;
  for (std::uint32_t w : row) {
    const Opcode op = decode(w);
    if (op == Opcode::Send || op == Opcode::SendOff) {
      sending = true;
      t.words_sent += instruction_advance(w);
      t.directions.push_back(w & 7);
    } else if (!sending) {
      t.send_start += instruction_advance(w);
    }
  }
  return t;
}

// The timing relations both plans must satisfy: the receiver's first XPIC delay ends
// one cycle after the data reaches its multiplexer, names the sender, and the row spans
// `base` + its row term + the count.
void expect_receiver_matches(const Row& receiver, const SenderTiming& sender, std::uint32_t s, std::uint32_t r,
                             std::uint32_t count, std::uint32_t base) {
  // The finalized row must open with the entry word and have the XPIC delay as its first
  // instruction.
  ASSERT_EQ(receiver[0], kRowEntryWord);
  ASSERT_EQ(decode(receiver[1]), Opcode::DelayXpic);
  // Worked 5 -> 1000 (physical 130 -> 361, mux -20): 132 + (-20) + 1 = 113, the cycle the builder
  // test relies on.
  EXPECT_EQ(static_cast<std::int64_t>(instruction_advance(receiver[1])),
            static_cast<std::int64_t>(sender.send_start) + time_to_mux(s, r) + 1);
  EXPECT_EQ(format::DelayXpic_operand.get(receiver[1]), s);
  // The row term adds two cycles per 64 physical ids of the receiver: for physical 361 that is 5 *
  // 2 = 10, so a point-to-point count of 4 ends at 170 + 10 + 4 = 184.
  EXPECT_EQ(advance_of(receiver), base + (r / 64) * 2 + count);
  EXPECT_EQ(sender.words_sent, count);
}

// Pins the exact words of one small exchange, so any change to the encoding or timing of plans
// changes these literals.
TEST(PointToPointTest, WorkedExample) {
  const auto plan = q450().point_to_point(5, 1000, 4);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->sender, (Row{0x41800003, 0x40A00083, 0x78600001, 0x43A00000, 0, 0, 0, 0, 0}));
  EXPECT_EQ(advance_of(plan->sender), 136u);
  EXPECT_EQ(plan->receiver, (Row{1, 0x41800003, 0x641C0000, 0x6400C640, 0x61C80000, 0x40A00008, 0x43A00000, 0, 0}));
  // The unfinalized receiver carries a leading word (1 here) that finalizing removes, shifting the
  // rest down one slot and putting the sender's physical id 130 into the XPIC delay's operand.
  const auto receiver = finalize_point_receiver(plan->receiver, 130);
  EXPECT_EQ(receiver, (Row{0x41800003, 0x641C0082, 0x6400C640, 0x61C80000, 0x40A00008, 0x43A00000, 0, 0, 0}));
  EXPECT_EQ(advance_of(*receiver), 184u);
}

TEST(PointToPointTest, RowFormsKeepSenderAndReceiverInStep) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    std::size_t send_words;  // send and long send words in the sender row
  };
  // Counts 64 and 65 mark where a second send word appears and 4148 is the largest count accepted;
  // 780 -> 0 and 90 -> 136 use the routes with mux 112 and -78.
  const Case cases[] = {
      {5, 1000, 1, 1},    {5, 1000, 51, 1},  {5, 1000, 52, 1},     {5, 1000, 53, 1},   {0, 1471, 64, 1},
      {0, 1471, 65, 2},   {1471, 0, 4148, 2}, {780, 0, 4, 1},       {90, 136, 100, 2},  {46, 45, 2, 1},
      {1000, 5, 4147, 2}, {3, 2, 63, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.receiver << " count " << c.count);
    const auto plan = q450().point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(plan.has_value());
    const std::uint32_t s = *q450().physical(c.sender);
    const std::uint32_t r = *q450().physical(c.receiver);
    const auto timing = read_sender(plan->sender);
    // The sender waits so that send_start + mux is 112 for every pair: with mux -20 it waits 132
    // cycles, with mux 112 none.
    EXPECT_EQ(timing.send_start, static_cast<std::uint32_t>(112 - time_to_mux(s, r)));
    EXPECT_EQ(timing.directions.size(), c.send_words);
    for (std::uint32_t d : timing.directions) EXPECT_EQ(d, direction(s, r));
    // Finalizing is given the sender's physical id, which the receiver's XPIC word must name.
    const auto receiver = finalize_point_receiver(plan->receiver, static_cast<std::uint16_t>(s));
    ASSERT_TRUE(receiver.has_value());
    // 170 is the point-to-point base for every pair; only the row term and the count vary.
    expect_receiver_matches(*receiver, timing, s, r, c.count, 170);
  }
}

TEST(PointToPointTest, LargestCountUsesTheFullFields) {
  const auto plan = q450().point_to_point(5, 1000, 4148);
  ASSERT_TRUE(plan.has_value());
  // The largest count puts 4083 into the long send word and 4095 into the receiver's XPIC delay;
  // 4149 is refused in Refusals.
  EXPECT_EQ(plan->sender[3], send_off(4083, 1, 0));
  EXPECT_EQ(plan->receiver[4], delay_xpic(4095, 0, 1600));
}

TEST(PointToPointTest, SenderWithoutLeadingDelayWhenMuxIs112) {
  // Logical 780 is physical 1440; the data reaches logical 0 after 112 cycles.
  const auto plan = q450().point_to_point(780, 0, 4);
  ASSERT_TRUE(plan.has_value());
  // With mux 112 the wait of 112 - 112 is zero, so the word after the entry is already a send.
  EXPECT_EQ(decode(plan->sender[1]), Opcode::Send);
}

TEST(PointToPointTest, Refusals) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {7, 7, 1, ExchangeError::duplicate_tile()},
      {7, 7, 0, ExchangeError::count(0)},  // the count is tested first
      {1, 2, 4149, ExchangeError::count(4149)},
      {1472, 2, 1, ExchangeError::tile(1472)},
      {1, 1500, 1, ExchangeError::tile(1500)},
      {1600, 1500, 1, ExchangeError::tile(1600)},  // the sender is looked up first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(q450().point_to_point(c.sender, c.receiver, c.count), std::unexpected(c.error)) << c.error.debug();
  }
  // Far-apart physical ids outside the Q450 range give a sender delay no row can hold.
  const Topology odd{{0, 2016}};
  ASSERT_GT(time_to_mux(2016, 0), 112);
  EXPECT_EQ(odd.point_to_point(1, 0, 1), fails(R::SenderDelay));
}

TEST(PointToPointTest, DebugEventCarriesTheRequest) {
  ryn_support::log::Capture capture;
  ASSERT_TRUE(q450().point_to_point(5, 1000, 4).has_value());
  // The refused 5 -> 5 call emits no event, so the only captured one comes from the accepted call.
  ASSERT_FALSE(q450().point_to_point(5, 5, 4).has_value());
  const auto events = capture.with_message("assembled point-to-point exchange");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, ryn_support::log::Level::Debug);
  EXPECT_EQ(events[0].target, "ryn_exchange");
  EXPECT_EQ(*events[0].field("sender_logical"), ryn_support::log::Value(5u));
  EXPECT_EQ(*events[0].field("receiver_logical"), ryn_support::log::Value(1000u));
  EXPECT_EQ(*events[0].field("count"), ryn_support::log::Value(4u));
}

TEST(MulticastTest, ReceiverRowsMatchTheSender) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
  };
  // Thirty-two receivers at logical 1, 46, ..., 1396, sent the largest count, exercise many routes
  // from one sender at once.
  std::vector<std::uint16_t> spread(32);
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<std::uint16_t>(1 + i * 45);
  const Case cases[] = {
      {5, {1000}, 4, 0},       {5, {1000, 6, 1471}, 1, 0}, {90, {136, 0}, 51, 7}, {90, {136, 0}, 52, 0},
      {90, {136, 0}, 53, 100}, {0, spread, 4148, 0},       {780, {0}, 100, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sender " << c.sender << " count " << c.count << " offset " << c.offset);
    const auto plan = q450().multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->receivers.size(), c.receivers.size());
    const std::uint32_t s = *q450().physical(c.sender);
    const auto timing = read_sender(plan->sender);
    std::int32_t earliest = 0;
    // Starting from 0 keeps earliest at or below zero, so when every route has a positive mux (780
    // -> 0, mux 112) sending starts at the offset alone.
    for (auto l : c.receivers) earliest = std::min(earliest, time_to_mux(s, *q450().physical(l)));
    // The sender waits out the most negative mux, plus the offset: 5 -> 1000 has mux -20, so at
    // offset 0 sending starts at 20.
    EXPECT_EQ(timing.send_start, static_cast<std::uint32_t>(-earliest) + c.offset);
    for (std::size_t i = 0; i < c.receivers.size(); ++i) {
      const std::uint32_t r = *q450().physical(c.receivers[i]);
      // rc is the cycle data reaches this receiver's multiplexer; for 5 -> 1000 at offset 0 it is
      // -20 + 20 = 0, giving base 58 and an end at 58 + 10 + 4 = 72.
      const std::uint32_t rc = static_cast<std::uint32_t>(time_to_mux(s, r) + static_cast<std::int32_t>(timing.send_start));
      expect_receiver_matches(plan->receivers[i], timing, s, r, c.count, rc + 58);
      // The select word always carries the window bits.
      const auto pic = std::find_if(plan->receivers[i].begin(), plan->receivers[i].end(),
                                    [](std::uint32_t w) { return decode(w) == Opcode::DelayPic; });
      ASSERT_NE(pic, plan->receivers[i].end());
      EXPECT_EQ(*pic & 0x14000u, 0x14000u);
    }
  }
}

TEST(MulticastTest, SendDirections) {
  const std::uint32_t s = *q450().physical(5);
  const std::uint32_t r = *q450().physical(1000);
  const auto one = q450().multicast(5, std::vector<std::uint16_t>{1000}, 100, 0);
  ASSERT_TRUE(one.has_value());
  // With count 100 the sender has two send words: for one receiver the first follows the route
  // direction and the second uses 3, for two receivers both use 3.
  EXPECT_EQ(read_sender(one->sender).directions, (std::vector<std::uint32_t>{direction(s, r), 3}));
  const auto two = q450().multicast(5, std::vector<std::uint16_t>{1000, 6}, 100, 0);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(read_sender(two->sender).directions, (std::vector<std::uint32_t>{3, 3}));
}

TEST(MulticastTest, Refusals) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    ExchangeError error;
  };
  // A repeated receiver, the sender among receivers, an id outside the map and an empty set all
  // give the same refusal; count 0 is checked before the empty set and the sender before the
  // receivers.
  const Case cases[] = {
      {5, {3, 3}, 1, 0, ExchangeError::receiver_set()},
      {5, {5}, 1, 0, ExchangeError::receiver_set()},
      {5, {1472}, 1, 0, ExchangeError::receiver_set()},
      {5, {}, 1, 0, ExchangeError::receiver_set()},
      {5, {}, 0, 0, ExchangeError::count(0)},
      {1472, {1}, 1, 0, ExchangeError::tile(1472)},
      {1472, {}, 1, 0, ExchangeError::tile(1472)},
      // 5 -> 1000 has mux -20: the start moves to 20 + offset.
      {5, {1000}, 1, 4095, ExchangeError::schedule(R::MulticastStartCycle)},
      {5, {1000}, 1, 4076, ExchangeError::schedule(R::MulticastStartCycle)},
      {5, {1000}, 1, 0xFFFFFFF0u, ExchangeError::schedule(R::MulticastStartCycle)},
      // 780 -> 0 has mux 112: the receiver would start at cycle 4112.
      {780, {0}, 1, 4000, ExchangeError::schedule(R::MulticastReceiveCycle)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(q450().multicast(c.sender, c.receivers, c.count, c.offset), std::unexpected(c.error)) << c.error.debug();
  }
  // 20 + 4075 = 4095 is the last start cycle accepted; 4076 gives 4096 and is refused.
  EXPECT_TRUE(q450().multicast(5, std::vector<std::uint16_t>{1000}, 1, 4075).has_value());
  // 112 + 3983 = 4095 is the last receive cycle accepted.
  EXPECT_TRUE(q450().multicast(780, std::vector<std::uint16_t>{0}, 1, 3983).has_value());
}

TEST(MulticastTest, DebugEventListsTheReceivers) {
  ryn_support::log::Capture capture;
  ASSERT_TRUE(q450().multicast(5, std::vector<std::uint16_t>{1000, 6}, 3, 9).has_value());
  const auto events = capture.with_message("assembled multicast exchange");
  ASSERT_EQ(events.size(), 1u);
  // Receivers are logged as one string in request order.
  EXPECT_EQ(*events[0].field("receiver_logical"), ryn_support::log::Value("[1000, 6]"));
  EXPECT_EQ(*events[0].field("schedule_offset"), ryn_support::log::Value(9u));
}

TEST(RowPatchTest, OffsetPlan) {
  const Row sender = q450().point_to_point(5, 1000, 4)->sender;
  struct Case {
    Row row;
    std::uint32_t cycles;
    std::expected<Row, ExchangeError> result;
  };
  const Row malformed{1, 2, 3, 0, 0, 0, 0, 0, 0};
  const Row no_return{kRowEntryWord, delay(1), 0, 0, 0, 0, 0, 0, 0};
  const Row full{kRowEntryWord, 1, 2, 3, 4, 5, 6, 7, kReturnWord};
  const Row return_at_7{kRowEntryWord, 1, 2, 3, 4, 5, 6, kReturnWord, 0};
  // Offsetting by n inserts delay(n - 1) after the entry word, since delay(k) covers k + 1 cycles:
  // 5 gives delay(4), 0x80000 the largest delay(0x7FFFF), and 0x80001 is refused. Zero cycles
  // leaves any row untouched, even a malformed one. The inserted word pushes the rest one slot
  // right, so the return word may sit at index 7 but not 8; a row without the entry word first or
  // without a return word is refused.
  const Case cases[] = {
      {malformed, 0, malformed},
      {sender, 5, Row{0x41800003, delay(4), 0x40A00083, 0x78600001, 0x43A00000, 0, 0, 0, 0}},
      {sender, 0x80000, Row{0x41800003, delay(0x7FFFF), 0x40A00083, 0x78600001, 0x43A00000, 0, 0, 0, 0}},
      {sender, 0x80001, fails(R::PlanOffsetRange)},
      {malformed, 1, fails(R::PlanOffsetEntry)},
      {no_return, 1, fails(R::PlanOffsetReturn)},
      {full, 1, fails(R::PlanOffsetRange)},
      {return_at_7, 1, Row{kRowEntryWord, delay(0), 1, 2, 3, 4, 5, 6, kReturnWord}},
  };
  for (const auto& c : cases) {
    Row row = c.row;
    const auto status = offset_plan(row, c.cycles);
    if (c.result) {
      ASSERT_TRUE(status.has_value()) << status.error().debug();
      EXPECT_EQ(row, *c.result);
      if (c.row == sender) {
        // The plan's total cycles grow by exactly the offset.
        EXPECT_EQ(advance_of(row), advance_of(sender) + c.cycles);
      }
    } else {
      EXPECT_EQ(status, std::unexpected(c.result.error()));
      // A refused offset leaves the row as it was.
      EXPECT_EQ(row, c.row);
    }
  }
}

TEST(RowPatchTest, AddressPatches) {
  const Row sender = q450().point_to_point(5, 1000, 100)->sender;        // send, then long send
  const Row receiver = q450().multicast(5, std::vector<std::uint16_t>{1000}, 4, 0)->receivers[0];
  struct Case {
    bool to_receiver;
    std::uint32_t address;
    bool accepted;
  };
  // Receiver addresses must lie in 0x50000..0x57FFC and sender addresses in 0..0xFFFFC, both
  // multiples of four.
  const Case cases[] = {
      {true, 0x50000, true},   {true, 0x57FFC, true},   {true, 0x4FFFC, false}, {true, 0x58000, false},
      {true, 0x50002, false},  {false, 0xFFFFC, true},  {false, 0x100000, false}, {false, 0x4C012, false},
      {false, 0, true},
  };
  for (const auto& c : cases) {
    Row row = c.to_receiver ? receiver : sender;
    const auto status = c.to_receiver ? patch_receiver_address(row, c.address) : patch_sender_address(row, c.address);
    if (!c.accepted) {
      EXPECT_EQ(status, std::unexpected(ExchangeError::address(c.address))) << std::hex << c.address;
      continue;
    }
    ASSERT_TRUE(status.has_value()) << std::hex << c.address;
    const Row& before = c.to_receiver ? receiver : sender;
    for (std::size_t i = 0; i < kRowWords; ++i) {
      if (c.to_receiver && decode(before[i]) == Opcode::DelayPic) {
        // The receiver address is stored as a word index from 0x50000, so 0x57FFC becomes 0x1FFF,
        // filling the low 13 bits.
        EXPECT_EQ(row[i] & 0x1FFFu, (c.address - 0x50000) / 4);
        EXPECT_EQ(row[i] & 0xFFFEA000u, before[i] & 0xFFFEA000u) << "advance, flag and bits 13, 15, 17 stay";
        EXPECT_EQ(row[i] & 0x14000u, 0x14000u);
        break;  // only the first PIC delay word
      }
      if (!c.to_receiver && decode(before[i]) == Opcode::Send) {
        // The sender stores the address as a word index: 0x60000 becomes 0x18000.
        EXPECT_EQ(format::Send_base_word.get(row[i]), c.address / 4);
        EXPECT_EQ(format::Send_base_word.replace(row[i], 0), before[i]);
        for (std::size_t j = i + 1; j < kRowWords; ++j) EXPECT_EQ(row[j], before[j]) << "long send untouched";
        break;
      }
      EXPECT_EQ(row[i], before[i]);
    }
  }
  // A row without the patched word kind.
  Row idle = kIdleRow;
  EXPECT_EQ(patch_sender_address(idle, 0x100), std::unexpected(ExchangeError::address(0x100)));
  EXPECT_EQ(patch_receiver_address(idle, 0x50000), std::unexpected(ExchangeError::address(0x50000)));
  EXPECT_EQ(idle, kIdleRow);
}

TEST(RowPatchTest, FinalizePointReceiverRefusals) {
  const Row receiver = q450().point_to_point(5, 1000, 4)->receiver;
  // The sender id must fit the XPIC operand: 0x1FFF is accepted, 0x2000 refused.
  EXPECT_EQ(finalize_point_receiver(receiver, 0x2000), fails(R::PointReceiverPatchIndex));
  EXPECT_TRUE(finalize_point_receiver(receiver, 0x1FFF).has_value());
  Row bad_index = receiver;
  // A leading word of 8 gets the same refusal as an oversized sender id.
  bad_index[0] = 8;
  EXPECT_EQ(finalize_point_receiver(bad_index, 1), fails(R::PointReceiverPatchIndex));
}

TEST(RowPatchTest, NormalizeSenderMakesRowsDifferingInAddressEqual) {
  Row a = q450().point_to_point(5, 1000, 100)->sender;
  Row b = a;
  ASSERT_TRUE(patch_sender_address(a, 0x60000).has_value());
  ASSERT_TRUE(patch_sender_address(b, 0x70000).has_value());
  const Row a_before = a;
  // Normalizing rewrites the first send word so rows differing only in the patched address compare
  // equal, and returns that word's index with its value before the rewrite.
  const auto na = normalize_sender_instruction(a);
  const auto nb = normalize_sender_instruction(b);
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(a, b);
  EXPECT_EQ(na->first, 2u);
  EXPECT_EQ(na->second, a_before[2]);
  Row idle = kIdleRow;
  std::vector<std::uint32_t> only_long{kRowEntryWord, send_off(3, 1, 5), kReturnWord};
  // Rows without a plain send word, including one holding only a long send, give no result and
  // stay unchanged.
  EXPECT_FALSE(normalize_sender_instruction(idle));
  EXPECT_FALSE(normalize_sender_instruction(only_long));
  EXPECT_EQ(idle, kIdleRow);
  EXPECT_EQ(only_long[1], send_off(3, 1, 5));
}

TEST(PlanProgramBuilderTest, FirstEventBecomesRelativeToCoveredCycles) {
  // A receiver row whose first timed event (the XPIC delay) ends at cycle 113.
  const Row receiver = *finalize_point_receiver(q450().point_to_point(5, 1000, 4)->receiver, 130);
  struct Case {
    std::uint32_t covered;
    std::expected<std::uint32_t, ExchangeError> first_advance;
  };
  const Case cases[] = {
      {100, 13u},
      {112, 1u},
      {113, fails(R::OverlappingTileExchangeRoles)},
      {200, fails(R::OverlappingTileExchangeRoles)},
  };
  for (const auto& c : cases) {
    PlanProgramBuilder builder;
    // delay(covered - 1) makes the builder cover exactly covered cycles before the receiver row.
    Row lead{kRowEntryWord, delay(c.covered - 1), kReturnWord};
    ASSERT_TRUE(builder.append_scheduled_row(lead).has_value());
    ASSERT_EQ(builder.event_cycles, c.covered);
    const auto before = builder;
    const auto status = builder.append_scheduled_row(receiver);
    if (!c.first_advance) {
      EXPECT_EQ(status, std::unexpected(c.first_advance.error()));
      // A refusal leaves both words and event_cycles as they were.
      EXPECT_EQ(builder.words, before.words);
      EXPECT_EQ(builder.event_cycles, before.event_cycles);
      continue;
    }
    ASSERT_TRUE(status.has_value());
    // Words are the entry, the lead's delay, then the receiver's XPIC delay with its entry word
    // dropped; its advance becomes 113 - covered: 13 after 100, 1 after 112, and 113 or more is
    // refused since the event would not end past the covered cycles.
    EXPECT_EQ(instruction_advance(builder.words[2]), *c.first_advance);
    EXPECT_EQ(format::DelayXpic_operand.get(builder.words[2]), 130u) << "only the advance changes";
    EXPECT_EQ(builder.event_cycles, advance_of(builder.words));
    // The receiver's events keep their absolute cycles: it still ends at 184.
    EXPECT_EQ(builder.event_cycles, 184u);
  }
}

TEST(PlanProgramBuilderTest, RowRefusalsLeaveTheBuilderUnchanged) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(Row{kRowEntryWord, delay(9), kReturnWord}).has_value());
  const std::vector<std::uint32_t> words = builder.words;
  struct Case {
    std::vector<std::uint32_t> row;
    R reason;
  };
  // After delay(9) the builder covers 10 cycles; each later row must start with the entry word,
  // end with the return word, hold a timed event whose first one is a delay, and that delay must
  // end past cycle 10, which delay(9) only reaches.
  const Case cases[] = {
      {{}, R::ExchangeRowEntry},
      {{delay(3), kReturnWord}, R::ExchangeRowEntry},
      {{kRowEntryWord, delay(30)}, R::ExchangeRowReturn},
      {{kRowEntryWord, sync_word(1), kReturnWord}, R::ExchangeRowHasNoTimedEvent},
      {{kRowEntryWord, kReturnWord}, R::ExchangeRowHasNoTimedEvent},
      {{kRowEntryWord, *encode_send(63, 1, 0), kReturnWord}, R::FirstScheduledEventIsNotADelay},
      {{kRowEntryWord, delay(9), kReturnWord}, R::OverlappingTileExchangeRoles},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(builder.append_scheduled_row(c.row), fails(c.reason)) << reason_text(c.reason);
    EXPECT_EQ(builder.words, words);
    EXPECT_EQ(builder.event_cycles, 10u);
  }
  // The first row of a tile goes in unchanged, even without a timed event.
  PlanProgramBuilder fresh;
  ASSERT_TRUE(fresh.append_scheduled_row(std::vector<std::uint32_t>{kRowEntryWord, kReturnWord}).has_value());
  // For the first row only the return word is dropped, so later rows and finish continue the same
  // open program.
  EXPECT_EQ(fresh.words, (std::vector<std::uint32_t>{kRowEntryWord}));
}

TEST(PlanProgramBuilderTest, EventCycleOverflowIsRefused) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(Row{kRowEntryWord, delay(0), kReturnWord}));
  // After the first word is made relative, the row still spans 2^32 - 1 cycles.
  std::vector<std::uint32_t> row(8194, delay(0x7FFFF));
  row.front() = kRowEntryWord;
  row.back() = kReturnWord;
  EXPECT_EQ(builder.append_scheduled_row(row), fails(R::PlanEventHorizonOverflow));
}

TEST(PlanProgramBuilderTest, FinishPadsToTheHorizon) {
  struct Case {
    std::uint32_t covered, horizon;
    std::vector<std::uint32_t> padding;
  };
  // Padding uses delays of at most 0x80000 cycles, the last covering the remainder: 2 * 0x80000 +
  // 5 becomes two full delays and delay(4).
  const Case cases[] = {
      {0, 0, {}},
      {10, 10, {}},
      {10, 11, {delay(0)}},
      {10, 10 + 0x80000, {delay(0x7FFFF)}},
      {10, 11 + 0x80000, {delay(0x7FFFF), delay(0)}},
      {0, 2 * 0x80000 + 5, {delay(0x7FFFF), delay(0x7FFFF), delay(4)}},
      {0, 0xFFFFFFFFu, {}},  // checked by its advance below
  };
  for (const auto& c : cases) {
    PlanProgramBuilder builder;
    if (c.covered) {
      ASSERT_TRUE(builder.append_scheduled_row(Row{kRowEntryWord, delay(c.covered - 1), kReturnWord}));
    }
    const std::size_t prefix = builder.words.size();
    const auto program = std::move(builder).finish(c.horizon);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(program->back(), kReturnWord);
    EXPECT_EQ(advance_of(*program), c.horizon) << "horizon " << c.horizon;
    // The 0xFFFFFFFF case needs thousands of padding words, so only its advance is checked; a
    // horizon equal to the covered cycles adds no words.
    if (!c.padding.empty() || c.horizon == c.covered) {
      EXPECT_EQ(std::vector<std::uint32_t>(program->begin() + static_cast<std::ptrdiff_t>(prefix), program->end() - 1),
                c.padding);
    }
  }
  PlanProgramBuilder empty;
  // An empty builder still yields a program of entry and return words.
  EXPECT_EQ(std::move(empty).finish(0), (std::vector<std::uint32_t>{kRowEntryWord, kReturnWord}));
  PlanProgramBuilder late;
  ASSERT_TRUE(late.append_scheduled_row(Row{kRowEntryWord, delay(9), kReturnWord}));
  // A horizon before the 10 cycles already covered is refused rather than truncated.
  EXPECT_EQ(std::move(late).finish(9), fails(R::PlanHorizonPrecedesTileEvents));
}

// How exchange lowering uses the pieces: a tile sends in one slot and receives in a
// later one; its program keeps each row's absolute timing and ends at the horizon.
TEST(PlanProgramBuilderTest, TwoSlotsOnOneTile) {
  // Logical 5 sends in the first slot and is the first receiver of the second, so both rows belong
  // to one tile.
  auto first = q450().point_to_point(5, 1000, 40);
  auto second = q450().multicast(6, std::vector<std::uint16_t>{5, 7}, 8, 0);
  ASSERT_TRUE(first && second);
  Row send = first->sender;
  ASSERT_TRUE(patch_sender_address(send, 0x60000));
  Row receive = second->receivers[0];
  const std::uint32_t slot = 300;
  // Offsetting by 300 moves every event of the receive row 300 cycles later, which keeps its first
  // event past the end of the send row.
  ASSERT_TRUE(offset_plan(receive, slot));
  ASSERT_TRUE(patch_receiver_address(receive, 0x50100));

  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(send));
  ASSERT_TRUE(builder.append_scheduled_row(receive));
  // The builder ends at the receive row's own absolute end, so appending kept its timing
  // unchanged.
  EXPECT_EQ(builder.event_cycles, advance_of(receive));
  const std::uint32_t horizon = 1000;
  const auto program = std::move(builder).finish(horizon);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(advance_of(*program), horizon);
  // The receive row's XPIC delay still ends where the plan put it, slot included.
  std::uint32_t cycle = 0;
  // Summing advances over the finished program rebuilds absolute cycles; the XPIC word naming
  // physical(6) must end at slot plus its advance before offsetting.
  for (std::uint32_t w : *program) {
    cycle += instruction_advance(w);
    if (decode(w) == Opcode::DelayXpic && format::DelayXpic_operand.get(w) == *q450().physical(6)) {
      EXPECT_EQ(cycle, slot + instruction_advance(second->receivers[0][1]));
      break;
    }
  }
}

}  // namespace
}  // namespace ryn_exchange
