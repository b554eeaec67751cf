// The exchange fabric: rows built by ryn_exchange's plans, run by tiles of one device,
// deliver exactly where the timing rule says, and faults of a program are recorded.

#include <map>
#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "programs.hpp"
#include "ryn_driver/tile_exception.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_exchange/topology.hpp"

namespace ryn_sim {
namespace {

using namespace testing;

constexpr std::uint32_t kTiles = 128;
constexpr std::uint32_t kRowAddress = 0x58000;
constexpr std::uint32_t kSource = 0x60000;
constexpr std::uint32_t kDestination = 0x50100;

ex::Topology identity() {
  ex::Topology topology;
  for (std::uint16_t t = 0; t < kTiles; ++t) topology.logical_to_physical.push_back(t);
  return topology;
}

std::vector<std::uint32_t> data_words(std::uint32_t count) {
  std::vector<std::uint32_t> words(count);
  std::iota(words.begin(), words.end(), 0x1000u);
  return words;
}

// Every tile runs the control program's exchange step (sync 3, then its row through
// $m10) and then `after`; tiles without a row run the idle row. The senders hold
// `data` at kSource.
std::shared_ptr<Simulator> run_exchange(const std::map<std::uint32_t, std::vector<std::uint32_t>>& rows,
                                        std::span<const std::uint32_t> data,
                                        const std::vector<std::uint32_t>& after = {}) {
  auto sim = executing(kTiles);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    auto row = rows.find(t);
    std::vector<std::uint32_t> words =
        row != rows.end() ? row->second : std::vector<std::uint32_t>(ex::kIdleRow.begin(), ex::kIdleRow.end());
    load(*sim, t, kRowAddress, words);
    load(*sim, t, kSource, data);
    Program p;
    p << ex::sync_word(3) << call(10, kRowAddress) << after << complete();
    load(*sim, t, p);
  }
  sim->start_loaded_tiles();
  return sim;
}

std::vector<std::uint32_t> row_words(const ex::Row& row) { return {row.begin(), row.end()}; }

TEST(Exchange, DeliveryFollowsTheTimingRule) {
  constexpr std::uint16_t sender = 5, receiver = 70;
  constexpr std::uint32_t count = 8;
  const auto data = data_words(count);
  // Words are placed by the cycle they reach the multiplexer: sending one cycle later
  // shifts the block by a word and loses the last one to the next window; one cycle
  // earlier loses the first. Words no cycle brought keep what they held.
  std::vector<std::uint32_t> early(data.begin() + 1, data.end());
  early.push_back(TileMemory::poison_word);
  std::vector<std::uint32_t> late = {TileMemory::poison_word};
  late.insert(late.end(), data.begin(), data.end() - 1);
  const std::pair<int, std::vector<std::uint32_t>> cases[] = {{0, data}, {1, late}, {-1, early}};
  for (const auto& [delta, expected] : cases) {
    SCOPED_TRACE(delta);
    auto plan = identity().point_to_point(sender, receiver, count).value();
    ASSERT_TRUE(ex::patch_sender_address(plan.sender, kSource));
    ASSERT_TRUE(ex::format::Delay.matches(plan.sender[1]));
    ASSERT_TRUE(ex::set_instruction_advance(plan.sender[1], ex::instruction_advance(plan.sender[1]) + delta));
    auto row = ex::finalize_point_receiver(plan.receiver, sender).value();
    ASSERT_TRUE(ex::patch_receiver_address(row, kDestination));
    auto sim = run_exchange({{sender, row_words(plan.sender)}, {receiver, row_words(row)}}, data);
    EXPECT_EQ(words_of(sim->tile(receiver), kDestination, count), expected);
    EXPECT_TRUE(sim->violations().empty());
    EXPECT_EQ(sim->statistics().exchange_words, delta == 0 ? count : count - 1);
  }
}

TEST(Exchange, DataIsTheSendersAtTheSendAndTheReceiversRightAfterTheRow) {
  constexpr std::uint16_t sender = 1, receiver = 2;
  const auto data = data_words(4);
  auto plan = identity().point_to_point(sender, receiver, 4).value();
  ASSERT_TRUE(ex::patch_sender_address(plan.sender, kSource));
  auto row = ex::finalize_point_receiver(plan.receiver, sender).value();
  ASSERT_TRUE(ex::patch_receiver_address(row, kDestination));
  // After its row every tile reads the destination and overwrites the source.
  const std::vector<std::uint32_t> after = {setzi(1, kDestination), ld32(2, 1, 15, 3), setzi(1, kSource),
                                            st32(15, 1, 15, 0)};
  auto sim = run_exchange({{sender, row_words(plan.sender)}, {receiver, row_words(row)}}, data, after);
  EXPECT_EQ(words_of(sim->tile(receiver), kDestination, 4), data);
  EXPECT_EQ(sim->tile(receiver).core.registers[2], data[3]);
  EXPECT_EQ(sim->tile(sender).memory.read_word(kSource), 0u);
}

TEST(Exchange, MulticastReachesEveryReceiverAndDirectionsFilter) {
  constexpr std::uint16_t sender = 40;
  const std::vector<std::uint16_t> receivers = {3, 97};
  constexpr std::uint32_t count = 70;  // a send word and a long send word
  const auto data = data_words(count);
  auto plan = identity().multicast(sender, receivers, count, 0).value();
  ASSERT_TRUE(ex::patch_sender_address(plan.sender, kSource));
  std::map<std::uint32_t, std::vector<std::uint32_t>> rows{{sender, row_words(plan.sender)}};
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    ASSERT_TRUE(ex::patch_receiver_address(plan.receivers[i], kDestination));
    rows[receivers[i]] = row_words(plan.receivers[i]);
  }
  auto sim = run_exchange(rows, data);
  for (std::uint16_t r : receivers) EXPECT_EQ(words_of(sim->tile(r), kDestination, count), data);
  EXPECT_EQ(sim->statistics().exchange_windows, 2u);

  // A point-to-point send in the other direction reaches no one.
  auto point = identity().point_to_point(sender, receivers[0], 4).value();
  ASSERT_TRUE(ex::patch_sender_address(point.sender, kSource));
  const auto send_at = std::find_if(point.sender.begin(), point.sender.end(),
                                    [](std::uint32_t w) { return ex::format::Send.matches(w); });
  *send_at = ex::format::Send_direction.replace(*send_at, 3 - ex::format::Send_direction.get(*send_at));
  auto row = ex::finalize_point_receiver(point.receiver, sender).value();
  ASSERT_TRUE(ex::patch_receiver_address(row, kDestination));
  sim = run_exchange({{sender, row_words(point.sender)}, {receivers[0], row_words(row)}}, data);
  EXPECT_EQ(words_of(sim->tile(receivers[0]), kDestination, 4), std::vector<std::uint32_t>(4, TileMemory::poison_word));
  EXPECT_EQ(sim->statistics().exchange_words, 0u);
}

TEST(Exchange, OverlappingWindowsStopTheReceiver) {
  constexpr std::uint16_t sender = 1, receiver = 2;
  const std::int32_t mux = ex::time_to_mux(sender, receiver);
  const auto d = static_cast<std::uint32_t>(111 - mux);
  // Two sends of 4 words, ten cycles apart, reach the mux at 112 and 126; the receiver
  // takes both windows into the same destination.
  const std::vector<std::uint32_t> send_row = {ex::kRowEntryWord, ex::delay(d), send(4, 3, kSource), ex::delay(9),
                                               send(4, 3, kSource + 16), ex::kReturnWord};
  const std::uint32_t pic = ex::delay_pic(0, 0, (kDestination - 0x50000) / 4);
  const std::vector<std::uint32_t> receive_row = {ex::kRowEntryWord, ex::delay_xpic(112, 0, sender),
                                                  ex::delay_xpic(3, 0, 1600), pic, ex::delay_xpic(8, 0, sender),
                                                  ex::delay_xpic(3, 0, 1600), pic, ex::kReturnWord};
  const auto data = data_words(8);
  ryn_support::log::Capture capture;
  auto sim = run_exchange({{sender, send_row}, {receiver, receive_row}}, data);
  EXPECT_EQ(words_of(sim->tile(receiver), kDestination, 4), std::vector<std::uint32_t>(4, TileMemory::poison_word));
  EXPECT_EQ(ryn_driver::exception_from_status(sim->tile(receiver).contexts[0].status),
            ryn_driver::TileException::ExchangeOverlap);
  ASSERT_EQ(sim->violations().size(), 1u);
  EXPECT_EQ(sim->violations()[0], "exchange: tile 2 receives overlapping words at 0x50100");
  // Logged with the word where the receiver stopped, which alone does not say why.
  const auto logged = logged_exceptions(capture);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], (LoggedException{"2", "TEXCPT_SIM_EXCHANGE_OVERLAP",
                                        fmt::format("0x{:x}", sim->tile(receiver).contexts[0].program_counter),
                                        "exchange: tile 2 receives overlapping words at 0x50100"}));
}

// A receive window's faults, one case each: the receiver stops with the fault's own
// exception and receives nothing.
TEST(Exchange, FaultyWindowsStopTheReceiver) {
  constexpr std::uint16_t sender = 1, receiver = 2;
  const std::int32_t mux = ex::time_to_mux(sender, receiver);
  const auto d = static_cast<std::uint32_t>(111 - mux);
  const std::vector<std::uint32_t> send_row = {ex::kRowEntryWord, ex::delay(d), send(4, 3, kSource), ex::kReturnWord};
  auto receive_row = [](std::vector<std::uint32_t> window) {
    std::vector<std::uint32_t> row = {ex::kRowEntryWord, ex::delay_xpic(112, 0, sender)};
    row.insert(row.end(), window.begin(), window.end());
    row.push_back(ex::kReturnWord);
    return row;
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> window;
    std::vector<std::uint32_t> after;
    ryn_driver::TileException code;
    const char* violation;
  };
  const Case cases[] = {
      {"no PIC delay names a destination", {ex::delay_xpic(3, 0, 1600)}, {},
       ryn_driver::TileException::ExchangeWithoutDestination,
       "exchange: tile 2 receives from tile 1 in a window without a destination"},
      {"the window runs past the exchange window", {ex::delay_xpic(3, 0, 1600), ex::delay_pic(0, 0, 0x1FFE)}, {},
       ryn_driver::TileException::ExchangeOutsideWindow,
       "exchange: tile 2 receives 4 words at 0x57ff8, outside the exchange window"},
      {"the receiver sends the words it receives into",
       {ex::delay_xpic(3, 0, 1600), ex::delay_pic(0, 0, (kDestination - 0x50000) / 4), send(2, 1, kDestination)}, {},
       ryn_driver::TileException::ExchangeIntoSentWords,
       "exchange: tile 2 receives into words it sends in the same exchange at 0x50100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = run_exchange({{sender, send_row}, {receiver, receive_row(c.window)}}, data_words(4));
    EXPECT_EQ(ryn_driver::exception_from_status(sim->tile(receiver).contexts[0].status), c.code);
    ASSERT_EQ(sim->violations().size(), 1u);
    EXPECT_EQ(sim->violations()[0], c.violation);
    EXPECT_EQ(sim->statistics().exchange_words, 0u);
  }
}

}  // namespace
}  // namespace ryn_sim
