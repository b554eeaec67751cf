// Tests of exchange lowering: grouping, colouring into slots, staged copies and
// forwarding, slot timing, and the same result on the pool and in order.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lowering_fixtures.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_support/log.hpp"

namespace ryn_compiler {
namespace {

using namespace testing_support;
using ryn_exchange::ExchangeError;
using ryn_support::log::Capture;

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower(const Schedule& s,
                                                                     const ryn_exchange::Topology& topology = q450()) {
  const AllocationIndex index(s.allocations);
  return s.lower_exchanges_with_index(topology, index);
}

std::vector<std::uint64_t> lowered_tensors(const LoweredExchangeEpoch& epoch) {
  std::vector<std::uint64_t> tensors;
  for (const LoweredExchangeGroup& g : epoch.groups) tensors.push_back(g.tensor.value);
  return tensors;
}

// The byte address a group's sender row reads from.
std::uint32_t sent_from(const LoweredExchangeGroup& group) {
  return ((first_word(group.sender, 0xF8000000u, 0x78000000u).word >> 3) & 0x3FFFFu) * 4;
}

// Every program of the phase lasts exactly the phase horizon.
void expect_common_horizon(const LoweredExchangePhase& phase) {
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  for (const auto& [tile, words] : epoch.tile_rows) {
    EXPECT_EQ(words->front(), ryn_exchange::kRowEntryWord);
    EXPECT_EQ(words->back(), ryn_exchange::kReturnWord);
    EXPECT_EQ(ryn_exchange::plan_event_cycles(*words).value(), epoch.cost.estimated_cycles) << "tile " << tile;
  }
  for (const LoweredExchangeGroup& group : epoch.groups) expect_receivers_meet_sender(q450(), group);
}

TEST(ExchangeLowering, PointToPointWorkedExample) {
  // Logical 5 -> 1000 is physical 130 -> 361.
  Schedule s = exchange_schedule({send(5, 1000, 1, 16)}, {home(1, 5, 0xA0000, 16), staged(1, 1000, 0x50100, 0, 16)});
  Capture capture;
  auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().display();
  ASSERT_EQ(lowered->size(), 1u);
  const LoweredExchangePhase& phase = (*lowered)[0];
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups[0];
  EXPECT_EQ(group.addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(group.sender, (ryn_exchange::Row{0x41800003, 0x40A00083, 0x78740001, 0x43A00000, 0, 0, 0, 0, 0}));
  ASSERT_EQ(group.receivers.size(), 1u);
  EXPECT_EQ(group.receivers[0],
            (ryn_exchange::Row{0x41800003, 0x641C0082, 0x6400C640, 0x61C94040, 0x40A00008, 0x43A00000, 0, 0, 0}));
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 184, 4}));
  EXPECT_EQ(phase.cost, epoch.cost);
  ASSERT_EQ(epoch.tile_rows.size(), 2u);
  // The sender, done after 136 cycles, waits out the receiver's 184.
  EXPECT_EQ(*epoch.tile_rows.at(5), (std::vector<std::uint32_t>{0x41800003, 0x40A00083, 0x78740001, 0x40A0002F, 0x43A00000}));
  EXPECT_EQ(*epoch.tile_rows.at(1000),
            (std::vector<std::uint32_t>{0x41800003, 0x641C0082, 0x6400C640, 0x61C94040, 0x40A00008, 0x43A00000}));
  expect_common_horizon(phase);

  auto rows = capture.with_message("lowered multicast rows");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].field("source")->to_text(), "5");
  EXPECT_EQ(rows[0].field("destinations")->to_text(), "[1000]");
  EXPECT_EQ(rows[0].field("destination_addresses")->to_text(), "[0x50100]");
  auto composed = capture.with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(*composed[0].field("horizon"), ryn_support::log::Value(std::uint32_t{184}));
  auto done = capture.with_message("lowered exchange schedule");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("phases")->to_text(), "1");
  EXPECT_EQ(done[0].field("launches")->to_text(), "1");
}

TEST(ExchangeLowering, SchedulesWithoutTransfers) {
  Capture capture;
  Schedule compute_only;
  compute_only.tile_count = 4;
  compute_only.phases.push_back(Phase::compute(OpId{0}, {}));
  auto lowered = lower(compute_only);
  ASSERT_TRUE(lowered);
  EXPECT_TRUE(lowered->empty());
  auto done = capture.with_message("lowered exchange schedule");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("phases")->to_text(), "0");
  EXPECT_EQ(done[0].field("launches")->to_text(), "0");

  capture.clear();
  lowered = lower(exchange_schedule({}, {}, 2, 4));
  ASSERT_TRUE(lowered);
  ASSERT_EQ(lowered->size(), 1u);
  EXPECT_EQ((*lowered)[0].phase, 2u);
  EXPECT_TRUE((*lowered)[0].epochs.empty());
  EXPECT_EQ((*lowered)[0].cost, ExchangeCost{});
  auto composed = capture.with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].field("horizon")->to_text(), "0");
  EXPECT_EQ(composed[0].field("tile_rows")->to_text(), "{}");
}

TEST(ExchangeLowering, GroupsOneTensorFromOneTileIntoOneMulticast) {
  Schedule s = exchange_schedule({send(4, 9, 1), send(4, 2, 1)},
                                 {home(1, 4, 0xA0000), staged(1, 9, 0x50000, 0), staged(1, 2, 0x50040, 0)});
  auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().display();
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 1u);
  EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{2, 9}));
  // Two receivers: the multicast send direction.
  EXPECT_EQ(first_word(epoch.groups[0].sender, 0xF8000000u, 0x78000000u).word & 7u, 3u);
  EXPECT_EQ(epoch.cost.payload_words, 16u);
  expect_common_horizon((*lowered)[0]);
}

TEST(ExchangeLowering, ConflictingGroupsGoToLaterSlotsAsDelayedMulticasts) {
  // Tensor 1 from tile 5 to 6, tensor 2 from 2 to 6, tensor 3 from 7 to 8: group 1 wins
  // the tie with group 0 by its lower source tile, so group 0 waits for the next slot.
  Schedule s = exchange_schedule({send(5, 6, 1), send(2, 6, 2), send(7, 8, 3)},
                                 {home(1, 5, 0xA0000), home(2, 2, 0xA0000), home(3, 7, 0xA0000), staged(1, 6, 0x50000, 0),
                                  staged(2, 6, 0x50040, 0), staged(3, 8, 0x50000, 0)});
  const std::vector<PendingGroup> groups = group_transfers(s.phases[0].as_exchange()->transfers);
  EXPECT_EQ(color_groups(groups, 1472), (std::vector<std::uint32_t>{1, 0, 0}));
  auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().display();
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  EXPECT_EQ(lowered_tensors(epoch), (std::vector<std::uint64_t>{2, 3, 1}));
  // The first slot ends with its slowest row; the second starts one cycle later.
  std::uint32_t first_slot = 0;
  for (const LoweredExchangeGroup& g : {epoch.groups[0], epoch.groups[1]}) {
    first_slot = std::max(first_slot, ryn_exchange::plan_event_cycles(g.sender).value());
    for (const auto& r : g.receivers) first_slot = std::max(first_slot, ryn_exchange::plan_event_cycles(r).value());
  }
  EXPECT_EQ(epoch.groups[2].sender[1], ryn_exchange::delay(first_slot));
  EXPECT_EQ(epoch.groups[2].receivers[0][1], ryn_exchange::delay(first_slot));
  EXPECT_GT(epoch.cost.estimated_cycles, first_slot);
  EXPECT_EQ(epoch.cost.payload_words, 48u);
  expect_common_horizon((*lowered)[0]);

  // One tensor from one tile with two sizes makes two groups that conflict through it.
  Schedule sizes = exchange_schedule({send(4, 9, 1, 64), send(4, 2, 1, 128)},
                                     {home(1, 4, 0xA0000, 128), staged(1, 9, 0x50000, 0), staged(1, 2, 0x50000, 0, 128)});
  lowered = lower(sizes);
  ASSERT_TRUE(lowered) << lowered.error().display();
  const LoweredExchangeEpoch& two = (*lowered)[0].epochs[0];
  ASSERT_EQ(two.groups.size(), 2u);
  // Equal keys: the later group is coloured first and goes first.
  EXPECT_EQ(two.groups[0].bytes, 128u);
  EXPECT_EQ(two.groups[1].bytes, 64u);
  EXPECT_EQ(two.groups[1].sender[1] & 0xFFF80000u, 0x40A00000u);  // delayed into slot 2
  expect_common_horizon((*lowered)[0]);
}

TEST(ExchangeLowering, ColouringTiesGoToTheLowerSourceThenTheLowerTensor) {
  struct Case {
    std::vector<PendingGroup> groups;
    std::vector<std::uint32_t> colors;
  };
  const std::vector<Case> cases = {
      // Equal saturation and degree: the lower source tile is coloured first.
      {{{7, TensorId{1}, 4, {3}}, {5, TensorId{2}, 4, {3}}}, {1, 0}},
      // Equal sources: the lower tensor.
      {{{5, TensorId{9}, 4, {3}}, {5, TensorId{2}, 4, {6}}}, {1, 0}},
      // Equal everything: the higher group number.
      {{{5, TensorId{2}, 4, {3}}, {5, TensorId{2}, 8, {6}}}, {1, 0}},
      // Degree before source: group 2 touches both others.
      {{{1, TensorId{0}, 4, {2}}, {3, TensorId{0}, 4, {4}}, {9, TensorId{0}, 4, {2, 4}}}, {1, 1, 0}},
      // Groups sharing no tile share colour 0.
      {{{1, TensorId{0}, 4, {2}}, {3, TensorId{1}, 4, {4}}}, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(color_groups(c.groups, 16), c.colors);
}

TEST(ExchangeLowering, StagedCopiesAreReadableOnlyWhileLive) {
  // Tile 1 holds tensor 7 only as a copy staged by phase 2; phase p sends it on to tile 2.
  struct Case {
    std::uint64_t live_from;
    std::uint64_t phase;
    bool readable;
  };
  const std::vector<Case> cases = {
      {2, 2, false}, {2, 3, true}, {2, 5, true}, {2, 6, false}, {4, 3, false}, {4, 4, true},
  };
  for (const Case& c : cases) {
    Schedule s = exchange_schedule({send(1, 2, 7)},
                                   {Allocation{TensorId{7}, 1, 0x51000, 64, c.live_from, 6, AllocationKind::exchange_staging(2)},
                                    staged(7, 2, 0x50000, c.phase)},
                                   c.phase);
    auto lowered = lower(s);
    EXPECT_EQ(lowered.has_value(), c.readable) << "live from " << c.live_from << ", phase " << c.phase;
    if (lowered) {
      const auto& group = (*lowered)[0].epochs[0].groups[0];
      EXPECT_EQ(sent_from(group), 0x51000u);
    } else {
      EXPECT_EQ(lowered.error(),
                CompileError::graph(fmt::format(
                    "exchange phase {} staging dependencies contain a cycle or missing source: tensor 7 on tile 1",
                    c.phase)));
    }
  }
}

TEST(ExchangeLowering, ForwardsOrSendsWhatTheTileHeldBeforeThePhase) {
  // Exchange phase 3: tile 2 sends tensor 5 to tile 1. Where tile 2 also receives the
  // tensor in this phase, tile 3 delivers it: tile 2 then forwards its landing buffer in
  // a later slot unless it held the tensor before the phase (at home, or in a staged copy
  // still live), which it then sends at once.
  const Allocation at_home = home(5, 2, 0xA0400);
  const Allocation earlier = Allocation{TensorId{5}, 2, 0x51000, 64, 2, 5, AllocationKind::exchange_staging(1)};
  const Allocation this_phase = staged(5, 2, 0x50200, 3);
  struct Case {
    const char* name;
    std::vector<Allocation> on_tile_2;
    bool delivered_to_2;
    std::uint32_t address;
  };
  const std::vector<Case> cases = {
      {"home only", {at_home}, false, 0xA0400},
      {"earlier staging before home", {at_home, earlier}, false, 0x51000},
      {"earlier staging before this phase's copy", {this_phase, earlier}, true, 0x51000},
      {"home before this phase's copy", {this_phase, at_home}, true, 0xA0400},
      {"only this phase's copy", {this_phase}, true, 0x50200},
  };
  for (const Case& c : cases) {
    std::vector<Transfer> transfers = {send(2, 1, 5)};
    std::vector<Allocation> allocations = c.on_tile_2;
    allocations.push_back(staged(5, 1, 0x50000, 3));
    if (c.delivered_to_2) {
      transfers.push_back(send(3, 2, 5));
      allocations.push_back(home(5, 3, 0xA0000));
    }
    auto lowered = lower(exchange_schedule(transfers, allocations, 3));
    ASSERT_TRUE(lowered) << c.name << ": " << lowered.error().display();
    const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
    ASSERT_EQ(epoch.groups.size(), c.delivered_to_2 ? 2u : 1u) << c.name;
    const bool waits = c.address == 0x50200;
    const LoweredExchangeGroup& from_2 = epoch.groups[waits ? 1 : 0];
    EXPECT_EQ(from_2.source_tile, 2) << c.name;
    EXPECT_EQ(sent_from(from_2), c.address) << c.name;
    if (c.delivered_to_2) {
      EXPECT_EQ(epoch.groups[waits ? 0 : 1].source_tile, 3) << c.name;
    }
    expect_common_horizon((*lowered)[0]);
  }
}

TEST(ExchangeLowering, OverlappingStagedCopiesKeepALocationReadableUntilTheLastEnds) {
  // Tile 1 holds tensor 7 in two staged copies: one readable in phases 1 to 5, one in 3
  // and 4. The second ending at phase 5 leaves the first readable there.
  Schedule s = exchange_schedule(
      {send(1, 2, 7)},
      {Allocation{TensorId{7}, 1, 0x52000, 64, 3, 5, AllocationKind::exchange_staging(2)},
       Allocation{TensorId{7}, 1, 0x51000, 64, 1, 6, AllocationKind::exchange_staging(0)}, staged(7, 2, 0x50000, 5)},
      5);
  auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().display();
  EXPECT_EQ(sent_from((*lowered)[0].epochs[0].groups[0]), 0x51000u);
}

TEST(ExchangeLowering, EveryLaterSlotStartsAfterAllEarlierEvents) {
  // Three groups delivering to tile 6 take three slots; each later one is a one-receiver
  // multicast delayed by the horizon of all slots before it, plus one cycle.
  Schedule s = exchange_schedule({send(5, 6, 1, 256), send(2, 6, 2, 64), send(7, 6, 3, 4096)},
                                 {home(1, 5, 0xA0000, 256), home(2, 2, 0xA0000), home(3, 7, 0xA0000, 4096),
                                  staged(1, 6, 0x50000, 0, 256), staged(2, 6, 0x50100, 0), staged(3, 6, 0x50200, 0, 4096)});
  auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().display();
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 3u);
  std::uint32_t horizon = 0;
  for (const LoweredExchangeGroup& g : epoch.groups) {
    if (horizon != 0) {
      EXPECT_EQ(g.sender[1], ryn_exchange::delay(horizon)) << "tensor " << g.tensor.value;
      EXPECT_EQ(g.receivers[0][1], ryn_exchange::delay(horizon)) << "tensor " << g.tensor.value;
    }
    horizon = std::max(horizon, ryn_exchange::plan_event_cycles(g.sender).value());
    horizon = std::max(horizon, ryn_exchange::plan_event_cycles(g.receivers[0]).value());
  }
  EXPECT_EQ(epoch.cost.estimated_cycles, horizon);
  expect_common_horizon((*lowered)[0]);
}

// Forty exchange phases on 16 tiles, each with an empty compute phase after it. Phase 2k
// sends tensor k from its home tile k % 16 to the next tile, where it stays readable for
// four phases, and that tile forwards the tensor it received in the phase before: what
// each phase can read depends on the phases before it.
Schedule forwarding_schedule() {
  Schedule s;
  s.tile_count = 16;
  for (std::uint64_t k = 0; k < 40; ++k) {
    const auto tile = [&](std::uint64_t offset) { return static_cast<std::uint16_t>((k + offset) % 16); };
    const std::uint64_t phase = 2 * k;
    const std::uint32_t slot = 0x50000 + 0x100 * static_cast<std::uint32_t>(k % 8);
    std::vector<Transfer> transfers = {send(tile(0), tile(1), k)};
    s.allocations.push_back(home(k, tile(0), 0xA0000 + 0x40 * static_cast<std::uint32_t>(k)));
    s.allocations.push_back(
        Allocation{TensorId{k}, tile(1), slot, 64, phase, phase + 5, AllocationKind::exchange_staging(phase)});
    if (k > 0) {
      transfers.push_back(send(tile(0), tile(5), k - 1));
      s.allocations.push_back(staged(k - 1, tile(5), slot + 0x800, phase));
    }
    s.phases.push_back(Phase::exchange(std::move(transfers)));
    s.phases.push_back(Phase::compute(OpId{phase + 1}, {}));
  }
  return s;
}

// Phases lower on the pool, or one after another while debug events are on; both give
// the same phases, and the events come in phase order.
TEST(ExchangeLowering, PhasesLowerAlikeOnThePoolAndInOrder) {
  const Schedule s = forwarding_schedule();
  auto pooled = lower(s);
  ASSERT_TRUE(pooled) << pooled.error().display();
  Capture capture(ryn_support::log::Filter{ryn_support::log::Level::Debug, {}});
  auto ordered = lower(s);
  ASSERT_TRUE(ordered) << ordered.error().display();

  ASSERT_EQ(pooled->size(), 40u);
  ASSERT_EQ(ordered->size(), 40u);
  for (std::size_t k = 0; k < 40; ++k) {
    const LoweredExchangePhase& a = (*pooled)[k];
    const LoweredExchangePhase& b = (*ordered)[k];
    EXPECT_EQ(a.phase, 2 * k);
    EXPECT_EQ(b.phase, 2 * k);
    EXPECT_EQ(a.cost, b.cost);
    ASSERT_EQ(a.epochs.size(), 1u);
    ASSERT_EQ(b.epochs.size(), 1u);
    EXPECT_EQ(a.epochs[0].groups, b.epochs[0].groups);
    ASSERT_EQ(a.epochs[0].tile_rows.size(), b.epochs[0].tile_rows.size());
    for (const auto& [tile, words] : a.epochs[0].tile_rows) EXPECT_EQ(*words, *b.epochs[0].tile_rows.at(tile));
    expect_common_horizon(a);
  }
  // Tile 3 forwards tensor 2 out of its landing buffer of the phase before.
  const auto& groups = (*pooled)[3].epochs[0].groups;
  auto forwarded = std::ranges::find(groups, TensorId{2}, &LoweredExchangeGroup::tensor);
  ASSERT_NE(forwarded, groups.end());
  EXPECT_EQ(sent_from(*forwarded), 0x50200u);

  auto composed = capture.with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 40u);
  for (std::size_t k = 0; k < 40; ++k) {
    EXPECT_EQ(composed[k].field("horizon")->to_text(), std::to_string((*pooled)[k].cost.estimated_cycles));
  }
}

TEST(ExchangeLowering, RefusesWithTheFirstFaultyPhasesError) {
  const CompileError twice = CompileError::graph("multiple sends target one tensor region in an epoch");
  const CompileError own_tile = CompileError::graph("invalid exchange transfer");
  auto deliver_twice = [](Phase::Exchange& phase) { phase.transfers.push_back(phase.transfers.front()); };
  auto send_to_own_tile = [](Phase::Exchange& phase) { phase.transfers.front().destination_tile = phase.transfers.front().source_tile; };
  struct Case {
    std::size_t first;
    void (*first_fault)(Phase::Exchange&);
    std::size_t second;
    void (*second_fault)(Phase::Exchange&);
    CompileError error;
  };
  const std::vector<Case> cases = {
      {25, deliver_twice, 31, send_to_own_tile, twice},
      {25, send_to_own_tile, 31, deliver_twice, own_tile},
      {39, deliver_twice, 1, send_to_own_tile, own_tile},
  };
  for (const Case& c : cases) {
    Schedule s = forwarding_schedule();
    c.first_fault(std::get<Phase::Exchange>(s.phases[2 * c.first].value));
    c.second_fault(std::get<Phase::Exchange>(s.phases[2 * c.second].value));
    auto lowered = lower(s);
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), c.error) << lowered.error().display();
  }
}

TEST(ExchangeLowering, RefusesFaultyPhases) {
  ryn_exchange::Topology four = q450();
  four.logical_to_physical.resize(4);
  struct Case {
    const char* name;
    Schedule schedule;
    CompileError error;
    const ryn_exchange::Topology* topology = &q450();
  };
  const std::vector<Case> cases = {
      {"topology too small", exchange_schedule({}, {}, 0, 8),
       CompileError::graph("exchange topology has too few tiles"), &four},
      {"own tile", exchange_schedule({send(1, 2, 1), send(3, 3, 2)}, {}), CompileError::graph("invalid exchange transfer")},
      {"no bytes", exchange_schedule({send(1, 2, 1, 0)}, {}), CompileError::graph("invalid exchange transfer")},
      {"second delivery", exchange_schedule({send(1, 2, 1), send(3, 2, 1, 128)}, {}),
       CompileError::graph("multiple sends target one tensor region in an epoch")},
      {"tile beyond the schedule", exchange_schedule({send(1, 2, 1), send(1, 20, 2)}, {}, 0, 16),
       CompileError(ExchangeError::tile(20))},
      {"source beyond the schedule", exchange_schedule({send(16, 2, 1)}, {}, 0, 16),
       CompileError(ExchangeError::tile(16))},
      {"cycle", exchange_schedule({send(1, 2, 5), send(2, 1, 5)}, {staged(5, 1, 0x50000, 3), staged(5, 2, 0x50000, 3)}, 3),
       CompileError::graph(
           "exchange phase 3 staging dependencies contain a cycle or missing source: tensor 5 on tile 1, tensor 5 on tile 2")},
      {"partial words", exchange_schedule({send(1, 2, 1, 6)}, {home(1, 1, 0xA0000), staged(1, 2, 0x50000, 0)}),
       CompileError::graph("tensor 1 exchange size is not whole words")},
      {"no landing buffer", exchange_schedule({send(1, 2, 1), send(1, 9, 1)}, {home(1, 1, 0xA0000), staged(1, 2, 0x50000, 0)}),
       CompileError::memory("missing staging allocation for tensor 1 on tile 9")},
      {"landing buffer of another phase",
       exchange_schedule({send(1, 2, 1)}, {home(1, 1, 0xA0000), staged(1, 2, 0x50000, 0)}, 1),
       CompileError::memory("missing staging allocation for tensor 1 on tile 2")},
      {"too many words",
       exchange_schedule({send(1, 2, 1, 16596)}, {home(1, 1, 0xA0000, 16596), staged(1, 2, 0x50000, 0, 16596)}),
       CompileError(ExchangeError::count(4149))},
      {"destination outside the window",
       exchange_schedule({send(1, 2, 1)}, {home(1, 1, 0xA0000), staged(1, 2, 0x58000, 0)}),
       CompileError(ExchangeError::address(0x58000))},
  };
  for (const Case& c : cases) {
    auto lowered = lower(c.schedule, *c.topology);
    ASSERT_FALSE(lowered) << c.name;
    EXPECT_EQ(lowered.error(), c.error) << c.name << ": " << lowered.error().display();
  }
}

}  // namespace
}  // namespace ryn_compiler
