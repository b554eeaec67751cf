// Compact exchange/compute runs and step code sizes.

#include "ryn_runtime/static_codegen/compact_runs.hpp"

#include <gtest/gtest.h>

#include "programs.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using namespace testing_programs;
using Addresses = std::vector<std::uint32_t>;

// Tests plan_exchange_compute_runs, same_compute_abi and step_code_size on small programs built
// with the testing_programs helpers. Each exchange gets a plan address, spaced 0x40 apart from
// 0x58000. Each expected run lists its first step index, its pair count, its table address, and
// one entry per exchange. An entry is the plan address with bit 0 set when the exchange is active
// and clear when it is idle. Run tables are placed upward from the cursor, and the returned cursor
// lies past the last table.
const auto kA = command("mul", 0x80000, {0xA0000, 0xA1000});

LoweredComputeCommand with_output(LoweredComputeCommand c, std::uint32_t output) {
  c.output_address = output;
  return c;
}

TEST(CompactRuns, FindsRepeatedExchangeComputePairs) {
  // Differs from kA only in its output address, which is enough to stop a run.
  auto b = with_output(kA, 0x81000);
  auto with_argument = command("mul", 0x80000, {0xA0000, 0xA1000}, {3});
  auto one_input = command("mul", 0x80000, {0xA0000});
  struct Case {
    const char* name;
    std::vector<LoweredTileStep> steps;
    std::vector<ExchangeComputeRun> runs;
    std::uint32_t cursor;
  } cases[] = {
      {"two pairs", {exchange(0), compute(kA), exchange(1), compute(kA)}, {{0, 2, 0x58008, {0x58001, 0x58041}}},
       0x58010},
      {"one pair", {exchange(0), compute(kA)}, {}, 0x58005},
      {"outputs differ", {exchange(0), compute(kA), exchange(1), compute(b)}, {}, 0x58005},
      {"three then another kernel",
       {exchange(0), compute(kA), exchange(1), compute(kA), exchange(2), compute(kA), exchange(3), compute(b)},
       {{0, 3, 0x58008, {0x58001, 0x58041, 0x58081}}},
       0x58014},
      {"idle exchanges are entries with bit 0 clear",
       {idle_compute(0), idle_exchange(1), compute(kA), exchange(2), compute(kA), idle_exchange(3), compute(kA)},
       {{1, 3, 0x58008, {0x58000, 0x58041, 0x58080}}},
       0x58014},
      {"arguments never start a run",
       {exchange(0), compute(with_argument), exchange(1), compute(with_argument), exchange(2),
        compute(with_argument)},
       {},
       0x58005},
      {"one input never starts a run", {exchange(0), compute(one_input), exchange(1), compute(one_input)}, {},
       0x58005},
      {"two runs apart",
       {exchange(0), compute(kA), exchange(1), compute(kA), idle_compute(2), exchange(3), compute(b), exchange(4),
        compute(b)},
       {{0, 2, 0x58008, {0x58001, 0x58041}}, {5, 2, 0x58010, {0x58081, 0x580C1}}},
       0x58018},
  };
  for (const auto& c : cases) {
    auto p = program(c.steps);
    Addresses addresses;
    // Addresses are numbered in exchange order, idle exchanges included.
    for (const auto& s : p.steps) {
      if (s.as_exchange()) addresses.push_back(0x58000 + 0x40 * static_cast<std::uint32_t>(addresses.size()));
    }
    // The cursor 0x58005 is rounded up to 0x58008 for the first table. Each table adds 4 bytes per
    // entry, so two entries end at 0x58010 and three at 0x58014; with no runs, the cursor stays
    // 0x58005.
    auto runs = plan_exchange_compute_runs(p, addresses, 0x58005, true);
    ASSERT_TRUE(runs) << c.name << ": " << runs.error().display();
    EXPECT_EQ(runs->runs, c.runs) << c.name;
    EXPECT_EQ(runs->cursor, c.cursor) << c.name;
  }
}

TEST(CompactRuns, DisabledLooksAtNothing) {
  auto p = program({exchange(0), compute(kA), exchange(1), compute(kA)});
  // Five addresses for two exchanges would be refused if planning were enabled; disabled, it
  // returns no runs and the cursor as given.
  auto runs = plan_exchange_compute_runs(p, Addresses{1, 2, 3, 4, 5}, 0x58005, false);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->runs.empty());
  EXPECT_EQ(runs->cursor, 0x58005u);
}

TEST(CompactRuns, Refusals) {
  auto pairs = program({exchange(0), compute(kA), exchange(1), compute(kA)});
  struct Case {
    Addresses addresses;
    std::uint32_t cursor;
    const char* message;
  } cases[] = {
      {{0x58000, 0x58040, 0x58080}, 0x58000, "unused exchange plan while finding compact compute runs"},
      {{0x58000}, 0x58000, "compact compute run exchange has no plan address"},
      {{0x58000, 0x58042}, 0x58000, "exchange plan address is not word aligned"},
      {{0x58000, 0x58040}, 0xFFFFFFFD, "compact exchange/compute run table address overflow"},
      {{0x58000, 0x58040}, 0xFFFFFFF8, "compact exchange/compute run table address overflow"},
  };
  // 0xFFFFFFFD cannot be rounded up within 32 bits, and a two-entry table at 0xFFFFFFF8 would end
  // past the top. From 0xFFFFFFEF, the table fits at 0xFFFFFFF0 and ends at 0xFFFFFFF8.
  for (const auto& c : cases) {
    auto runs = plan_exchange_compute_runs(pairs, c.addresses, c.cursor, true);
    ASSERT_FALSE(runs) << c.message;
    EXPECT_EQ(runs.error().display(), c.message);
  }
  auto high = plan_exchange_compute_runs(pairs, Addresses{0x58000, 0x58040}, 0xFFFFFFEF, true);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->runs.at(0).table_address, 0xFFFFFFF0u);
  EXPECT_EQ(high->cursor, 0xFFFFFFF8u);
}

TEST(CompactRuns, SameComputeAbiComparesOnlyWhatTheRegistersCarry) {
  // Shape, worker count, phase, output tensor and metadata all differ, yet the ABI still matches.
  auto other_shape = kA;
  other_shape.specialization.shape = {64, 64};
  other_shape.specialization.worker_count = 6;
  other_shape.phase = 9;
  other_shape.output = ryn_compiler::TensorId{4};
  other_shape.metadata = ryn_compiler::Metadata{{"label", "x"}};
  EXPECT_TRUE(same_compute_abi(kA, other_shape));

  auto swapped = command("mul", 0x80000, {0xA1000, 0xA0000});
  auto renamed = command("add", 0x80000, {0xA0000, 0xA1000});
  auto argument = command("mul", 0x80000, {0xA0000, 0xA1000}, {0});
  // Input order, operation name, arguments and output address each break the match on their own.
  for (const auto& other : {swapped, renamed, argument, with_output(kA, 0x80004)}) {
    EXPECT_FALSE(same_compute_abi(kA, other));
  }
}

TEST(StepCodeSize, CountsTheWordsOfTheSteps) {
  auto p = program({exchange(0), compute(0, "mul", 0x80000, {1, 2}, {7}), idle_exchange(1), idle_compute(2)});
  EXPECT_EQ(step_code_size(p, {}), (StepCodeSize{20, 20, 1, 1, 0, 0}));

  auto runs = program({idle_compute(0), exchange(1), compute(kA), exchange(2), compute(kA), exchange(3), compute(kA)});
  const ExchangeComputeRun run{1, 3, 0x58008, {1, 1, 1}};
  // A run covering three exchange/compute pairs leaves only the last two fields nonzero, 28 and 3.
  EXPECT_EQ(step_code_size(runs, std::span(&run, 1)), (StepCodeSize{0, 0, 0, 0, 28, 3}));
}

}  // namespace
}  // namespace ryn_runtime::static_codegen
