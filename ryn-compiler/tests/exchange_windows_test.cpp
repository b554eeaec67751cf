// Receive windows of lowered exchange phases, read the way the fabric runs them: each
// window takes in exactly its scheduled transfer, also where a sender's later slot would
// reach a receiver whose window for that sender's earlier transfer is still open.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "exchange_windows.hpp"
#include "lowering_fixtures.hpp"
#include "ryn_compiler/gemm.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/topology.hpp"

namespace ryn_compiler {
namespace {

using namespace testing_support;

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower(const Schedule& s) {
  const AllocationIndex index(s.allocations);
  return s.lower_exchanges_with_index(q450(), index);
}

// Every fault of every phase, in phase order, and the windows and words the phases
// receive. The phases are read on the task pool.
WindowReport check_all(const Schedule& schedule, const std::vector<LoweredExchangePhase>& phases) {
  const AllocationIndex index(schedule.allocations);
  std::vector<WindowReport> reports(phases.size());
  tbb::parallel_for(std::size_t{0}, phases.size(),
                    [&](std::size_t k) { reports[k] = check_exchange_windows(phases[k], q450(), index); });
  WindowReport total;
  for (WindowReport& report : reports) {
    total.windows += report.windows;
    total.words += report.words;
    total.faults.insert(total.faults.end(), report.faults.begin(), report.faults.end());
  }
  return total;
}

// Logical tile 366 (physical 13) reaches tile 412 (physical 1424) 78 cycles before its
// send, and tiles 0 and 1 8 and 7 cycles after it. Tensor 1 goes to 412 in the first
// slot; tensor 2, from the same sender, to 0 and 1 in the second, whose offset only
// clears the tiles' own events.
TEST(ExchangeWindows, LaterSlotWaitsUntilTheSendersEarlierWindowsClose) {
  const Schedule s =
      exchange_schedule({send(366, 412, 1, 256), send(366, 0, 2, 256), send(366, 1, 2, 256)},
                        {home(1, 366, 0xA0000, 256), home(2, 366, 0xA1000, 256), staged(1, 412, 0x50000, 0, 256),
                         staged(2, 0, 0x50000, 0, 256), staged(2, 1, 0x50000, 0, 256)});
  auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().display();
  const WindowReport report = check_all(s, *lowered);
  EXPECT_TRUE(report.faults.empty()) << report.faults.front();
  EXPECT_EQ(report.windows, 3u);
  EXPECT_EQ(report.words, 3u * 64);

  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 2u);
  for (const LoweredExchangeGroup& group : epoch.groups) expect_receivers_meet_sender(q450(), group);
  // The first slot ends with 412's row at 170 + 44 + 64 = 278 cycles. At the second
  // slot's offset, 279, tensor 2 would reach 412 at 201, inside 412's window for tensor
  // 1, which a 64-word transfer keeps open 44 cycles (twice 412's row) after its last
  // word, until 112 + 64 + 44 = 220: the second slot sends 19 cycles later.
  EXPECT_EQ(first_word(epoch.groups[1].sender, 0xF8000000u, 0x78000000u).start, 279u + 19u);
  // Tile 0's row, which tensor 2 reaches 8 cycles after the send, ends the phase.
  EXPECT_EQ(epoch.cost.estimated_cycles, 279u + 19u + 8u + 58u + 64u);
}

TEST(ExchangeWindows, WindowThatNeverClosesRefusesTheSendersLaterWords) {
  // A one-word multicast window stays open until its tile selects again, which 412
  // never does: tensor 2's words would land in it.
  const Schedule s = exchange_schedule(
      {send(366, 412, 1, 4), send(366, 413, 1, 4), send(366, 0, 2, 256), send(366, 1, 2, 256)},
      {home(1, 366, 0xA0000, 4), home(2, 366, 0xA1000, 256), staged(1, 412, 0x50000, 0, 4),
       staged(1, 413, 0x50000, 0, 4), staged(2, 0, 0x50000, 0, 256), staged(2, 1, 0x50000, 0, 256)});
  auto lowered = lower(s);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().display(),
            "invalid graph: exchange phase 0 sends tile 366's words into tile 412's open receive window");
}

struct GemmShape {
  std::uint16_t dimension;
  std::uint16_t inner_block;
  std::uint16_t row_block;
};

class GemmWindows : public ::testing::TestWithParam<GemmShape> {};

// Planned as the program plans its GEMM, every exchange phase lowered and read back.
TEST_P(GemmWindows, EveryWindowReceivesExactlyItsTransfer) {
  const GemmShape shape = GetParam();
  const BlockedGemmConfig config{.rows = shape.dimension,
                                 .inner_dimension = shape.dimension,
                                 .columns = shape.dimension,
                                 .block_dimension = 64,
                                 .inner_block_dimension = shape.inner_block,
                                 .row_block_dimension = shape.row_block,
                                 .tile_count = 1472,
                                 .data_base = 0xA0000,
                                 .data_limit = 0xE8000,
                                 .data_type = GemmDataType::F32{},
                                 .retain_profile_metadata = true};
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan) << plan.error().display();
  auto lowered = lower(plan->schedule);
  ASSERT_TRUE(lowered) << lowered.error().display();
  const WindowReport report = check_all(plan->schedule, *lowered);
  EXPECT_TRUE(report.faults.empty()) << report.faults.size() << " faults, the first: " << report.faults.front();
  EXPECT_GT(report.windows, 0u);
}

// The default GEMM, and tuned shapes whose later slots used to reach open windows.
INSTANTIATE_TEST_SUITE_P(Shapes, GemmWindows,
                         ::testing::Values(GemmShape{2048, 64, 45}, GemmShape{2048, 16, 22}, GemmShape{2048, 16, 28},
                                           GemmShape{2048, 8, 94}, GemmShape{1536, 8, 25}, GemmShape{1920, 16, 38},
                                           GemmShape{2560, 8, 17}, GemmShape{2560, 16, 43}),
                         [](const auto& info) {
                           return std::to_string(info.param.dimension) + "_" + std::to_string(info.param.inner_block) +
                                  "_" + std::to_string(info.param.row_block);
                         });

}  // namespace
}  // namespace ryn_compiler
