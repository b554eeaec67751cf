// Tests of lowering a schedule to per-tile programs, the default GEMM among them.

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "lowering_fixtures.hpp"
#include "ryn_compiler/gemm.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_support/log.hpp"

namespace ryn_compiler {
namespace {

using namespace testing_support;

// Builds a command whose arguments, specialization key and metadata are fixed, so a lowered
// command can be compared whole against one literal; only the tile, output and inputs vary.
KernelCommand command(std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  c.inputs = std::move(inputs);
  c.arguments = {7};
  c.specialization = SpecializationKey{"copy_u64", {1}, 6, "r", 8};
  c.metadata = Metadata{{"label", "x"}};
  return c;
}

// Four tiles, each with a home for tensor 10 at 0xA0000 and for tensor 11 at 0xA0100; the lowered
// commands below resolve those tensors to exactly these addresses.
Schedule four_tiles() {
  Schedule s;
  s.tile_count = 4;
  for (std::uint16_t t = 0; t < 4; ++t) {
    s.allocations.push_back(home(10, t, 0xA0000));
    s.allocations.push_back(home(11, t, 0xA0100));
  }
  return s;
}

// Phase 0 has one command on tile 3, phase 1 two on tile 2 and phase 2 none, so tile 2 gets idle,
// compute, compute, idle (4 steps) and every other tile 3 steps, one per phase.
TEST(TileLowering, GivesEveryTileOneStepPerCommandOrOneIdleStep) {
  Schedule s = four_tiles();
  s.phases.push_back(Phase::compute(OpId{0}, {command(3, 10, {TensorId{11}})}));
  s.phases.push_back(Phase::compute(OpId{1}, {command(2, 10, {}), command(2, 11, {TensorId{10}, TensorId{11}})}));
  s.phases.push_back(Phase::compute(OpId{2}, {}));
  ryn_support::log::Capture capture;
  auto programs = s.lower_tile_programs(q450());
  ASSERT_TRUE(programs) << programs.error().display();
  ASSERT_EQ(programs->size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    const LoweredTileProgram& program = (*programs)[t];
    EXPECT_EQ(program.tile, t);
    // Tile 2 holds both phase 1 commands, each a step of its own; every other tile has one step
    // per phase.
    ASSERT_EQ(program.steps.size(), t == 2 ? 4u : 3u);
    if (t == 3) {
      const LoweredComputeCommand& c = program.steps[0].as_compute()->command;
      // The phase 0 command lowers to phase index 0, output address 0xA0000 (tensor 10's home on
      // tile 3) and input address 0xA0100 (tensor 11's home), carrying the arguments, key and
      // metadata unchanged.
      EXPECT_EQ(c, (LoweredComputeCommand{OpId{0}, 0, TensorId{10}, {TensorId{11}}, 0xA0000, {0xA0100}, {7},
                                          SpecializationKey{"copy_u64", {1}, 6, "r", 8}, Metadata{{"label", "x"}}}));
    } else {
      ASSERT_NE(program.steps[0].as_idle_compute(), nullptr);
      EXPECT_EQ(program.steps[0].as_idle_compute()->op, OpId{0});
      EXPECT_EQ(program.steps[0].as_idle_compute()->phase, 0u);
    }
    // Phase 2 has no commands, so it ends every tile's program with an idle step.
    EXPECT_EQ(program.steps.back().as_idle_compute()->phase, 2u);
  }
  const auto& two = (*programs)[2].steps;
  EXPECT_EQ(two[1].as_compute()->command.output, TensorId{10});
  // Inputs resolve in the order given: tensor 10 then tensor 11, on tile 2's homes.
  EXPECT_EQ(two[2].as_compute()->command.input_addresses, (std::vector<std::uint32_t>{0xA0000, 0xA0100}));
  // A successful lowering logs one completion record whose tiles field counts the programs.
  auto done = capture.with_message("lowered per-tile programs");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("tiles")->to_text(), "4");
}

// Phase 0 is an empty exchange, phase 1 an exchange between tiles 0 and 1, and phases 2 and 3
// compute only on tile 1, so each tile gets three steps.
TEST(TileLowering, SharesExchangeProgramsAndOneIdleRow) {
  Schedule s = four_tiles();
  s.phases.push_back(Phase::exchange({}));
  s.phases.push_back(Phase::exchange({send(0, 1, 10), send(1, 0, 11)}));
  s.allocations.push_back(staged(10, 1, 0x50000, 1));
  s.allocations.push_back(staged(11, 0, 0x50000, 1));
  // Phase 2 reads tensor 10 on tile 1 from its landing buffer, phase 3 from home.
  s.phases.push_back(Phase::compute(OpId{2}, {command(1, 11, {TensorId{10}})}));
  s.phases.push_back(Phase::compute(OpId{3}, {command(1, 11, {TensorId{10}})}));
  auto programs = s.lower_tile_programs(q450());
  ASSERT_TRUE(programs) << programs.error().display();

  // The exchanges are lowered on their own here, to compare each tile's row with the epoch's row
  // for that tile.
  const AllocationIndex index(s.allocations);
  auto exchanges = s.lower_exchanges_with_index(q450(), index);
  ASSERT_TRUE(exchanges);
  const LoweredExchangeEpoch& epoch = (*exchanges)[1].epochs[0];
  const std::vector<std::uint32_t> idle(ryn_exchange::kIdleRow.begin(), ryn_exchange::kIdleRow.end());
  std::set<const std::vector<std::uint32_t>*> idle_rows;
  for (const LoweredTileProgram& program : *programs) {
    ASSERT_EQ(program.steps.size(), 3u);  // the empty exchange phase adds no step
    const LoweredExchangeStep* step = program.steps[0].as_exchange();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->phase, 1u);
    EXPECT_EQ(step->epoch, 0u);
    // Only tiles 0 and 1 take part in the exchange; tiles 2 and 3 get the idle row.
    if (program.tile < 2) {
      EXPECT_EQ(*step->row, *epoch.tile_rows.at(program.tile));
      EXPECT_EQ(step->row->front(), ryn_exchange::kRowEntryWord);
    } else {
      EXPECT_EQ(*step->row, idle);
      // The idle rows are collected by address: a set of size 1 shows that both idle tiles point
      // to one shared row, not to equal copies.
      idle_rows.insert(step->row.get());
    }
    EXPECT_EQ(program.steps[1].as_compute() != nullptr, program.tile == 1);
    EXPECT_EQ(program.steps[2].as_compute() != nullptr, program.tile == 1);
  }
  EXPECT_EQ(idle_rows.size(), 1u);
  const auto& one = (*programs)[1].steps;
  EXPECT_EQ(one[1].as_compute()->command.phase, 2u);
  // In phase 2 tensor 10 on tile 1 resolves to its staged landing address 0x50000; in phase 3 it
  // resolves to its home 0xA0000.
  EXPECT_EQ(one[1].as_compute()->command.input_addresses, (std::vector<std::uint32_t>{0x50000}));
  EXPECT_EQ(one[2].as_compute()->command.input_addresses, (std::vector<std::uint32_t>{0xA0000}));
}

// Each case pairs one faulty command with the exact error expected: a tile past the last (tiles
// are 0 to 3), a tensor with only a staged allocation (12 on tile 1) used as output, and an input
// without a home.
TEST(TileLowering, RefusesUnresolvableCommands) {
  struct Case {
    KernelCommand command;
    CompileError error;
  };
  const std::vector<Case> cases = {
      {command(4, 10, {}), CompileError::graph("compute command tile 4 exceeds tile count 4")},
      {command(1, 12, {}), CompileError::memory("missing home allocation for tensor 12 on tile 1")},
      {command(1, 10, {TensorId{11}, TensorId{13}}), CompileError::memory("missing home allocation for tensor 13 on tile 1")},
  };
  for (const Case& c : cases) {
    Schedule s = four_tiles();
    // Tensor 12 is staged on tile 1 but has no home, so writing it there is still refused as a
    // missing home.
    s.allocations.push_back(staged(12, 1, 0x50000, 0));
    // A valid command on tile 0 comes first, so the failure is the second command's.
    s.phases.push_back(Phase::compute(OpId{0}, {command(0, 10, {}), c.command}));
    ryn_support::log::Capture capture;
    auto programs = s.lower_tile_programs(q450());
    ASSERT_FALSE(programs);
    EXPECT_EQ(programs.error(), c.error);
    // A refused lowering logs no completion record.
    EXPECT_TRUE(capture.with_message("lowered per-tile programs").empty());
  }
}

// Commands are resolved on the pool, but a schedule with several faulty commands is
// refused with the error of the first in phase and command order.
TEST(TileLowering, RefusesWithTheFirstFaultyCommandsError) {
  // Two kinds of fault whose errors differ, placed at various positions so the expected error
  // shows which one was reported.
  const KernelCommand outside = command(4, 10, {});
  const KernelCommand no_home = command(1, 13, {});
  const CompileError outside_error = CompileError::graph("compute command tile 4 exceeds tile count 4");
  const CompileError no_home_error = CompileError::memory("missing home allocation for tensor 13 on tile 1");
  struct Fault {
    std::size_t phase;
    std::size_t position;
    const KernelCommand* command;
  };
  struct Case {
    std::vector<Fault> faults;
    CompileError error;
  };
  // Each expected error is that of the fault earliest by phase, then by position: e.g. phase 0
  // position 100 comes before phase 0 position 2900, and phase 1 position 3 before phase 1
  // position 2999.
  const std::vector<Case> cases = {
      {{{0, 2900, &no_home}, {1, 0, &outside}}, no_home_error},
      {{{0, 2900, &outside}, {1, 0, &no_home}}, outside_error},
      {{{0, 2900, &outside}, {0, 100, &no_home}, {1, 5, &outside}}, no_home_error},
      {{{1, 2999, &no_home}, {1, 3, &outside}}, outside_error},
  };
  for (const Case& c : cases) {
    Schedule s = four_tiles();
    for (std::uint64_t p = 0; p < 2; ++p) {
      std::vector<KernelCommand> commands;
      // Each phase has 3000 valid commands spread round the four tiles, each reading tensor 11 at
      // its home, so the faults sit among many commands resolved on the pool.
      for (std::uint16_t i = 0; i < 3000; ++i) commands.push_back(command(i % 4, 10, {TensorId{11}}));
      for (const Fault& fault : c.faults) {
        // A fault replaces a command in place, so each phase keeps 3000 commands.
        if (fault.phase == p) commands[fault.position] = *fault.command;
      }
      s.phases.push_back(Phase::compute(OpId{p}, std::move(commands)));
    }
    auto programs = s.lower_tile_programs(q450());
    ASSERT_FALSE(programs);
    EXPECT_EQ(programs.error(), c.error);
  }
}

// The default GEMM lowered end to end: every exchange program of a phase ends at the
// phase horizon, and every receiver row expects the data when its sender sends it.
TEST(TileLowering, LowersTheDefaultGemm) {
  auto plan = plan_blocked_gemm(
      BlockedGemmConfig{2048, 2048, 2048, 64, 64, 45, 1472, 0xA0000, 0xE8000, GemmDataType::F32{}, true});
  ASSERT_TRUE(plan) << plan.error().display();
  const Schedule& s = plan->schedule;

  const AllocationIndex index(s.allocations);
  auto exchanges = s.lower_exchanges_with_index(q450(), index);
  ASSERT_TRUE(exchanges) << exchanges.error().display();
  // The plan has 33 exchange phases, each lowered into a single epoch with a row for each of the
  // 1472 tiles.
  ASSERT_EQ(exchanges->size(), 33u);
  std::vector<std::uint64_t> horizons;
  for (const LoweredExchangePhase& phase : *exchanges) {
    ASSERT_EQ(phase.epochs.size(), 1u);
    const LoweredExchangeEpoch& epoch = phase.epochs[0];
    EXPECT_EQ(epoch.tile_rows.size(), 1472u) << "phase " << phase.phase;
    for (const auto& [tile, words] : epoch.tile_rows) {
      // Every tile's row takes exactly the epoch's estimated cycles, so all rows of a phase end
      // together at its horizon.
      ASSERT_EQ(ryn_exchange::plan_event_cycles(*words).value(), epoch.cost.estimated_cycles)
          << "phase " << phase.phase << " tile " << tile;
    }
    for (const LoweredExchangeGroup& group : epoch.groups) expect_receivers_meet_sender(q450(), group);
    // The horizons are kept in exchange order, to check each tile's exchange steps against them
    // below.
    horizons.push_back(epoch.cost.estimated_cycles);
  }
  EXPECT_EQ((*exchanges)[0].epochs[0].groups.size(), 78u);
  EXPECT_EQ((*exchanges)[32].epochs[0].groups.size(), 1472u);

  auto programs = s.lower_tile_programs(q450());
  ASSERT_TRUE(programs) << programs.error().display();
  ASSERT_EQ(programs->size(), 1472u);
  for (const LoweredTileProgram& program : *programs) {
    // 33 exchange steps, 32 GEMM calls and the copy of the block homed here.
    ASSERT_EQ(program.steps.size(), 66u) << "tile " << program.tile;
    for (std::size_t p = 0; p < 66; ++p) {
      const LoweredTileStep& step = program.steps[p];
      if (p % 2 == 0) {
        ASSERT_NE(step.as_exchange(), nullptr);
        EXPECT_EQ(step.as_exchange()->phase, p);
        // Exchange phase p is the (p / 2)-th exchange, so its row must take the horizon recorded
        // for that exchange.
        EXPECT_EQ(ryn_exchange::plan_event_cycles(*step.as_exchange()->row).value(), horizons[p / 2]);
      } else {
        ASSERT_NE(step.as_compute(), nullptr);
        EXPECT_EQ(step.as_compute()->command.phase, p);
      }
    }
  }
  // Output 0 on tile 0 reads both operands from its exchange window; its copy on tile 1
  // moves the landed rows into the block's place.
  const LoweredComputeCommand& gemm = (*programs)[0].steps[1].as_compute()->command;
  EXPECT_EQ(gemm.output_address, 0x80000u);
  EXPECT_EQ(gemm.input_addresses, (std::vector<std::uint32_t>{0x50000, 0x50000 + 11520}));
  // Step 65 is tile 1's last step, the compute phase after the last exchange, which is the block
  // copy.
  const LoweredComputeCommand& copy = (*programs)[1].steps[65].as_compute()->command;
  EXPECT_EQ(copy.output_address, 0xA6C00u);
  EXPECT_EQ(copy.input_addresses, (std::vector<std::uint32_t>{0x50000, 0x50000}));
}

// Planning and lowering run on the pool: the default GEMM's plan and programs are the
// same when made on one thread.
TEST(TileLowering, DefaultGemmAlikeOnOneThreadAndOnThePool) {
  // The same configuration as above.
  const BlockedGemmConfig config{2048, 2048, 2048, 64, 64, 45, 1472, 0xA0000, 0xE8000, GemmDataType::F32{}, true};
  auto pooled = plan_blocked_gemm(config);
  ASSERT_TRUE(pooled) << pooled.error().display();
  auto pooled_programs = pooled->schedule.lower_tile_programs(q450());
  ASSERT_TRUE(pooled_programs) << pooled_programs.error().display();

  // Both results start as a "not run" error, so a failure inside the arena is reported rather than
  // a value being read that was never set.
  std::expected<BlockedGemmPlan, CompileError> single = std::unexpected(CompileError::graph("not run"));
  std::expected<std::vector<LoweredTileProgram>, CompileError> single_programs = std::unexpected(single.error());
  // A one-thread arena runs planning and lowering inside it with a single worker.
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    single = plan_blocked_gemm(config);
    // Lowering is tried only when planning succeeded; otherwise single_programs keeps the "not
    // run" error.
    if (single) single_programs = single->schedule.lower_tile_programs(q450());
  });
  ASSERT_TRUE(single_programs) << single_programs.error().display();
  // Plans built on one thread and on the pool must be equal.
  EXPECT_TRUE(single->schedule == pooled->schedule);

  ASSERT_EQ(single_programs->size(), pooled_programs->size());
  for (std::size_t t = 0; t < pooled_programs->size(); ++t) {
    const auto& a = (*single_programs)[t].steps;
    const auto& b = (*pooled_programs)[t].steps;
    ASSERT_EQ(a.size(), b.size()) << "tile " << t;
    for (std::size_t k = 0; k < a.size(); ++k) {
      // Steps are compared kind by kind; exchange rows are compared by content, since each
      // lowering holds rows of its own.
      if (const auto* exchange = a[k].as_exchange()) {
        ASSERT_NE(b[k].as_exchange(), nullptr);
        ASSERT_EQ(exchange->phase, b[k].as_exchange()->phase);
        ASSERT_EQ(*exchange->row, *b[k].as_exchange()->row) << "tile " << t << " step " << k;
      } else if (const auto* compute = a[k].as_compute()) {
        ASSERT_NE(b[k].as_compute(), nullptr);
        ASSERT_EQ(compute->command, b[k].as_compute()->command) << "tile " << t << " step " << k;
      } else {
        ASSERT_NE(b[k].as_idle_compute(), nullptr);
        ASSERT_EQ(a[k].as_idle_compute()->phase, b[k].as_idle_compute()->phase);
      }
    }
  }
}

}  // namespace
}  // namespace ryn_compiler
