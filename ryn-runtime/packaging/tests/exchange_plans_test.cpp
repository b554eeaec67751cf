// Device exchange plans: row storage and sharing, compact runs, template rows, and the
// plans of every tile of the default GEMM.

#include "ryn_runtime/exchange_plans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "default_gemm.hpp"
#include "programs.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_support/log.hpp"

namespace ryn_runtime {
namespace {

using namespace static_codegen::testing_programs;
using static_codegen::ProfileCode;
using Row = std::vector<std::uint32_t>;

constexpr std::uint32_t kReturn = ryn_exchange::kReturnWord;
// The row every idle exchange step stores, three words long.
const Row kIdleCut{0x40C00000, 0x41800001, kReturn};

// This count is passed to the planner as the tile's exchange step count.
std::uint64_t exchange_steps(const LoweredTileProgram& program) {
  return std::ranges::count_if(program.steps, [](const auto& s) { return s.as_exchange() != nullptr; });
}

// By default there are no template regions, no profile code and one invocation.
std::expected<TileExchangePlans, Error> plan(const LoweredTileProgram& program,
                                             std::vector<StaticTemplateRegion> regions = {},
                                             std::vector<ProfileCode> profile = {}, std::uint32_t invocations = 1) {
  return plan_tile_exchanges(program, regions, exchange_steps(program), profile, invocations);
}

TEST(ExchangePlans, StoresEachDistinctRowOnceFromThePlanBase) {
  const Row a{0x41800003, 0x40A00004, kReturn};
  const Row a_with_tail{0x41800003, 0x40A00004, kReturn, 7, 7};
  const Row b{0x41800003, 0x40A00001, 0x40A00002, kReturn};
  const Row unreturned{0x41800003, 0x40A00009};
  // Each case gives the steps, then the expected row address per exchange step, the stored rows
  // and the end of the plan region.
  struct Case {
    const char* name;
    std::vector<LoweredTileStep> steps;
    std::vector<std::uint32_t> addresses;
    std::vector<StoredPlanRow> rows;
    std::uint32_t end;
  };
  // Traced: the idle row takes 12 bytes from 0x58000 to 0x5800C, which rounds up to 0x58010 for
  // row a, which ends at 0x5801C. With no exchange steps, the end stays at 0x58000.
  const Case cases[] = {
      {"no exchange steps", {compute(0, "mul", 0x80000, {0xA0000})}, {}, {}, 0x58000},
      // The idle row is cut to three words; the next row starts at the next multiple of 8.
      {"idle rows share one address",
       {idle_exchange(0), exchange(1, a), idle_exchange(2)},
       {0x58000, 0x58010, 0x58000},
       {{0x58000, kIdleCut}, {0x58010, a}},
       0x5801C},
      {"words after the return word do not count",
       {exchange(0, a), exchange(1, a_with_tail), exchange(2, b), exchange(3, a)},
       {0x58000, 0x58000, 0x58010, 0x58000},
       {{0x58000, a}, {0x58010, b}},
       0x58020},
      {"a row without a return word stays whole",
       {exchange(0, unreturned), exchange(1, unreturned)},
       {0x58000, 0x58000},
       {{0x58000, unreturned}},
       0x58008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plans = plan(program(c.steps));
    ASSERT_TRUE(plans) << plans.error().display();
    EXPECT_EQ(plans->addresses, c.addresses);
    EXPECT_EQ(plans->rows, c.rows);
    // The end is the byte after the last stored word.
    EXPECT_EQ(plans->end, c.end);
    EXPECT_TRUE(plans->compute_runs.empty());
    EXPECT_TRUE(plans->templates.empty());
  }
}

TEST(ExchangePlans, CompactRunsFollowTheRowsOnlyWithoutProfileOrTemplates) {
  // Three (exchange, same call) pairs: one run whose table follows the stored rows.
  const auto tile = program({exchange(0), compute(1, "mul", 0x80000, {0xA0000, 0xA1000}), idle_exchange(2),
                             compute(3, "mul", 0x80000, {0xA0000, 0xA1000}), exchange(4),
                             compute(5, "mul", 0x80000, {0xA0000, 0xA1000})});
  auto plans = plan(tile);
  ASSERT_TRUE(plans) << plans.error().display();
  // The two non-idle exchange steps share the row at 0x58000, and the idle row sits at 0x58010.
  EXPECT_EQ(plans->addresses, (std::vector<std::uint32_t>{0x58000, 0x58010, 0x58000}));
  ASSERT_EQ(plans->compute_runs.size(), 1u);
  const auto& run = plans->compute_runs[0];
  // The table follows the idle row's end at 0x5801C with no rounding to 8. Its three entries run
  // to 0x58028.
  EXPECT_EQ(run.table_address, 0x5801Cu);
  // The entries are the rows' addresses; the low bit is set for the two non-idle rows and clear
  // for the idle one.
  EXPECT_EQ(run.table_entries, (std::vector<std::uint32_t>{0x58001, 0x58010, 0x58001}));
  EXPECT_EQ(plans->end, 0x58028u);

  auto profiled = plan(tile, {}, {ProfileCode{}});
  ASSERT_TRUE(profiled) << profiled.error().display();
  EXPECT_EQ(profiled->addresses, plans->addresses);
  EXPECT_TRUE(profiled->compute_runs.empty());
  // With profile code the run is not formed, so the plan ends right after the rows.
  EXPECT_EQ(profiled->end, 0x5801Cu);
}

// Template steps: two instances of (exchange, call). Send words carry a per-instance
// address that normalisation clears.
constexpr std::uint32_t kSendA = 0x78012345;  // clears to 0x78000005
constexpr std::uint32_t kSendB = 0x7806789D;  // clears to 0x78000005
constexpr std::uint32_t kSendCleared = 0x78000005;

// Row layout: a first word, the send word at index 1, any extra words, the return word, then two
// zero words that storage cuts off.
Row send_row(std::uint32_t send, std::vector<std::uint32_t> extra = {}) {
  Row row{0x41800003, send};
  row.insert(row.end(), extra.begin(), extra.end());
  row.push_back(kReturn);
  row.insert(row.end(), {0, 0});
  return row;
}

// Phases 0 and 1 form one instance and phases 2 and 3 the other; the exchange at phase 4 lies
// outside `kWave` and is planned as an ordinary step.
LoweredTileProgram templated(const Row& first, const Row& second) {
  return program({exchange(0, first), compute(1, "mul", 0x80000, {0xA0000}), exchange(2, second),
                  compute(3, "mul", 0x81000, {0xA1000}), exchange(4)});
}

const StaticTemplateRegion kWave{"wave", {{0, 2}, {2, 4}}};

TEST(ExchangePlans, TemplateInstancesThatAgreeShareTheOrdinaryRow) {
  auto plans = plan(templated(send_row(kSendA), send_row(kSendB)), {kWave});
  ASSERT_TRUE(plans) << plans.error().display();
  const Row cleared{0x41800003, kSendCleared, kReturn};
  EXPECT_EQ(plans->addresses, (std::vector<std::uint32_t>{0x58000, 0x58000, 0x58010}));
  // The cleared row takes 12 bytes and is stored once. The out-of-region step's row follows at
  // 0x58010, and its 12 bytes end the plan at 0x5801C.
  EXPECT_EQ(plans->rows, (std::vector<StoredPlanRow>{{0x58000, cleared}, {0x58010, kActiveRow}}));
  EXPECT_TRUE(plans->compute_runs.empty());
  EXPECT_EQ(plans->end, 0x5801Cu);

  // Each instance's own send word reaches the template through its patch.
  ASSERT_EQ(plans->templates.size(), 1u);
  const auto& tmpl = plans->templates[0];
  const auto& exchange_step = std::get<static_codegen::StaticTemplateStep::Exchange>(tmpl.steps.at(0).step);
  // Offset 1 is the send word's index within the row.
  ASSERT_EQ(exchange_step.sender_word_offset, std::optional<std::uint16_t>(1));
  const auto* slot = std::get_if<static_codegen::TemplateValue::Record>(&exchange_step.sender_instruction->where);
  ASSERT_NE(slot, nullptr);
  // Each instance's record slot keeps its send word as it was before clearing.
  EXPECT_EQ(tmpl.records.at(0).at(slot->slot), static_codegen::StaticTemplateRecordWord::value(kSendA));
  EXPECT_EQ(tmpl.records.at(1).at(slot->slot), static_codegen::StaticTemplateRecordWord::value(kSendB));
}

TEST(ExchangePlans, TemplateInstancesThatDifferShareOnePaddedRow) {
  // Instance 1's row is two words longer; only instance 0's row is stored, padded.
  auto plans = plan(templated(send_row(kSendA, {0x40A00001}), send_row(kSendB, {0x40A00002, 0x40A00003, 0x40A00004})),
                    {kWave});
  ASSERT_TRUE(plans) << plans.error().display();
  // Instance 0's cut row is four words. It is padded with zeros to six, the length of instance 1's
  // cut row, so one address can hold either instance's row.
  const Row padded{0x41800003, kSendCleared, 0x40A00001, kReturn, 0, 0};
  // Six words run from 0x58000 to 0x58018, which is already a multiple of 8, so the next row
  // starts there and its 12 bytes end at 0x58024.
  EXPECT_EQ(plans->addresses, (std::vector<std::uint32_t>{0x58000, 0x58000, 0x58018}));
  EXPECT_EQ(plans->rows, (std::vector<StoredPlanRow>{{0x58000, padded}, {0x58018, kActiveRow}}));
  EXPECT_EQ(plans->end, 0x58024u);

  // A later ordinary step with the padded row's content does not reuse it.
  auto tile = templated(send_row(kSendA, {0x40A00001}), send_row(kSendB, {0x40A00002}));
  tile.steps.back() = exchange(4, {0x41800003, kSendCleared, 0x40A00001, kReturn});
  plans = plan(tile, {kWave});
  ASSERT_TRUE(plans) << plans.error().display();
  // Here both instance rows are four words long, so the template row fills 0x58000 to 0x58010 and
  // the ordinary row follows at 0x58010.
  EXPECT_EQ(plans->addresses, (std::vector<std::uint32_t>{0x58000, 0x58000, 0x58010}));
}

TEST(ExchangePlans, TemplateInstanceWithoutAnEpochIsIncomplete) {
  // Instance 0 runs two exchange epochs in its first phase, instance 1 only one.
  const auto tile = program({exchange(0, send_row(kSendA)), exchange(0, send_row(kSendA)),
                             compute(1, "mul", 0x80000, {0xA0000}), exchange(2, send_row(kSendB)),
                             compute(3, "mul", 0x81000, {0xA1000})});
  auto plans = plan(tile, {kWave});
  ASSERT_FALSE(plans);
  // The tile fails as a whole; no partial plan is returned.
  EXPECT_EQ(plans.error().display(), "template exchange sequence is incomplete");

  // A region reaching far past the program's phases is refused at once, not walked.
  const StaticTemplateRegion wide{"wide", {{0, 2}, {2, std::uint64_t{1} << 62}}};
  plans = plan(templated(send_row(kSendA), send_row(kSendB)), {wide});
  ASSERT_FALSE(plans);
  EXPECT_EQ(plans.error().display(), "template exchange sequence is incomplete");
}

TEST(ExchangePlans, AllTilesKeepProgramOrderAndReportTheEndRange) {
  const std::vector<LoweredTileProgram> programs{program({exchange(0)}, 0), program({idle_exchange(0)}, 1),
                                                 program({exchange(0, send_row(kSendA, {1, 2, 3}))}, 2)};
  ryn_support::log::Capture capture;
  // Three tiles, each with one exchange step, no templates or profile code, and one invocation.
  auto plans = plan_exchanges(programs, {}, 1, {}, 1);
  ASSERT_TRUE(plans) << plans.error().display();
  ASSERT_EQ(plans->size(), 3u);
  // Each tile's plan from the whole-program stage equals its plan made alone, in the same order.
  for (std::size_t i = 0; i < programs.size(); ++i) EXPECT_EQ((*plans)[i], plan(programs[i]).value());
  const auto events = capture.with_message("deduplicated device exchange plans");
  ASSERT_EQ(events.size(), 1u);
  // Tiles 0 and 1 each end at 0x5800C after a three-word row. Tile 2's six-word row runs from
  // 0x58000 to 0x58018. Values are logged as lowercase hex.
  EXPECT_EQ(events[0].field("minimum_plan_end")->to_text(), "0x5800c");
  EXPECT_EQ(events[0].field("maximum_plan_end")->to_text(), "0x58018");

  capture.clear();
  ASSERT_TRUE(plan_exchanges({}, {}, 0, {}, 1));
  // With no tiles, the minimum end is reported as the plan base itself.
  EXPECT_EQ(capture.with_message("deduplicated device exchange plans").at(0).field("minimum_plan_end")->to_text(),
            "0x58000");

  // A failing tile fails the stage.
  const std::vector<LoweredTileProgram> failing{templated(send_row(kSendA), send_row(kSendB)),
                                                program({exchange(0), exchange(0), exchange(2)})};
  // The first tile plans cleanly under `kWave`. The second runs two epochs in phase 0 and only one
  // in phase 2, so its instances are incomplete and the stage fails.
  auto failed = plan_exchanges(failing, std::span(&kWave, 1), 3, {}, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "template exchange sequence is incomplete");
}

// Every tile of the default GEMM against the storage rules: rows from 0x58000, each
// at the next multiple of 8, cut after the return word, stored once, every step
// pointing at its own row, compact-run tables after the rows.
TEST(ExchangePlans, DefaultGemmTilesFollowTheStorageRules) {
  const auto& tiles = static_codegen::testing_gemm::default_gemm_tiles();
  // The step count comes from the first program; every tile is then required to have that many
  // plan addresses.
  const std::uint64_t count = exchange_steps(tiles.programs.front());
  auto all = plan_exchanges(tiles.programs, {}, count, {}, 1);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), tiles.programs.size());

  std::size_t tiles_with_runs = 0;
  for (std::size_t t = 0; t < tiles.programs.size(); ++t) {
    SCOPED_TRACE(t);
    const auto& program = tiles.programs[t];
    const TileExchangePlans& plans = (*all)[t];
    ASSERT_EQ(plans.addresses.size(), count);
    EXPECT_TRUE(plans.templates.empty());

    std::uint64_t cursor = kPlanRegionBase;
    std::map<std::uint32_t, const Row*> by_address;
    std::set<Row> distinct;
    for (const StoredPlanRow& row : plans.rows) {
      // Each row starts at the cursor rounded up to 8: a cursor of 0x5800C gives 0x58010.
      ASSERT_EQ(row.address, (cursor + 7) / 8 * 8);
      const auto ret = std::ranges::find(row.words, kReturn);
      // The return word is either absent or the row's last word.
      ASSERT_TRUE(ret == row.words.end() || ret + 1 == row.words.end());
      // Within one tile, no two stored rows have the same words.
      ASSERT_TRUE(distinct.insert(row.words).second);
      by_address[row.address] = &row.words;
      cursor = row.address + 4 * row.words.size();
    }
    EXPECT_EQ(cursor, tiles.plan_end[t]);
    std::size_t e = 0;
    std::vector<bool> used(plans.rows.size());
    for (const auto& step : program.steps) {
      const auto* exchange = step.as_exchange();
      if (!exchange) continue;
      Row cut = *exchange->row;
      const auto ret = std::ranges::find(cut, kReturn);
      ASSERT_NE(ret, cut.end());
      // The step's row is cut right after its return word to compare it with the stored row; every
      // step row here must contain a return word.
      cut.erase(ret + 1, cut.end());
      const auto stored = by_address.find(plans.addresses[e]);
      ASSERT_NE(stored, by_address.end());
      ASSERT_EQ(*stored->second, cut);
      // Addresses must match the ones recorded with the default GEMM tiles.
      ASSERT_EQ(plans.addresses[e], tiles.plan_addresses[t][e]);
      ++e;
    }
    // Every stored row is at its own address, and any unused row would still be counted here.
    ASSERT_EQ(by_address.size(), plans.rows.size());
    for (const auto& run : plans.compute_runs) {
      // Run tables start at the cursor rounded up to 4, not 8.
      ASSERT_EQ(run.table_address, (cursor + 3) / 4 * 4);
      cursor = run.table_address + 4 * run.table_entries.size();
    }
    tiles_with_runs += plans.compute_runs.empty() ? 0 : 1;
    EXPECT_EQ(plans.end, cursor);
  }
  // Ensures the run checks above ran on at least one tile.
  EXPECT_GT(tiles_with_runs, 0u);
}

}  // namespace
}  // namespace ryn_runtime
