// The profile step model, with and without static templates.

#include "ryn_runtime/profile_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile_schedule.hpp"
#include "ryn_runtime/static_codegen/emitter.hpp"
#include "ryn_runtime/static_codegen/template_planner.hpp"

namespace ryn_runtime {
namespace {

using namespace testing_profile;
using ryn_package::ProfileMetadata;
using ryn_package::ProfileStep;
using Kind = ryn_package::ProfileStepKind;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattens a step's metadata into name and value pairs in their stored order, so one EXPECT_EQ
// checks every entry, its value and its position at once.
Entries entries(const ProfileStep& step) {
  Entries out;
  for (const ProfileMetadata& m : step.metadata) out.emplace_back(m.name, m.value);
  return out;
}

// Names only, for checks where the key set and order are fixed but the values differ from step to
// step.
std::vector<std::string> names(const ProfileStep& step) {
  std::vector<std::string> out;
  for (const ProfileMetadata& m : step.metadata) out.push_back(m.name);
  return out;
}

// The three fields the ordering tests compare; the defaulted == compares all three.
struct Shape {
  Kind kind;
  std::uint32_t phase;
  std::string operation;
  bool operator==(const Shape&) const = default;
};

// Found by googletest through argument-dependent lookup, so a failed comparison prints each Shape
// as kind number, phase and operation.
void PrintTo(const Shape& s, std::ostream* os) {
  *os << static_cast<int>(s.kind) << "/" << s.phase << "/" << s.operation;
}

// Projects every step onto its Shape, keeping step order, so a whole expected sequence can be
// compared in one assertion.
std::vector<Shape> shapes(const ProfileSteps& out) {
  std::vector<Shape> result;
  for (const ProfileStep& step : out.steps) result.push_back({step.kind, step.phase, step.operation});
  return result;
}

// The flags in program order, after_sync before after_step of one lowered step.
std::vector<std::pair<bool, bool>> flags(const ProfileSteps& out) {
  // One pair per boundary entry. The tests below expect the set flags, counted over a whole
  // program, to equal the number of profile steps.
  std::vector<std::pair<bool, bool>> result;
  for (const ProfileBoundary& b : out.boundaries) result.emplace_back(b.after_sync, b.after_step);
  return result;
}

// The steps of a program that keeps lowering's invariants.
ProfileSteps lowered_profile(const ScheduleTileIndex& index, const LoweredTileProgram& program,
                             ProfileGranularity granularity) {
  // A failure is recorded with EXPECT, not ASSERT, because the helper returns a value; the caller
  // then gets an empty ProfileSteps.
  auto out = profile_steps(index, program, granularity);
  EXPECT_TRUE(out) << out.error().display();
  return out.value_or(ProfileSteps{});
}

// Members are initialized in declaration order, so schedule is already built when index and
// programs are constructed from it; reordering them would build those from an empty Schedule.
class ProfileStepsTest : public ::testing::Test {
 protected:
  Schedule schedule = profile_schedule();
  ScheduleTileIndex index{schedule};
  std::vector<LoweredTileProgram> programs = profile_programs(schedule);
};

// Two lowered steps give three profile steps, because the exchange step splits into a
// synchronization step and an exchange step. That is why its boundary has both flags set, while
// the compute step sets only after_step.
TEST_F(ProfileStepsTest, OneExchangeAndOneComputeStepGiveThreeDescribedSteps) {
  const LoweredTileProgram program{0, {exchange(0), compute(schedule, 1, 0)}};
  const ProfileSteps out = lowered_profile(index, program, ProfileGranularity::Step);
  ASSERT_EQ(out.steps.size(), 3u);
  EXPECT_EQ(flags(out), (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));
  // local_index counts profile steps, not lowered steps: 0 and 1 come from the one exchange, 2
  // from the compute.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(out.steps[i].local_index, i);

  // The sync step carries the next command's kernel, role and layer, but not its kind or wave.
  const ProfileStep& sync = out.steps[0];
  EXPECT_EQ(sync.kind, Kind::Synchronization);
  EXPECT_EQ(sync.operation, "sync before exchange for mul (blocked)");
  EXPECT_EQ(sync.kernel, "");
  EXPECT_EQ(entries(sync),
            (Entries{{"active", "true"}, {"next_kernel", "mul"}, {"next_role", "blocked"}, {"next_layer", "2"}}));

  // Tile 0 sends tensor 7 to tiles 1 and 2 (64 + 64 = 128 bytes) and receives tensor 8 from tile 1
  // (32 bytes); the 1->0 transfer is a receive here, not a send. The next_* entries come from
  // mul0, the first command of phase 1.
  const ProfileStep& exchange = out.steps[1];
  EXPECT_EQ(exchange.kind, Kind::Exchange);
  EXPECT_EQ(exchange.operation, "exchange for mul (blocked)");
  EXPECT_EQ(entries(exchange), (Entries{{"active", "true"},
                                        {"send_count", "2"},
                                        {"receive_count", "1"},
                                        {"send_bytes", "128"},
                                        {"receive_bytes", "32"},
                                        {"send_0", "tensor=7,destination_tile=1,bytes=64"},
                                        {"send_1", "tensor=7,destination_tile=2,bytes=64"},
                                        {"receive_0", "tensor=8,source_tile=1,bytes=32"},
                                        {"next_kernel", "mul"},
                                        {"next_role", "blocked"},
                                        {"next_kind", "gemm"},
                                        {"next_layer", "2"},
                                        {"next_wave", "0"}}));

  // The addresses are the ones the compute helper assigns: input 1 is 0x50000 + 0x100 * 1 =
  // 0x50100. argument_0 is mul0's argument 5. The command's own metadata follows the fixed
  // entries, in the command's order.
  const ProfileStep& compute = out.steps[2];
  EXPECT_EQ(compute.kind, Kind::Compute);
  EXPECT_EQ(compute.phase, 1u);
  EXPECT_EQ(compute.operation, "mul block 0");
  EXPECT_EQ(compute.kernel, "mul");
  EXPECT_EQ(entries(compute), (Entries{{"role", "blocked"},
                                       {"shape", "2x3"},
                                       {"worker_count", "6"},
                                       {"alignment", "32"},
                                       {"output_tensor", "9"},
                                       {"output_address", "0x80000"},
                                       {"input_0_tensor", "7"},
                                       {"input_0_address", "0x50000"},
                                       {"input_1_tensor", "8"},
                                       {"input_1_address", "0x50100"},
                                       {"argument_0", "5"},
                                       {"kind", "gemm"},
                                       {"label", "mul block 0"},
                                       {"layer", "2"},
                                       {"wave", "0"}}));
}

// Each case runs one fixture program at one granularity and gives the expected step shapes and one
// flag pair per lowered step.
TEST_F(ProfileStepsTest, StepKindsOrderAndFlagsPerGranularity) {
  const auto sync = Kind::Synchronization;
  const auto xchg = Kind::Exchange;
  struct Case {
    std::uint16_t tile;
    ProfileGranularity granularity;
    std::vector<Shape> steps;
    std::vector<std::pair<bool, bool>> flags;
  };
  // Phases 2 to 5 look the same on tiles 0 and 1, even though tile 1 runs the idle row in phases 3
  // and 5. No command follows phases 2, 3 and 5, so their exchanges are named by phase number. Op
  // 4 has no commands, so its step is named by op.
  const std::vector<Shape> tile0_tail{{sync, 2, "sync before exchange phase 2"},
                                      {xchg, 2, "exchange phase 2"},
                                      {sync, 3, "sync before exchange phase 3"},
                                      {xchg, 3, "exchange phase 3"},
                                      {Kind::Idle, 4, "idle compute op 4"},
                                      {sync, 5, "sync before exchange phase 5"},
                                      {xchg, 5, "exchange phase 5"}};
  // Takes head by value and appends the shared tail, so each case gets its own full sequence.
  auto with_tail = [&](std::vector<Shape> head) {
    head.insert(head.end(), tile0_tail.begin(), tile0_tail.end());
    return head;
  };
  const Shape first_sync{sync, 0, "sync before exchange for mul (blocked)"};
  const Shape first_exchange{xchg, 0, "exchange for mul (blocked)"};
  // Tile 0 at Phase gives 10 steps and has 2+0+1+2+2+1+2 = 10 set flags. Its two compute commands
  // form one step, so only the second command's boundary sets after_step. At Step granularity both
  // commands close a step. Tile 2 at Graph gives no steps and six all-false pairs, one per lowered
  // step.
  const std::vector<Case> cases{
      {0,
       ProfileGranularity::Phase,
       with_tail({first_sync, first_exchange, {Kind::Compute, 1, "mul block 0"}}),
       {{true, true}, {false, false}, {false, true}, {true, true}, {true, true}, {false, true}, {true, true}}},
      {0,
       ProfileGranularity::Step,
       with_tail({first_sync, first_exchange, {Kind::Compute, 1, "mul block 0"}, {Kind::Compute, 1, "add"}}),
       {{true, true}, {false, true}, {false, true}, {true, true}, {true, true}, {false, true}, {true, true}}},
      // Tile 1 has no command in phase 1: an idle step at both granularities, and its
      // exchange is named after the phase's first command on any tile.
      {1,
       ProfileGranularity::Phase,
       with_tail({first_sync, first_exchange, {Kind::Idle, 1, "idle during mul (blocked)"}}),
       {{true, true}, {false, true}, {true, true}, {true, true}, {false, true}, {true, true}}},
      {1,
       ProfileGranularity::Step,
       with_tail({first_sync, first_exchange, {Kind::Idle, 1, "idle during mul (blocked)"}}),
       {{true, true}, {false, true}, {true, true}, {true, true}, {false, true}, {true, true}}},
      {2, ProfileGranularity::Graph, {}, std::vector<std::pair<bool, bool>>(6, {false, false})},
  };
  // SCOPED_TRACE tags any failure inside the loop with the case's tile and granularity.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tile " << c.tile << " " << profile_granularity_name(c.granularity));
    const ProfileSteps out = lowered_profile(index, programs[c.tile], c.granularity);
    EXPECT_EQ(shapes(out), c.steps);
    EXPECT_EQ(flags(out), c.flags);
    // local_index runs 0, 1, 2 and so on without gaps, whatever the granularity.
    for (std::size_t i = 0; i < out.steps.size(); ++i) EXPECT_EQ(out.steps[i].local_index, i);
  }
}

// At Phase granularity, tile 0's compute step summarizes the phase. active_commands is 2 for mul
// and add, and kind, layer and wave are kept while label is not. The kernel comes from the first
// command.
TEST_F(ProfileStepsTest, PhaseStepsCarryPhaseAndIdleSummaries) {
  const ProfileSteps tile0 = lowered_profile(index, programs[0], ProfileGranularity::Phase);
  EXPECT_EQ(entries(tile0.steps[2]), (Entries{{"role", "blocked"},
                                              {"shape", "2x3"},
                                              {"worker_count", "6"},
                                              {"active_commands", "2"},
                                              {"kind", "gemm"},
                                              {"layer", "2"},
                                              {"wave", "0"}}));
  EXPECT_EQ(tile0.steps[2].kernel, "mul");
  // Only "kind" has one value in every command of phase 1; no command, no summary.
  const ProfileSteps tile1 = lowered_profile(index, programs[1], ProfileGranularity::Step);
  // Tile 1 has no command in phase 1, so its idle step describes the phase's first scheduled
  // command, mul on tile 0, and marks itself inactive.
  EXPECT_EQ(entries(tile1.steps[2]), (Entries{{"active", "false"},
                                              {"scheduled_kernel", "mul"},
                                              {"scheduled_role", "blocked"},
                                              {"scheduled_shape", "2x3"},
                                              {"kind", "gemm"}}));
  EXPECT_EQ(tile1.steps[2].kernel, "");
  // Step 7 of tile 1 is the idle step for op 4. Op 4 has no commands, so there is nothing to
  // describe beyond the inactive flag.
  EXPECT_EQ(entries(tile1.steps[7]), (Entries{{"active", "false"}}));
}

TEST_F(ProfileStepsTest, ExchangeStepsWithoutNextCommandOrWithIdleRow) {
  // Phase 3 of tile 1 runs the idle row; phase 5 is the last phase.
  const ProfileSteps tile1 = lowered_profile(index, programs[1], ProfileGranularity::Step);
  // Step 5 is the sync before phase 3. The compute phase after it has no command, so no next_*
  // entries appear.
  EXPECT_EQ(entries(tile1.steps[5]), (Entries{{"active", "false"}}));
  // Phase 3 moves data only from tile 2 to tile 0, so tile 1's counts are all zero. The idle row
  // makes the step inactive.
  EXPECT_EQ(entries(tile1.steps[6]), (Entries{{"active", "false"},
                                              {"send_count", "0"},
                                              {"receive_count", "0"},
                                              {"send_bytes", "0"},
                                              {"receive_bytes", "0"}}));
  const ProfileSteps tile0 = lowered_profile(index, programs[0], ProfileGranularity::Step);
  // The last phase has no successor, so no next_* entries follow the one 4-byte send of tensor 12.
  EXPECT_EQ(entries(tile0.steps.back()), (Entries{{"active", "true"},
                                                  {"send_count", "1"},
                                                  {"receive_count", "0"},
                                                  {"send_bytes", "4"},
                                                  {"receive_bytes", "0"},
                                                  {"send_0", "tensor=12,destination_tile=2,bytes=4"}}));
  // An empty row counts as active.
  const LoweredTileProgram empty_row{0, {exchange(5, {})}};
  // The first metadata entry is always "active"; an empty row still yields "true".
  EXPECT_EQ(lowered_profile(index, empty_row, ProfileGranularity::Step).steps[0].metadata[0].value, "true");
}

// Three epochs of phase 0, then one compute, give 3 * 2 + 1 = 7 steps at Phase granularity. Each
// epoch keeps its own sync and exchange pair.
TEST_F(ProfileStepsTest, PhaseGranularityGivesEveryEpochCompactExchangeSteps) {
  const LoweredTileProgram program{
      0, {exchange(0, kActiveRow, 0), exchange(0, kActiveRow, 1), exchange(0, kIdleRow, 2), compute(schedule, 1, 0)}};
  const ProfileSteps out = lowered_profile(index, program, ProfileGranularity::Phase);
  ASSERT_EQ(out.steps.size(), 7u);
  // The compact form keeps the totals and next_* entries and drops the per-transfer send_N and
  // receive_N entries.
  const std::vector<std::string> compact{"active",      "send_count", "receive_count", "send_bytes", "receive_bytes",
                                         "next_kernel", "next_role",  "next_kind",     "next_layer", "next_wave"};
  for (std::uint32_t epoch = 0; epoch < 3; ++epoch) {
    const ProfileStep& sync = out.steps[2 * epoch];
    const ProfileStep& exchange = out.steps[2 * epoch + 1];
    EXPECT_EQ(sync.kind, Kind::Synchronization);
    EXPECT_EQ(exchange.kind, Kind::Exchange);
    EXPECT_EQ(sync.epoch, epoch);
    EXPECT_EQ(exchange.epoch, epoch);
    EXPECT_EQ(names(exchange), compact);
    // Only epoch 2 runs the idle row, so only its two steps read "false".
    const std::string active = epoch == 2 ? "false" : "true";
    EXPECT_EQ(sync.metadata[0].value, active);
    EXPECT_EQ(exchange.metadata[0].value, active);
    // Building the full step for the same tile, local index and epoch, then compacting it, must
    // give exactly the step the Phase profile holds.
    ProfileStep full = exchange_profile_step(index, 0, exchange.local_index, 0, epoch, epoch != 2);
    compact_exchange_profile(full);
    EXPECT_EQ(full, exchange);
  }
  // Each exchange epoch closes both a sync and an exchange step; the single compute closes only a
  // step.
  EXPECT_EQ(flags(out), (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}, {true, true}, {false, true}}));
}

// The operation name comes from the label if one is present, otherwise from "kernel (role)", and
// from the kernel alone when the role is empty.
TEST_F(ProfileStepsTest, ComputeOperationFallsBackToKernelAndRole) {
  struct Case {
    std::string role;
    Metadata metadata;
    std::string operation;
  };
  const std::vector<Case> cases{{"blocked", {{"label", "L"}}, "L"}, {"blocked", {}, "mul (blocked)"}, {"", {}, "mul"}};
  for (const Case& c : cases) {
    LoweredComputeCommand command;
    command.specialization = {"mul", {64}, 1, c.role, 8};
    command.metadata = c.metadata;
    EXPECT_EQ(compute_profile_step(4, command).operation, c.operation);
  }
}

// Head [0,2) and tail [2,6) cover phases 0 to 5 with no gap or overlap, so each region becomes one
// compute step named after it, with its phase set to the region's start.
TEST_F(ProfileStepsTest, RegionsThatPartitionGiveOneComputeStepEach) {
  const std::vector<StaticProfileRegion> regions{{"head", {0, 2}}, {"tail", {2, 6}}};
  const auto out = region_profile_steps(index, programs[0], regions);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->steps.size(), 2u);
  for (std::uint32_t k = 0; k < 2; ++k) {
    const ProfileStep& step = out->steps[k];
    EXPECT_EQ(step.kind, Kind::Compute);
    EXPECT_EQ(step.local_index, k);
    EXPECT_EQ(step.operation, regions[k].name);
    EXPECT_EQ(step.kernel, regions[k].name);
    EXPECT_EQ(step.phase, regions[k].phases.start);
    EXPECT_EQ(entries(step), (Entries{{"phase_start", std::to_string(regions[k].phases.start)},
                                      {"phase_end", std::to_string(regions[k].phases.end)}}));
  }
  // The last step of each region, whatever its kind.
  EXPECT_EQ(flags(*out), (std::vector<std::pair<bool, bool>>{{false, false},
                                                             {false, false},
                                                             {false, true},
                                                             {false, false},
                                                             {false, false},
                                                             {false, false},
                                                             {false, true}}));
}

// Every partition failure gives the same message. The cases are: a gap at phase 2, no regions, a
// start at 1, an end at 5, and an empty region {2,2}. A region with no lowered step is reported by
// name, or without a name when the program is empty.
TEST_F(ProfileStepsTest, RegionsThatDoNotPartitionOrHaveNoStepFail) {
  const std::string partition = "profile regions must be nonempty and exactly partition the graph phases";
  struct Case {
    std::vector<StaticProfileRegion> regions;
    std::vector<LoweredTileStep> steps;
    std::string error;
  };
  // In the sixth case the program covers only phases 0 and 1, so region b, which spans [2,6),
  // finds no lowered step.
  const std::vector<Case> cases{
      {{{"a", {0, 2}}, {"b", {3, 6}}}, programs[0].steps, partition},
      {{}, programs[0].steps, partition},
      {{{"a", {1, 6}}}, programs[0].steps, partition},
      {{{"a", {0, 5}}}, programs[0].steps, partition},
      {{{"a", {0, 2}}, {"b", {2, 2}}, {"c", {2, 6}}}, programs[0].steps, partition},
      {{{"a", {0, 2}}, {"b", {2, 6}}},
       {exchange(0), compute(schedule, 1, 0)},
       "profile region b has no lowered tile step"},
      {{{"a", {0, 6}}}, {}, "profile region has no lowered tile step"},
  };
  for (const Case& c : cases) {
    const auto out = region_profile_steps(index, LoweredTileProgram{0, c.steps}, c.regions);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.error);
  }
}

// At Phase granularity tile 0 has 10 steps. Phase 0 gives 2 steps ("load"), phases 1 to 3 give 5
// ("math") and phases 4 and 5 give 3 ("store"). Each label is appended as the last metadata entry.
TEST_F(ProfileStepsTest, SemanticRegionsLabelStepsByPhase) {
  ProfileSteps out = lowered_profile(index, programs[0], ProfileGranularity::Phase);
  const std::vector<StaticProfileRegion> regions{{"load", {0, 1}}, {"math", {1, 4}}, {"store", {4, 6}}};
  ASSERT_TRUE(annotate_semantic_regions(out.steps, regions));
  std::vector<std::string> labels;
  for (const ProfileStep& step : out.steps) {
    ASSERT_EQ(step.metadata.back().name, "semantic_region");
    labels.push_back(step.metadata.back().value);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"load", "load", "math", "math", "math", "math", "math", "store", "store",
                                              "store"}));

  // A step outside the regions stops the labelling there; earlier steps keep theirs.
  ProfileSteps partial = lowered_profile(index, programs[0], ProfileGranularity::Phase);
  // Region [0,2) covers steps 0 to 2. Step 3 belongs to phase 2, so labelling stops there and the
  // labels already written are kept.
  const std::vector<StaticProfileRegion> early{{"load", {0, 2}}};
  auto result = annotate_semantic_regions(partial.steps, early);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "profile phase 2 is outside the semantic regions");
  EXPECT_EQ(partial.steps[2].metadata.back().value, "load");
  EXPECT_NE(partial.steps[3].metadata.back().name, "semantic_region");

  // With no regions, the very first step, in phase 0, is already outside them.
  ProfileSteps none = lowered_profile(index, programs[0], ProfileGranularity::Phase);
  result = annotate_semantic_regions(none.steps, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "profile phase 0 is outside the semantic regions");
}

// Each selection is applied to all three tiles. Graph gives no steps and no set flags, and the
// others give one set flag per step. So the count must match in every case, including a Step
// granularity with one semantic region covering everything.
TEST_F(ProfileStepsTest, SelectionsOverAllTilesKeepTheFlagInvariant) {
  const std::vector<ProfileSelection> selections{
      {ProfileSelection::Granularity{ProfileGranularity::Graph, std::nullopt}},
      {ProfileSelection::Granularity{ProfileGranularity::Phase, std::nullopt}},
      {ProfileSelection::Granularity{ProfileGranularity::Step, std::vector<StaticProfileRegion>{{"all", {0, 6}}}}},
      {ProfileSelection::Regions{{{"head", {0, 2}}, {"tail", {2, 6}}}}},
  };
  for (const ProfileSelection& selection : selections) {
    const auto all = select_tile_profile_steps(index, programs, selection);
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), programs.size());
    for (const ProfileSteps& tile : *all) {
      std::size_t set = 0;
      // bool adds as 0 or 1, so set counts every raised flag.
      for (const ProfileBoundary& b : tile.boundaries) set += b.after_sync + b.after_step;
      EXPECT_EQ(set, tile.steps.size());
    }
  }
  // The first failing tile's error, nothing partial: tile 1 lacks a step of phase 1,
  // tile 2 one of phase 0.
  auto gaps = programs;
  // Erasing index 1 drops tile 1's idle step for phase 1, and erasing index 0 drops tile 2's
  // exchange for phase 0. Both tiles would fail, but tile 1 comes first, so its region "body" is
  // the one reported.
  gaps[1].steps.erase(gaps[1].steps.begin() + 1);
  gaps[2].steps.erase(gaps[2].steps.begin());
  const ProfileSelection missing{ProfileSelection::Regions{{{"head", {0, 1}}, {"body", {1, 2}}, {"tail", {2, 6}}}}};
  // The unmodified programs pass, so the failure below comes only from the erased steps.
  EXPECT_TRUE(select_tile_profile_steps(index, programs, missing));
  const auto failed = select_tile_profile_steps(index, gaps, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "profile region body has no lowered tile step");
  // A Step selection with an empty semantic region list fails on the first step, in phase 0, just
  // as annotate_semantic_regions does alone.
  const ProfileSelection outside{
      ProfileSelection::Granularity{ProfileGranularity::Step, std::vector<StaticProfileRegion>{}}};
  EXPECT_EQ(select_tile_profile_steps(index, programs, outside).error().display(),
            "profile phase 0 is outside the semantic regions");
}

TEST_F(ProfileStepsTest, MetadataValuesUseTheirDisplayText) {
  // Booleans become words, and integers become decimal text.
  EXPECT_EQ(profile_metadata("a", true).value, "true");
  EXPECT_EQ(profile_metadata("a", false).value, "false");
  // A uint8_t is written as the number 6, not as a character.
  EXPECT_EQ(profile_metadata("a", std::uint8_t{6}).value, "6");
  // The largest uint64_t value keeps all 20 digits.
  EXPECT_EQ(profile_metadata("a", std::uint64_t{18446744073709551615u}).value, "18446744073709551615");
  EXPECT_EQ(profile_metadata("a", std::string("x y")).value, "x y");
  EXPECT_EQ(profile_metadata(std::string("b_") + "1", "t").name, "b_1");
}

TEST_F(ProfileStepsTest, BrokenLoweringInvariantsAreInternalErrors) {
  const std::string internal = "internal error: entered unreachable code: ";
  // The first command of phase 1 is moved to phase 0, so phase 0 now holds both an exchange step
  // and a compute step.
  LoweredTileStep misplaced = compute(schedule, 1, 0);
  std::get<LoweredTileStep::Compute>(misplaced.value).command.phase = 0;
  const LoweredTileProgram mixed{0, {exchange(0), misplaced}};
  // An idle step placed in phase 0, which is an exchange phase in the schedule.
  const LoweredTileProgram idle_in_exchange{0, {idle(0)}};
  const auto mixed_steps = profile_steps(index, mixed, ProfileGranularity::Phase);
  ASSERT_FALSE(mixed_steps);
  EXPECT_EQ(mixed_steps.error().display(), internal + "one phase lowered to mixed step kinds");
  const auto idle_steps = profile_steps(index, idle_in_exchange, ProfileGranularity::Phase);
  ASSERT_FALSE(idle_steps);
  EXPECT_EQ(idle_steps.error().display(), internal + "expected a compute phase");
  ProfileSteps out;
  // The boundaries are sized to the mixed program's two lowered steps before the append is
  // attempted.
  out.boundaries.resize(2);
  const auto appended = append_exchange_profile(index, mixed, out, 1, false);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().display(), internal + "expected a lowered exchange step");
  // The failed append leaves out.steps untouched.
  EXPECT_TRUE(out.steps.empty());
  // Over all tiles, the first failing program's internal error.
  const auto all = select_tile_profile_steps(index, std::vector{programs[0], mixed},
                                             {ProfileSelection::Granularity{ProfileGranularity::Phase, std::nullopt}});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(), internal + "one phase lowered to mixed step kinds");
}

// Static templates share one body among instances and cannot take a sample after an
// exchange synchronization; the code generator's refusal reaches the caller unchanged.
TEST(ProfileStepsWithTemplates, SyncBoundariesInsideTemplatesAreRefused) {
  using namespace static_codegen;
  // Two tiles with two exchange-then-compute pairs, so that the template region below can cover
  // two instances; both compute phases run the same mul command.
  Schedule schedule;
  schedule.tile_count = 2;
  KernelCommand mul = command(0, "mul", "blocked", 9, {7}, {});
  schedule.phases = {Phase::exchange({{1, 0, TensorId{7}, 64}}), Phase::compute(ryn_compiler::OpId{1}, {mul}),
                     Phase::exchange({{1, 0, TensorId{7}, 64}}), Phase::compute(ryn_compiler::OpId{3}, {mul})};
  const ScheduleTileIndex index(schedule);
  // The two rows differ only in their fourth word (5 or 9).
  auto row = [](std::uint32_t word) {
    return std::vector<std::uint32_t>{0x41800003, 0x40A00001, 0x40A00002, word, 0x43A00000};
  };
  // A copy of the phase 1 compute moved to phase 3, so the program has one lowered step for each
  // of phases 0 to 3.
  LoweredTileStep second = compute(schedule, 1, 0);
  std::get<LoweredTileStep::Compute>(second.value).command.phase = 3;
  const LoweredTileProgram program{0, {exchange(0, row(5)), compute(schedule, 1, 0), exchange(2, row(9)), second}};
  const std::vector<std::uint32_t> plans{0x58000, 0x58040};
  const std::vector<std::vector<std::uint32_t>> rows{row(5), row(9)};
  const std::vector<std::optional<StaticPlanPatch>> patches(2);
  // One template region, "wave", with instances over phases [0,2) and [2,4). Planning must succeed
  // before emit can be asked to profile it.
  const StaticTemplateRegion region{"wave", {{0, 2}, {2, 4}}};
  const auto templates = plan_static_templates(program, plans, rows, patches, std::span(&region, 1), 0x5A000, true);
  ASSERT_TRUE(templates) << templates.error().display();
  SymbolTable symbols{{kernel_symbol("mul"), 0x4E000}};
  std::uint32_t address = 0x4C100;
  // address is raised before each use, so the runtime symbols sit at 0x4C140, 0x4C180 and so on,
  // each 0x40 apart.
  for (std::string_view name : kRuntimeSymbols) symbols.emplace(std::string(name), address += 0x40);

  for (ProfileGranularity granularity :
       {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    // The boundary flags of each granularity are turned into the emitter's per-step flag vectors.
    const ProfileSteps steps = lowered_profile(index, program, granularity);
    ProfileCode code{.initial = 0xE7000, .after_sync = {}, .after_step = {}, .aggregate_end = std::nullopt};
    for (const ProfileBoundary& b : steps.boundaries) {
      code.after_sync.push_back(b.after_sync);
      code.after_step.push_back(b.after_step);
    }
    // Only Graph sets an aggregate end. Its boundary flags are all false, so no sample falls
    // inside a template body.
    if (granularity == ProfileGranularity::Graph) code.aggregate_end = 0xE7004;
    const auto emitted = emit(program, symbols, plans, {}, templates->templates, {}, &code, 0x60000, 1);
    // Phase and Step set after_sync on the exchanges inside the template, and emit refuses them
    // with this exact message.
    if (granularity == ProfileGranularity::Graph) {
      EXPECT_TRUE(emitted) << emitted.error().display();
    } else {
      ASSERT_FALSE(emitted);
      EXPECT_EQ(emitted.error().display(), "static templates cannot profile exchange sync boundaries");
    }
  }
}

}  // namespace
}  // namespace ryn_runtime
