// Point-to-point and multicast exchange plans, the patches applied to their rows, and the
// per-tile builder of exchange programs.

#include "ryn_exchange/plan.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log_target.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/try.hpp"

namespace ryn_exchange {

namespace {

using ryn_support::log::Level;

// Operands of the row forms: the sender waits kSenderDelayBase - mux cycles, a
// point-to-point receiver's first delay ends kPointReceiveDelay + 1 cycles into the row,
// and kMuxOperand restores the receiver's multiplexer after the data.
constexpr std::int32_t kSenderDelayBase = 111;
constexpr std::uint32_t kPointReceiveDelay = 112;
constexpr std::uint32_t kMuxOperand = 1600;
constexpr std::uint32_t kReceiverWindowBits = 0x14000;  // bits 14 and 16 of a PIC operand
constexpr std::uint32_t kMaxDelayCycles = 0x80000;       // one delay word
constexpr std::int64_t kMaxMulticastCycle = 4095;        // 12-bit XPIC advance field

std::unexpected<ExchangeError> fail(ScheduleReason reason) { return std::unexpected(ExchangeError::schedule(reason)); }

// Appends words to a row in order; plans never exceed nine words.
struct RowWriter {
  Row row{};
  std::size_t next = 0;
  void push(std::uint32_t word) { row[next++] = word; }
};

// Twice the receiver's row: the receive delay grows with the distance from row 0.
constexpr std::uint32_t row_term(std::uint32_t physical) { return (physical / 64) * 2; }

// The sender row shared by both plans: wait d cycles (none when d is -1), send the
// first up to 64 words, the rest with a long send, then pad a row shorter than six
// cycles to six.
Row sender_row(std::int32_t d, std::uint32_t count, std::uint32_t first_direction, std::uint32_t long_direction) {
  RowWriter w;
  w.push(kRowEntryWord);
  if (d >= 0) w.push(delay(static_cast<std::uint32_t>(d)));
  // Cannot fail: at most 63, a direction below 4 and base word 0.
  w.push(*encode_send(std::min(count, 64u) - 1, first_direction, 0));
  if (count > 64) w.push(send_off(count - 65, long_direction, 0));
  const std::int32_t t = 4 - d - static_cast<std::int32_t>(count);
  if (t >= 0) w.push(delay(static_cast<std::uint32_t>(t)));
  w.push(kReturnWord);
  return w.row;
}

// The receiver words after the first XPIC delay, by the three count forms: select the
// source and let `count` words in, then restore the multiplexer and wait out the row.
void receiver_tail(RowWriter& w, std::uint32_t count, std::uint32_t rr, std::uint32_t window_bits) {
  if (count < 52) {
    w.push(delay_xpic(count - 1, 0, kMuxOperand));
    w.push(delay_pic(rr - count + 51, 0, 0) | window_bits);
    w.push(delay(count + 4));
  } else if (count == 52) {
    w.push(delay_pic(rr + 50, 0, 0) | window_bits);
    w.push(delay_xpic(0, 0, kMuxOperand));
    w.push(delay(56));
  } else {
    w.push(delay_pic(rr + 51, 0, 0) | window_bits);
    w.push(delay_xpic(count - 53, 0, kMuxOperand));
    w.push(delay(56));
  }
  w.push(kReturnWord);
}

// Plans are built thousands of times per lowering: their events are only assembled
// when enabled, out of line.
bool debug_enabled() { return ryn_support::log::enabled(Level::Debug, kLogTarget); }

[[gnu::noinline]] void emit_point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                           std::uint32_t count) {
  ryn_support::log::emit(Level::Debug, kLogTarget, "assembled point-to-point exchange",
                         {{"sender_logical", sender_logical}, {"receiver_logical", receiver_logical}, {"count", count}});
}

[[gnu::noinline]] void emit_multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
                                      std::uint32_t count, std::uint32_t schedule_offset) {
  ryn_support::log::emit(Level::Debug, kLogTarget, "assembled multicast exchange",
                         {{"sender_logical", sender_logical},
                          {"receiver_logical", fmt::format("[{}]", fmt::join(receiver_logical, ", "))},
                          {"count", count},
                          {"schedule_offset", schedule_offset}});
}

std::optional<std::size_t> find_return(std::span<const std::uint32_t> row) {
  const auto it = std::find(row.begin(), row.end(), kReturnWord);
  if (it == row.end()) return std::nullopt;
  return static_cast<std::size_t>(it - row.begin());
}

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  RYN_TRY(validate_count(count));
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  RYN_TRY_LET(sender, physical(sender_logical));
  RYN_TRY_LET(receiver, physical(receiver_logical));

  const std::uint32_t s = sender;
  const std::uint32_t r = receiver;
  const std::int32_t d = kSenderDelayBase - time_to_mux(s, r);
  if (d < -1 || d > static_cast<std::int32_t>(format::Delay_cycles.value_mask())) {
    return fail(ScheduleReason::SenderDelay);
  }
  const std::uint32_t dir = direction(s, r);

  Plan plan;
  plan.sender = sender_row(d, count, dir, dir);

  RowWriter w;
  w.push(1);  // patch index of the XPIC delay that will name the sender
  w.push(kRowEntryWord);
  w.push(delay_xpic(kPointReceiveDelay, 0, 0));
  receiver_tail(w, count, row_term(r), 0);
  plan.receiver = w.row;

  if (debug_enabled()) emit_point_to_point(sender_logical, receiver_logical, count);
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender_logical,
                                                                std::span<const std::uint16_t> receiver_logical,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  RYN_TRY(validate_count(count));
  RYN_TRY_LET(sender, physical(sender_logical));
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());

  // Each receiver at most once, never the sender, always inside the map.
  std::vector<bool> taken(logical_to_physical.size(), false);
  taken[sender_logical] = true;
  std::vector<std::uint32_t> receivers;
  receivers.reserve(receiver_logical.size());
  for (std::uint16_t logical : receiver_logical) {
    if (logical >= taken.size() || taken[logical]) return std::unexpected(ExchangeError::receiver_set());
    taken[logical] = true;
    receivers.push_back(logical_to_physical[logical]);
  }

  const std::uint32_t s = sender;
  std::vector<std::int32_t> mux(receivers.size());
  std::int32_t earliest = 0;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    mux[i] = time_to_mux(s, receivers[i]);
    earliest = std::min(earliest, mux[i]);
  }
  // The send starts late enough that no receiver would have to start before cycle 0.
  const auto start = ryn_support::checked_add(static_cast<std::uint32_t>(-earliest), schedule_offset);
  if (!start || *start > kMaxMulticastCycle) return fail(ScheduleReason::MulticastStartCycle);

  MulticastPlan plan;
  const std::int32_t d = static_cast<std::int32_t>(*start) - 1;
  const std::uint32_t first_direction = receivers.size() == 1 ? direction(s, receivers[0]) : 3u;
  plan.sender = sender_row(d, count, first_direction, 3u);

  plan.receivers.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::int64_t rc = static_cast<std::int64_t>(mux[i]) + *start;
    if (rc < 0 || rc > kMaxMulticastCycle) return fail(ScheduleReason::MulticastReceiveCycle);
    RowWriter w;
    w.push(kRowEntryWord);
    w.push(delay_xpic(static_cast<std::uint32_t>(rc), 0, s));
    const std::uint32_t rr = row_term(receivers[i]);
    if (count == 1) {
      w.push(delay_pic(rr + 51, 0, 0) | kReceiverWindowBits);
      w.push(delay(5));
      w.push(kReturnWord);
    } else {
      receiver_tail(w, count, rr, kReceiverWindowBits);
    }
    plan.receivers.push_back(w.row);
  }

  if (debug_enabled()) emit_multicast(sender_logical, receiver_logical, count, schedule_offset);
  return plan;
}

std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0) return {};
  if (row[0] != kRowEntryWord) return fail(ScheduleReason::PlanOffsetEntry);
  const auto end = find_return(row);
  if (!end) return fail(ScheduleReason::PlanOffsetReturn);
  if (*end >= kRowWords - 1 || cycles > kMaxDelayCycles) return fail(ScheduleReason::PlanOffsetRange);
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(*end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(*end) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address) {
  if (byte_address % 4 != 0 || !format::Send_base_word.fits(byte_address / 4)) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const auto it = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return format::Send.matches(w); });
  if (it == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *it = format::Send_base_word.replace(*it, byte_address / 4);
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address < kExchangeWindowBase || byte_address % 4 != 0 ||
      (byte_address - kExchangeWindowBase) / 4 > 0x1FFF) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const auto it = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return format::DelayPic.matches(w); });
  if (it == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  // Bits 0-12 take the word index into the window; bits 14 and 16 are set; the other
  // operand bits, the flag and the advance stay.
  *it = (*it & 0xFFFEA000u) | kReceiverWindowBits | (byte_address - kExchangeWindowBase) / 4;
  return {};
}

std::expected<Row, ExchangeError> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  const std::uint32_t index = row[0];
  if (index >= kRowWords - 1 || !format::DelayXpic_operand.fits(source_physical)) {
    return fail(ScheduleReason::PointReceiverPatchIndex);
  }
  Row out{};
  std::copy(row.begin() + 1, row.end(), out.begin());
  out[index] = format::DelayXpic_operand.replace(out[index], source_physical);
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> normalize_sender_instruction(std::span<std::uint32_t> row) {
  const auto it = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return format::Send.matches(w); });
  if (it == row.end()) return std::nullopt;
  const std::uint32_t before = *it;
  *it = format::Send_base_word.replace(*it, 0);
  return std::pair{static_cast<std::uint64_t>(it - row.begin()), before};
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(std::span<const std::uint32_t> row) {
  if (row.empty() || row[0] != kRowEntryWord) return fail(ScheduleReason::ExchangeRowEntry);
  const auto end = find_return(row);
  if (!end) return fail(ScheduleReason::ExchangeRowReturn);
  const auto body = row.subspan(1, *end - 1);

  // The first timed event of the row ends at an absolute cycle of the phase; rewrite it
  // to end that many cycles after the events already in the program.
  std::optional<std::size_t> first_timed;
  std::uint32_t first_word = 0;
  if (event_cycles != 0) {
    const auto it = std::find_if(body.begin(), body.end(), [](std::uint32_t w) { return instruction_advance(w) != 0; });
    if (it == body.end()) return fail(ScheduleReason::ExchangeRowHasNoTimedEvent);
    const std::uint32_t advance = instruction_advance(*it);
    if (advance <= event_cycles) return fail(ScheduleReason::OverlappingTileExchangeRoles);
    first_word = *it;
    RYN_TRY(set_instruction_advance(first_word, advance - event_cycles));
    first_timed = static_cast<std::size_t>(it - body.begin());
  }

  const std::size_t at = words.size();
  words.insert(words.end(), body.begin(), body.end());
  if (first_timed) words[at + *first_timed] = first_word;

  const auto added = plan_event_cycles(std::span(words).subspan(at));
  const auto total = added ? ryn_support::checked_add(event_cycles, *added) : std::nullopt;
  if (!total) return fail(ScheduleReason::PlanEventHorizonOverflow);
  event_cycles = *total;
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles) return fail(ScheduleReason::PlanHorizonPrecedesTileEvents);
  // One delay word covers at most 0x80000 cycles; longer gaps take several.
  for (std::uint32_t gap = horizon - event_cycles; gap > 0;) {
    const std::uint32_t step = std::min(gap, kMaxDelayCycles);
    words.push_back(delay(step - 1));
    gap -= step;
  }
  words.push_back(kReturnWord);
  return std::move(words);
}

}  // namespace ryn_exchange
