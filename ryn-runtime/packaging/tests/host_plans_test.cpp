// Host phase instructions, host plans, their writer, the host run descriptor and host
// runtime packing.

#include "ryn_runtime/host_plans.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "ryn_exchange/instruction.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_runtime {
namespace {

using ryn_exchange::put_special_from_m8;
using ryn_exchange::setzi_m;
using ryn_exchange::sync_word;
using Words = std::vector<std::uint32_t>;
using static_codegen::HostPhaseCall;

constexpr std::uint32_t kReturn = ryn_exchange::kReturnWord;

// Encodes a send with fixed arguments 1 and 3 and the address in words, so 0x50008 becomes word
// index 0x14002; the result is dereferenced unchecked, so it is only used on encodable addresses.
std::uint32_t send(std::uint32_t address) { return *ryn_exchange::encode_send(1, 3, address / 4); }

// Every test transfer uses 4096 as its fourth field, the same value header passes to
// host_to_tile_packet, so expected headers match the layouts built from these transfers; copy
// stays empty unless a test stages the transfer.
StaticHostTransfer to_tile(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                           std::optional<std::uint32_t> copy = std::nullopt) {
  return {HostDirection::ToTile, tile, address, 4096, bytes, copy};
}

// The two header words a target tile's packet block should hold; dereferenced unchecked, so only
// used on encodable transfers.
Words header(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  auto packet = ryn_exchange::host_to_tile_packet(tile, address, 4096, bytes);
  return {packet->word0, packet->word1};
}

// Logical tile t is physical tile t.
ryn_exchange::Topology identity_topology(std::uint16_t tiles) {
  ryn_exchange::Topology topology;
  topology.logical_to_physical.resize(tiles);
  // Fills logical_to_physical with 0, 1, ..., tiles - 1.
  std::iota(topology.logical_to_physical.begin(), topology.logical_to_physical.end(), std::uint16_t{0});
  return topology;
}

// Wraps the three transfer lists in one layout; weights come first, so with one weight transfer
// the inputs start at phase 1.
HostPhaseCode code_of(std::vector<StaticHostTransfer> weights, std::vector<StaticHostTransfer> inputs,
                      std::vector<StaticHostTransfer> outputs = {}) {
  StaticHostLayout layout;
  layout.weights = std::move(weights);
  layout.inputs = std::move(inputs);
  layout.outputs = std::move(outputs);
  auto code = build_host_phase_code(layout);
  // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT.
  EXPECT_TRUE(code) << code.error().display();
  return std::move(*code);
}

TEST(HostPhaseInstructions, EveryRoleGetsItsExactWords) {
  // A single-packet host-to-tile transfer: tile 2 has xreq tile 0; tile 5 is its own.
  const auto to_2 = to_tile(2, 0x50200, 64);
  const auto to_5 = to_tile(5, 0x50200, 64);
  // Body of a plain target tile; index 2 is its send to 0x50008, which the combined case keeps
  // after the extra xreq send.
  const Words target_body{setzi_m(8, 16), put_special_from_m8(166), send(0x50008), sync_word(0)};
  // Closing sequence shared by every involved tile, ending in the return word.
  const Words close{sync_word(7), setzi_m(8, 1600), put_special_from_m8(160), kReturn};

  struct Case {
    const char* name;
    std::uint16_t tile;
    StaticHostTransfer transfer;
    Words instructions;
    // nullopt where the tile puts nothing in the packet buffer.
    std::optional<Words> packets;
  };
  auto join = [](std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // Target: 3 opening words, 4 body words, 4 closing words; xreq: 4 opening words (ending in the
  // send to 0x50000) and the close; combined: the xreq send to 0x50000 is placed between body
  // words 1 and 2, and its packets are the mask pair followed by the header; uninvolved: only the
  // follower stub.
  const Case cases[] = {
      {"target", 2, to_2,
       join({{setzi_m(8, 1536), put_special_from_m8(160), sync_word(7)}, target_body, close}), header(2, 0x50200, 64)},
      {"xreq", 0, to_2, join({{setzi_m(8, 1536), put_special_from_m8(160), sync_word(15), send(0x50000)}, close}),
       Words{1u << 1, 0}},
      {"combined", 5, to_5,
       join({{setzi_m(8, 1541), put_special_from_m8(160), sync_word(15)},
             {target_body[0], target_body[1], send(0x50000), target_body[2], target_body[3]},
             close}),
       join({{1, 0}, header(5, 0x50200, 64)})},
      {"uninvolved", 3, to_2, Words(kFollowerStub.begin(), kFollowerStub.end()), std::nullopt},
  };
  // Each case is checked twice: directly, with 0x50000 as the packet buffer, and through the table
  // built with the transfer as its only input phase, phase 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = host_phase_instructions(c.tile, c.transfer, 0x50000);
    ASSERT_TRUE(words) << words.error().display();
    EXPECT_EQ(words->instructions, c.instructions);
    EXPECT_EQ(words->packets, c.packets);
    // The shared table gives the same words.
    const HostPhaseCode code = code_of({}, {c.transfer});
    auto shared = code.words(c.tile, 0);
    ASSERT_TRUE(shared);
    EXPECT_EQ(Words(shared->instructions.begin(), shared->instructions.end()), c.instructions);
    // For the table only the presence of packets is compared.
    EXPECT_EQ(shared->packets.has_value(), c.packets.has_value());
  }
  // The xreq send joins the body: 11 words on a plain target tile, 12 on its own xreq tile.
  EXPECT_EQ(cases[0].instructions.size(), 11u);
  // 12 = 3 opening + 5 body (the extra send included) + 4 closing words.
  EXPECT_EQ(cases[2].instructions.size(), 12u);
}

TEST(HostPhaseInstructions, AnUnencodableTransferFailsOnEveryTile) {
  // 0x50204 differs from the encodable 0x50200 of the other tests only in its address.
  const auto misaligned = to_tile(2, 0x50204, 64);
  // Target, xreq and uninvolved tile all fail with the same error, so encodability is checked
  // before the tile's role is considered.
  for (std::uint16_t tile : {2, 0, 3}) {
    auto words = host_phase_instructions(tile, misaligned, 0x50000);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().display(), "host exchange address or length is not encodable");
  }
  // Activity is still decided for an unencodable transfer: its xreq tile 0 is active, tile 3 is
  // not.
  EXPECT_TRUE(host_phase_is_active(0, misaligned));
  EXPECT_FALSE(host_phase_is_active(3, misaligned));
  // 4096 & 0x3D is 0, so this asks whether tile 0 is active for a transfer to tile 4096, and
  // expects it not to be.
  EXPECT_FALSE(host_phase_is_active(4096 & 0x3D, to_tile(4096, 0x50200, 64)));
}

TEST(HostRunDescriptor, PacksCopyCountSelectAndPacketWords) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> copy;
    std::uint32_t bytes;
    HostPacketCopy packets;
    std::optional<std::array<std::uint32_t, 3>> words;  // nullopt: the error below
    const char* error;
  };
  // Word 0 is the copy destination or 0; word 1 packs bytes / 4 in bits 0 to 22 (1024 bytes give
  // 256), bit 23 set only when a copy is given, and the packet word count in bits 24 to 31; word 2
  // is the packet source.
  const Case cases[] = {
      {"staged 1024 bytes to the target buffer", 0x60000, 1024, {0x5A000, 0x50008, 8},
       std::array<std::uint32_t, 3>{0x60000, 256 | 1u << 23 | 8u << 24, 0x5A000}, ""},
      {"no copy on the xreq buffer", std::nullopt, 1024, {0x5A010, 0x50000, 2},
       std::array<std::uint32_t, 3>{0, 2u << 24, 0x5A010}, ""},
      {"largest copy count", 0x60000, 0x7FFFFF * 4, {0x5A000, 0x50008, 255},
       std::array<std::uint32_t, 3>{0x60000, 0x7FFFFF | 1u << 23 | 255u << 24, 0x5A000}, ""},
      {"copy count too wide", 0x60000, 0x800000 * 4, {0x5A000, 0x50008, 2}, std::nullopt,
       "host descriptor copy count exceeds packed field"},
      {"256 packet words", std::nullopt, 64, {0x5A000, 0x50000, 256}, std::nullopt,
       "host descriptor copy count exceeds packed field"},
      {"other packet buffer", std::nullopt, 64, {0x5A000, 0x50010, 2}, std::nullopt,
       "host packet destination is not encodable"},
  };
  // Without a copy the copy count is 0 whatever the byte count; 0x7FFFFF and 255 are the largest
  // values that fit, one more in either field fails with the same message, and a destination of
  // 0x50010, unlike 0x50000 and 0x50008, is rejected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto descriptor = host_run_descriptor(c.copy, c.bytes, c.packets);
    if (c.words) {
      ASSERT_TRUE(descriptor) << descriptor.error().display();
      EXPECT_EQ(*descriptor, *c.words);
    } else {
      ASSERT_FALSE(descriptor);
      EXPECT_EQ(descriptor.error().display(), c.error);
    }
  }
}

// Tile 2 (xreq tile 0) in weight phase 0 and input phases 1, 2 and 4; phase 3 goes to
// tile 7 (xreq tile 5).
HostPhaseCode mixed_code() {
  return code_of({to_tile(2, 0x50200, 64)},
                 {to_tile(2, 0x50300, 64), to_tile(2, 0x50400, 64), to_tile(7, 0x50200, 64), to_tile(2, 0x50500, 64)});
}

TEST(HostPlanStage, SharesCodeAndSplitsRunsAtGroupsAndInactivePhases) {
  const HostPhaseCode code = mixed_code();
  const auto topology = identity_topology(8);
  // Planned from 0x58010, the follower and plan start land at 0x58040.
  auto plans = plan_tile_host_phases(2, 0x58010, topology, code);
  ASSERT_TRUE(plans) << plans.error().display();

  // Follower at 0x58040, one 11-word code block, four distinct packet blocks, and run
  // tables for [0], [1, 2] and [4].
  TileHostPlans expected;
  expected.start = 0x58040;
  expected.follower = 0x58040;
  expected.phase_count = 5;
  // The follower is 12 bytes (3 words) and the shared code block 44 bytes (11 words), placed at
  // 0x58050.
  expected.executable_objects = {{0x58040, 0x5804C}, {0x58050, 0x5807C}};
  // Four 8-byte packet blocks (2 words each), then run tables of 12, 24 and 12 bytes: 3 words per
  // phase for runs of one, two and one phase.
  expected.data_objects = {{0x5807C, 0x58084}, {0x58084, 0x5808C}, {0x5808C, 0x58094}, {0x58094, 0x5809C},
                           {0x5809C, 0x580A8}, {0x580A8, 0x580C0}, {0x580C0, 0x580CC}};
  // All active phases share one code block; only the first phase of a run has a run table, so
  // phase 2 has none; phase 0 is a weight phase, so phase 1 starts a new run.
  expected.active = {{0, 0x58050, {0x5807C, 0x50008, 2}, 0x5809C},
                     {1, 0x58050, {0x58084, 0x50008, 2}, 0x580A8},
                     {2, 0x58050, {0x5808C, 0x50008, 2}, std::nullopt},
                     {4, 0x58050, {0x58094, 0x50008, 2}, 0x580C0}};
  expected.end = 0x580CC;
  EXPECT_EQ(*plans, expected);
  // Phase 3 is inactive on tile 2, so its address falls back to the follower and it has no packet
  // copy.
  EXPECT_EQ(plans->address(3), 0x58040u);
  EXPECT_FALSE(plans->packet_copy(3));

  // Input phases start at phase 1; on tile 2 the single inactive phase 3 is one follower call.
  const std::vector<HostPhaseCall> inputs = host_phase_calls(*plans, 1, code.inputs());
  const std::vector<HostPhaseCall> expected_inputs = {
      {0x58050, true, 0x580A8},
      {0x58050, true, std::nullopt},
      {0x58040, false, std::nullopt},
      {0x58050, true, 0x580C0}};
  EXPECT_EQ(inputs, expected_inputs);

  // Tile 7 takes part only in phase 3: the inactive phases before and after it are one
  // follower call each, and the weight phase is one more.
  auto other = plan_tile_host_phases(7, 0x58010, topology, code);
  ASSERT_TRUE(other) << other.error().display();
  const std::vector<HostPhaseCall> other_inputs = host_phase_calls(*other, 1, code.inputs());
  ASSERT_EQ(other_inputs.size(), 3u);
  // Input phases 1 and 2 are merged into one follower call with phases = 2.
  EXPECT_EQ(other_inputs[0], (HostPhaseCall{other->follower, false, std::nullopt, 2}));
  EXPECT_TRUE(other_inputs[1].active);
  EXPECT_EQ(other_inputs[1].phases, 1u);
  EXPECT_EQ(other_inputs[2], (HostPhaseCall{other->follower, false, std::nullopt, 1}));
  // The one weight phase is a follower call too, since tile 7 is not involved in phase 0.
  EXPECT_EQ(host_phase_calls(*other, 0, code.weights()),
            (std::vector<HostPhaseCall>{{other->follower, false, std::nullopt, 1}}));

  // The xreq tile sends one mask for both targets: one code block, one packet block,
  // copies to 0x50000.
  auto xreq = plan_tile_host_phases(0, 0x58010, topology, code);
  ASSERT_TRUE(xreq);
  EXPECT_EQ(xreq->executable_objects.size(), 2u);
  ASSERT_EQ(xreq->active.size(), 4u);
  for (const ActiveHostPhase& phase : xreq->active) {
    EXPECT_EQ(phase.packet_copy, (HostPacketCopy{xreq->active[0].packet_copy.source, 0x50000, 2}));
  }
  // One shared packet block plus run tables for [0], [1, 2] and [4].
  EXPECT_EQ(xreq->data_objects.size(), 1u + 3u);
}

TEST(HostPlanStage, AnUninvolvedTileHasOnlyItsFollower) {
  const HostPhaseCode code = mixed_code();
  const auto topology = identity_topology(8);
  // Starts at 0x58040, where the follower lands directly.
  auto plans = plan_tile_host_phases(3, 0x58040, topology, code);
  ASSERT_TRUE(plans);
  EXPECT_EQ(plans->follower, 0x58040u);
  EXPECT_EQ(plans->executable_objects, (std::vector<TileRange>{{0x58040, 0x5804C}}));
  EXPECT_TRUE(plans->data_objects.empty());
  EXPECT_TRUE(plans->active.empty());
  EXPECT_EQ(plans->end, 0x5804Cu);
  for (std::size_t phase = 0; phase < 5; ++phase) EXPECT_EQ(plans->address(phase), 0x58040u);

  // The writer writes the 12 follower bytes and nothing else.
  std::vector<TileBytes> regions{{0x58000, std::vector<std::uint8_t>(0x100, 0xEE)}};
  ASSERT_TRUE(write_static_host_plans(3, {code, *plans}, regions));
  std::vector<std::uint8_t> expected(0x100, 0xEE);
  // The follower sits at 0x58040, offset 0x40 into the region at 0x58000; every other byte keeps
  // 0xEE.
  for (std::size_t k = 0; k < 3; ++k) ryn_support::store_le32(expected.data() + 0x40 + 4 * k, kFollowerStub[k]);
  EXPECT_EQ(regions[0].bytes, expected);

  // Without host transfers the plan end stays where it was and nothing is written.
  const HostPhaseCode none = code_of({}, {});
  auto empty = plan_tile_host_phases(3, 0x58010, topology, none);
  ASSERT_TRUE(empty);
  // The follower is still laid out at 0x58040, but the plan end returns the given 0x58010.
  EXPECT_EQ(empty->start, 0x58040u);
  EXPECT_EQ(empty->executable_objects, (std::vector<TileRange>{{0x58040, 0x5804C}}));
  EXPECT_EQ(empty->end, 0x58010u);
  std::vector<TileBytes> untouched{{0x58000, std::vector<std::uint8_t>(0x100, 0xEE)}};
  // With no host transfers the follower is not written either.
  ASSERT_TRUE(write_static_host_plans(3, {none, *empty}, untouched));
  EXPECT_EQ(untouched[0].bytes, std::vector<std::uint8_t>(0x100, 0xEE));
}

std::uint32_t word_at(const TileBytes& region, std::uint32_t address) {
  // Assumes address lies in the region; the offset is taken from the region's base.
  return ryn_support::load_le32(region.bytes.data() + (address - region.address));
}

TEST(HostPlanWriter, CopiesOnlyOnTheStagedTransfersOwnTile) {
  // Two staged 1024-byte transfers to tile 2 (identical code, one run) and a third of
  // another size; tile 0 is their xreq tile.
  const HostPhaseCode code = code_of({}, {to_tile(2, 0x50200, 1024, 0x60000), to_tile(2, 0x50200, 1024, 0x60400),
                                          to_tile(2, 0x50200, 64, 0x60800)});
  const auto topology = identity_topology(8);
  for (std::uint16_t tile : {2, 0}) {
    SCOPED_TRACE(tile);
    auto plans = plan_tile_host_phases(tile, 0x58000, topology, code);
    ASSERT_TRUE(plans);
    // The region spans exactly [start, end) and is zeroed, so every word the writer puts must land
    // inside it.
    std::vector<TileBytes> regions{{plans->start, std::vector<std::uint8_t>(plans->end - plans->start)}};
    ASSERT_TRUE(write_static_host_plans(tile, {code, *plans}, regions)) << tile;

    // Every phase's code and packets are where the plans say.
    for (std::uint32_t phase = 0; phase < 3; ++phase) {
      // No weights, so the transfer indices equal the input phases 0 to 2.
      auto words = host_phase_instructions(tile, code.transfers[phase], 0x50000);
      ASSERT_TRUE(words);
      for (std::size_t k = 0; k < words->instructions.size(); ++k) {
        EXPECT_EQ(word_at(regions[0], plans->address(phase) + 4 * k), words->instructions[k]);
      }
      const auto copy = plans->packet_copy(phase);
      ASSERT_TRUE(copy);
      for (std::size_t k = 0; k < words->packets->size(); ++k) {
        EXPECT_EQ(word_at(regions[0], copy->source + 4 * k), (*words->packets)[k]);
      }
    }
    // Phases 0 and 1 have identical code and form one run; its table starts at phase 0, so phase 1
    // has none.
    const std::uint32_t table = *plans->run_table(0);
    EXPECT_FALSE(plans->run_table(1));
    const bool own = tile == 2;
    // On the xreq tile 0 the copy fields stay zero; only the target tile 2 copies to 0x60000, 1024
    // / 4 = 256 words, select bit set.
    EXPECT_EQ(word_at(regions[0], table), own ? 0x60000u : 0u);
    EXPECT_EQ(word_at(regions[0], table + 4) & 0x7FFFFF, own ? 256u : 0u);
    EXPECT_EQ(word_at(regions[0], table + 4) >> 23 & 1, own ? 1u : 0u);
    // Phase 1's three descriptor words start at table + 12: copy destination at +12, packet source
    // at +20.
    EXPECT_EQ(word_at(regions[0], table + 12), own ? 0x60400u : 0u);
    EXPECT_EQ(word_at(regions[0], table + 20), plans->packet_copy(1)->source);
    if (own) {
      // On tile 2 phase 2 moves 64 bytes, so its code differs and it starts a new run with its own
      // table.
      EXPECT_NE(plans->run_table(2), std::nullopt);
    } else {
      // The xreq code of all three phases is one block: one run of three.
      EXPECT_FALSE(plans->run_table(2));
      // table + 24 is phase 2's first word in the same run, 0 because tile 0 copies nothing.
      EXPECT_EQ(word_at(regions[0], table + 24), 0u);
    }
  }
}

TEST(HostPlanWriter, RefusesPlansThatNoLongerMatchTheCode) {
  const HostPhaseCode code = mixed_code();
  const auto topology = identity_topology(8);
  // Laid out for tile 2 at 0x58000, so its objects fit the 0x200-byte region below.
  const TileHostPlans plans = *plan_tile_host_phases(2, 0x58000, topology, code);
  struct Case {
    const char* name;
    void (*damage)(TileHostPlans&);
    const char* error;
  };
  // Erasing entry 1 removes phase 1's copy while its code stays; 0x70000 lies outside [0x58000,
  // 0x58200); 0x50010 is not an encodable packet destination.
  const Case cases[] = {
      {"packet copy lost", [](TileHostPlans& p) { p.active.erase(p.active.begin() + 1); },
       "active host phase has no packet copy"},
      {"packet copy resized", [](TileHostPlans& p) { p.active[0].packet_copy.words = 3; },
       "host packet copy size changed after layout"},
      {"code outside the regions", [](TileHostPlans& p) { p.active[0].address = 0x70000; },
       "static data object is outside its packed regions"},
      {"bad packet buffer", [](TileHostPlans& p) { p.active[3].packet_copy.destination = 0x50010; },
       "host packet destination is not encodable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy of the undamaged plans.
    TileHostPlans damaged = plans;
    c.damage(damaged);
    std::vector<TileBytes> regions{{0x58000, std::vector<std::uint8_t>(0x200)}};
    auto written = write_static_host_plans(2, {code, damaged}, regions);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), c.error);
  }
}


TEST(HostRuntimePacking, AFailedPackingLeavesThePlansAsTheyWere) {
  // A tile without host transfers: only its follower stub, at the plan end 0x58000. The
  // program and support reservations fill [0x58000, 0x60000); the program has no free
  // tail.
  const HostPhaseCode none = code_of({}, {});
  const TileHostPlans laid_out = *plan_tile_host_phases(3, 0x58000, identity_topology(8), none);
  const TileRange program{0x58000, 0x5C000};
  const TileRange support{0x5C000, 0x60000};
  auto pack = [&](TileHostPlans& plans, const std::vector<TileRange>& allocations) {
    // Packs for tile 3 with plan end 0x58000 and the program and support ranges above.
    return pack_tile_host_runtime(plans, allocations, 3, 0x58000, program, support, 0x4000);
  };

  // One element is left, and the follower takes it: the worker-sync block finds no room.
  TileHostPlans plans = laid_out;
  // Allocations cover [0x4C018, 0x50000) and [0x64000, 0xE8000), leaving no gap the 1760-byte
  // object fits.
  auto failed = pack(plans, {{0x4C018, 0x50000}, {0x64000, 0xE8000}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "no tile-memory gap can hold a 1760-byte static data object on tile 3: 0 free bytes, 0-byte largest gap");
  // The failed call leaves the plans equal to the laid-out ones.
  EXPECT_EQ(plans, laid_out);

  // With room made, packing the plans again gives what packing them once gives.
  const std::vector<TileRange> roomy{{0x4C018, 0x50000}, {0x68000, 0xE8000}};
  TileHostPlans fresh = laid_out;
  auto once = pack(fresh, roomy);
  // plans went through the failed call first; its matching fresh shows the failure left nothing
  // behind.
  auto again = pack(plans, roomy);
  ASSERT_TRUE(once && again);
  EXPECT_EQ(plans, fresh);
  EXPECT_EQ(plans.ordinary_data_objects.size(), 1u);
  EXPECT_EQ(again->ranges, once->ranges);
  EXPECT_EQ(again->worker_sync, 0x64000u);
  // The follower moves from 0x58000 to 0x60000, the end of the support range.
  EXPECT_EQ(plans.follower, 0x60000u);
}

}  // namespace
}  // namespace ryn_runtime
