// Barrier generations with and without host gating, and the host link serving the
// host-side programs of ryn_exchange between tiles and attached host pages.

#include <algorithm>
#include <functional>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "programs.hpp"
#include "ryn_driver/tile_exception.hpp"
#include "ryn_exchange/host.hpp"
#include "ryn_sim/costs.hpp"

namespace ryn_sim {
namespace {

using namespace testing;
using ryn_driver::reg::gs2;

// The slow tile delays, so it arrives last. The release cycle is the startup plus its delay, plus
// the cost of its sync word.
TEST(Barriers, AGenerationReleasesWhenEveryLoadedTileArrived) {
  auto sim = executing(3);
  Program slow, quick, follower;
  slow << ex::delay(99) << ex::sync_word(1) << complete();
  quick << ex::sync_word(3) << complete();
  // Arriving without waiting still counts toward the generation, so the follower never blocks it.
  follower << ex::sans(1) << complete();  // arrives without waiting
  load(*sim, 0, slow);
  load(*sim, 1, quick);
  load(*sim, 2, follower);
  sim->start_loaded_tiles();
  // Every waiting tile leaves the barrier with the latest arrival's count.
  const std::uint64_t released = Runtime::startup_cycles + 100 + costs::word;
  for (std::uint32_t t : {0u, 1u}) {
    EXPECT_EQ(sim->tile(t).contexts[0].state, std::uint32_t{trapped});
    // Each waiting tile then pays one native call to trap at complete(), so both end on the same
    // cycle.
    EXPECT_EQ(sim->tile(t).core.cycles, released + costs::native_call);
  }
  EXPECT_EQ(sim->statistics().generations, 1u);
}

// Membership is fixed: tiles that completed never arrive again.
TEST(Barriers, ATileArrivingOnceLessOrOnceMoreThanTheOthersNeverPasses) {
  // odd_tile is tile 0's whole program before complete(). others is the core state expected for
  // tiles 1-3, and odd_exception is tile 0's expected exception.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> odd_tile;
    CoreState others;
    ryn_driver::TileException odd_exception;
  };
  const Case cases[] = {
      // The others wait for an arrival that never comes; the host's time-outs report it.
      {"once less", {}, CoreState::Barrier, ryn_driver::TileException::None},
      // The others complete; the surplus arrival waits alone and stops.
      {"once more", {ex::sync_word(1), ex::sync_word(1)}, CoreState::Halted,
       ryn_driver::TileException::BarrierSurplus},
      {"once more without waiting", {ex::sync_word(1), ex::sans(1), ex::sync_word(1)}, CoreState::Halted,
       ryn_driver::TileException::BarrierSurplus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = executing(4);
    for (std::uint32_t t = 1; t < 4; ++t) {
      Program p;
      p << ex::sync_word(1) << complete();
      load(*sim, t, p);
    }
    Program odd;
    // With the empty program, tile 0 completes without arriving, so tiles 1-3 wait at the barrier.
    odd << c.odd_tile << complete();
    load(*sim, 0, odd);
    sim->start_loaded_tiles();
    for (std::uint32_t t = 1; t < 4; ++t) EXPECT_EQ(sim->tile(t).core.state, c.others);
    const Tile& t0 = sim->tile(0);
    EXPECT_EQ(ryn_driver::exception_from_status(t0.contexts[0].status), c.odd_exception);
    if (c.odd_exception != ryn_driver::TileException::None) {
      EXPECT_EQ(t0.contexts[0].state, std::uint32_t{trapped});
      // A trapped tile 0 is left with its program counter on the surplus sync word.
      EXPECT_EQ(ex::format::Sync.matches(t0.memory.read_word(t0.contexts[0].program_counter)), true);
      ASSERT_EQ(sim->violations().size(), 1u);
      EXPECT_EQ(sim->violations()[0],
                "barrier: tile 0 waits at generation 1, which the 3 tiles that completed never reach");
    } else {
      EXPECT_TRUE(sim->violations().empty());
    }
  }
}

TEST(Barriers, AChipThatKeepsReleasingGenerationsStopsWithTheRunawayException) {
  auto sim = executing(2, Options{.generation_limit = 50});
  for (std::uint32_t t = 0; t < 2; ++t) {
    Program loop;
    // Each iteration arrives and then branches back to the start, so the two tiles release a
    // generation on every pass until the limit of 50 stops them.
    loop << ex::sync_word(1) << setzi(1, kProgram) << br(1);
    load(*sim, t, loop);
  }
  sim->start_loaded_tiles();
  EXPECT_EQ(sim->statistics().generations, 50u);
  for (std::uint32_t t = 0; t < 2; ++t) {
    EXPECT_EQ(ryn_driver::exception_from_status(sim->tile(t).contexts[0].status),
              ryn_driver::TileException::Runaway);
  }
  // Each looping tile records one violation; only the first message is checked.
  ASSERT_EQ(sim->violations().size(), 2u);
  EXPECT_EQ(sim->violations()[0],
            "chip: tile 0 still runs after 50 barrier generations released within one call into the device");
}

TEST(Barriers, AHostGatedGenerationTakesOneAcknowledgementAfterTheRendezvous) {
  auto sim = executing(2);
  Program target, follower;
  // With these sync words the generation waits for the host instead of releasing when both tiles
  // arrive.
  target << ex::sync_word(7) << complete();
  follower << ex::sync_word(1) << complete();
  load(*sim, 0, target);
  load(*sim, 1, follower);
  sim->start_loaded_tiles();
  EXPECT_TRUE(sim->waiting_for_host());

  rendezvous(*sim);  // taken at once, releases nothing
  // gs2 reading 0 shows that nothing is left pending after the rendezvous.
  EXPECT_EQ(sim->peek(gs2), 0u);
  EXPECT_TRUE(sim->waiting_for_host());
  EXPECT_EQ(sim->tile(0).core.state, CoreState::Barrier);

  // The one acknowledgement releases the gated generation and is consumed, so gs2 returns to 0 and
  // both tiles reach complete().
  acknowledge(*sim);
  EXPECT_EQ(sim->peek(gs2), 0u);
  EXPECT_FALSE(sim->waiting_for_host());
  for (std::uint32_t t : {0u, 1u}) EXPECT_EQ(sim->tile(t).contexts[0].state, std::uint32_t{trapped});
  EXPECT_EQ(sim->statistics().gated_generations, 1u);
  EXPECT_TRUE(sim->violations().empty());
}

TEST(Barriers, AnAcknowledgementTheTilesCannotReachStaysUnconsumed) {
  auto sim = executing(2);
  Program waits, faults;
  waits << ex::sync_word(15) << complete();
  // Tile 1 never arrives, so the generation cannot release. The acknowledgement stays in gs2 as 1,
  // and tile 0 stays at the barrier.
  faults << 0x00000000;  // stops with an exception and never arrives
  load(*sim, 0, waits);
  load(*sim, 1, faults);
  sim->start_loaded_tiles();
  rendezvous(*sim);
  acknowledge(*sim);
  EXPECT_EQ(sim->peek(gs2), 1u);
  EXPECT_EQ(sim->tile(0).core.state, CoreState::Barrier);
  EXPECT_EQ(sim->statistics().generations, 0u);
}

// One host phase: the xreq tile 0 of column 0 names target 66 (row 1, side 1) with its
// mask; the target runs its program; every other tile follows.
constexpr std::uint32_t kXreq = 0;
// Tile 66 needs 67 tiles. HostPhase builds exactly that many.
constexpr std::uint32_t kTarget = 66;
constexpr std::uint32_t kFollower = 1;
constexpr std::uint32_t kPhaseCode = 0x5C000;
// With the attached page numbered 1, the offset 4096 is page 1's first byte.
constexpr std::uint32_t kHostOffset = 4096;  // page 1, offset 0

struct HostPhase {
  std::shared_ptr<Simulator> sim = executing(67);
  // This is the attached host page that the host-side programs read from and write to, at
  // kHostOffset.
  AttachedPage page{*sim, 1};

  // Places a tile's phase code and its packet words as the host-phase routine would.
  // `after` runs once the phase's last generation has released.
  void tile(std::uint32_t t, const std::vector<std::uint32_t>& code, std::uint32_t packet_buffer,
            const std::vector<std::uint32_t>& packets, const std::vector<std::uint32_t>& after = {}) {
    // The phase code and the packet words are placed in separate memory, and the main program only
    // calls the phase code. `after` runs on return, before complete().
    load(*sim, t, kPhaseCode, code);
    load(*sim, t, packet_buffer, packets);
    Program p;
    p << call(10, kPhaseCode) << after << complete();
    load(*sim, t, p);
  }

  // The xreq tile's packets sit at 0x50000 on tile 0; the target's packets go at 0x50008 on its
  // own tile. Both tiles are loaded through tile(). The target is skipped here, so the caller must
  // already have loaded it.
  void run(std::uint32_t mask_target) {
    auto xreq = ex::assemble_host_xreq_program(static_cast<std::uint16_t>(mask_target), 0x50000).value();
    tile(kXreq, ex::wrap_host_xreq_operation(kXreq, xreq.instructions).value(), 0x50000, xreq.packet_words);
    Program follower;
    follower << ex::sans(1) << ex::sync_word(1) << complete();
    for (std::uint32_t t = 1; t < sim->tile_count(); ++t) {
      if (t != kTarget) load(*sim, t, follower);
    }
    sim->start_loaded_tiles();
    // The order matters. The rendezvous comes first, then one acknowledgement for the phase's
    // entry and one for its exit.
    rendezvous(*sim);
    acknowledge(*sim);  // the phase's entry
    acknowledge(*sim);  // its exit
  }
};

TEST(HostLink, HostToTile) {
  HostPhase h;
  // iota fills the page with 1, 2, 3, … and wraps at 256, so every landed byte can be checked by
  // its position.
  std::iota(h.page.bytes.begin(), h.page.bytes.end(), std::uint8_t{1});
  // 100 bytes: a long packet of 64 and a short one of 36.
  auto program = ex::assemble_host_to_tile_target_program(kTarget, 0x50400, kHostOffset, 100, 0x50008).value();
  h.tile(kTarget, ex::wrap_host_target_operation(kTarget, program.instructions).value(), 0x50008,
         program.packet_words);
  h.run(kTarget);
  EXPECT_EQ(h.sim->tile(kTarget).memory.bytes(0x50400, 100),
            std::vector<std::uint8_t>(h.page.bytes.begin(), h.page.bytes.begin() + 100));
  // 0x50400 + 100 = 0x50464 is the first word past the transfer. It keeps its poison, so nothing
  // is written past the 100 bytes.
  EXPECT_EQ(h.sim->tile(kTarget).memory.read_word(0x50464), TileMemory::poison_word);
  for (std::uint32_t t : {kXreq, kTarget, kFollower}) {
    EXPECT_EQ(h.sim->tile(t).contexts[0].state, std::uint32_t{trapped});
    EXPECT_EQ(h.sim->tile(t).contexts[0].status, 0u);
  }
  EXPECT_EQ(h.sim->statistics().host_packets, 2u);
  // 100 bytes are 25 words, split over the two packets.
  EXPECT_EQ(h.sim->statistics().host_words_to_tiles, 25u);
  // Both acknowledgements were consumed, so none is left pending.
  EXPECT_EQ(h.sim->peek(gs2), 0u);
  EXPECT_TRUE(h.sim->violations().empty()) << h.sim->violations().front();
}

// The target's phase code for 100 bytes into 0x50400, changed by `edit`, and its
// packet words; after the phase it loads the last word that came from the host.
struct TargetPhase {
  // code is the wrapped phase code for the target and packets its packet words. Both are kept
  // apart so that a case can edit them before loading.
  std::vector<std::uint32_t> code;
  std::vector<std::uint32_t> packets;
};

TargetPhase host_to_tile_target() {
  auto program = ex::assemble_host_to_tile_target_program(kTarget, 0x50400, kHostOffset, 100, 0x50008).value();
  return {ex::wrap_host_target_operation(kTarget, program.instructions).value(), program.packet_words};
}

TEST(HostLink, HostWordsLandOnlyAsFarAsTheTargetWaitsForThem) {
  // This word sets the count of 25 host units (100 bytes / 4) that the target's `sync 0` waits
  // for; one case replaces it with 24.
  const std::uint32_t count_word = ex::setzi_m(8, 25);
  struct Case {
    const char* name;
    std::function<void(TargetPhase&)> edit;
    bool in_time;
  };
  const Case cases[] = {
      {"the target waits for every unit", [](TargetPhase&) {}, true},
      {"the target waits for one unit fewer",
       [&](TargetPhase& p) { *std::find(p.code.begin(), p.code.end(), count_word) = ex::setzi_m(8, 24); }, false},
      {"the target does not wait",
       [](TargetPhase& p) { std::erase(p.code, ex::sync_word(0)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostPhase h;
    std::iota(h.page.bytes.begin(), h.page.bytes.end(), std::uint8_t{1});
    TargetPhase phase = host_to_tile_target();
    c.edit(phase);
    // After the phase, the target loads the word at 0x50460 = 0x50400 + 96 into register 5. That
    // is the 25th and last host word.
    h.tile(kTarget, phase.code, 0x50008, phase.packets, {setzi(1, 0x50460), ld32(5, 1, 15, 0)});
    h.run(kTarget);
    const Tile& target = h.sim->tile(kTarget);
    const std::uint32_t last = ryn_support::load_le32(h.page.bytes.data() + 96);
    // Units no `sync 0` waited for land only after the target has run on.
    EXPECT_EQ(target.core.registers[5], c.in_time ? last : TileMemory::poison_word);
    // All 100 bytes land in every case; only the timing relative to the target's load differs.
    EXPECT_EQ(target.memory.bytes(0x50400, 100),
              std::vector<std::uint8_t>(h.page.bytes.begin(), h.page.bytes.begin() + 100));
    EXPECT_EQ(target.contexts[0].status, 0u);
    EXPECT_TRUE(h.sim->violations().empty()) << h.sim->violations().front();
  }
}

// Bits 26-27 of a host-to-tile header are both set on the request's last packet and on
// no other.
TEST(HostLink, TheLastPacketMarkerIsAcceptedOnlyAsTheEncoderWritesIt) {
  constexpr std::uint32_t marker = 3u << 26;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint32_t>&)> edit;
    const char* violation;
  };
  const Case cases[] = {
      {"cleared on the last packet", [](std::vector<std::uint32_t>& p) { p[2] &= ~marker; },
       "host link: tile 66 left its host-to-tile request without its last packet when the host phase ended"},
      {"moved to the first packet", [](std::vector<std::uint32_t>& p) { p[0] |= marker; p[2] &= ~marker; },
       "host link: tile 66 sent a host-to-tile packet 0xc0210222 after its request's last packet"},
      {"set on both packets", [](std::vector<std::uint32_t>& p) { p[0] |= marker; },
       "host link: tile 66 sent a host-to-tile packet 0xcc210222 after its request's last packet"},
      {"half set", [](std::vector<std::uint32_t>& p) { p[2] &= ~(1u << 26); },
       "host link: tile 66 sent a malformed host request 0xc8210222 0x00004109"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostPhase h;
    TargetPhase phase = host_to_tile_target();
    // The four packet words are two headers, at indices 0 and 2, each followed by one further
    // word. Only the second header carries the marker.
    ASSERT_EQ(phase.packets.size(), 4u);
    ASSERT_EQ(phase.packets[0] & marker, 0u);
    ASSERT_EQ(phase.packets[2] & marker, marker);
    c.edit(phase.packets);
    h.tile(kTarget, phase.code, 0x50008, phase.packets);
    h.run(kTarget);
    EXPECT_EQ(ryn_driver::exception_from_status(h.sim->tile(kTarget).contexts[0].status),
              ryn_driver::TileException::HostLinkMisuse);
    ASSERT_FALSE(h.sim->violations().empty());
    EXPECT_EQ(h.sim->violations()[0], c.violation);
  }
}

TEST(HostLink, TileToHost) {
  HostPhase h;
  std::vector<std::uint32_t> data(75);
  std::iota(data.begin(), data.end(), 0xA000u);
  // The 75 words of data make the 300 bytes sent. They start at 0xA000 so that each word is
  // distinct.
  load(*h.sim, kTarget, 0x60000, data);
  // 300 bytes: packets of 256 and 44 bytes, then the closing request.
  auto program =
      ex::assemble_tile_to_host_target_program(kTarget, 0x60000, kHostOffset, 300, 0x50008, 0x50160).value();
  h.tile(kTarget, ex::wrap_host_target_operation(kTarget, program.instructions).value(), 0x50008,
         program.packet_words);
  h.run(kTarget);
  EXPECT_EQ(std::vector<std::uint8_t>(h.page.bytes.begin(), h.page.bytes.begin() + 300), bytes_of(data));
  // The page starts zeroed, so byte 300 staying 0 shows that nothing went past the 300 bytes.
  EXPECT_EQ(h.page.bytes[300], 0u);
  EXPECT_EQ(h.sim->tile(kTarget).contexts[0].status, 0u);
  EXPECT_EQ(h.sim->statistics().host_packets, 3u);
  // 300 bytes / 4 gives 75 words.
  EXPECT_EQ(h.sim->statistics().host_words_to_host, 75u);
  EXPECT_TRUE(h.sim->violations().empty()) << h.sim->violations().front();
}

TEST(HostLink, TargetThatIsItsOwnXreqTile) {
  auto sim = executing(1);
  AttachedPage page(*sim, 1);
  std::iota(page.bytes.begin(), page.bytes.end(), std::uint8_t{7});
  auto program = ex::assemble_host_to_tile_target_program(0, 0x50200, kHostOffset, 64, 0x50008).value();
  // The two leading words take 8 bytes, so the target's packet words start at 0x50000 + 8 =
  // 0x50008, where its program was assembled to find them.
  std::vector<std::uint32_t> packets = {1, 0};
  packets.insert(packets.end(), program.packet_words.begin(), program.packet_words.end());
  // Here one tile runs both the xreq part and the target part, from a single phase code with its
  // buffer at 0x50000.
  load(*sim, 0, kPhaseCode, ex::wrap_combined_host_operation(0, program.instructions, 0x50000).value());
  load(*sim, 0, 0x50000, packets);
  Program p;
  p << call(10, kPhaseCode) << complete();
  load(*sim, 0, p);
  sim->start_loaded_tiles();
  rendezvous(*sim);
  acknowledge(*sim);
  acknowledge(*sim);
  EXPECT_EQ(sim->tile(0).memory.bytes(0x50200, 64), std::vector<std::uint8_t>(page.bytes.begin(), page.bytes.begin() + 64));
  EXPECT_EQ(sim->tile(0).contexts[0].state, std::uint32_t{trapped});
  EXPECT_TRUE(sim->violations().empty()) << sim->violations().front();
}

// Its requests are never served, so its `sync 0` would wait for ever: once nothing else
// can move, it stops with the host-link exception instead.
TEST(HostLink, ATargetTheMaskDoesNotNameIsNotServedAndStops) {
  HostPhase h;
  auto program = ex::assemble_host_to_tile_target_program(kTarget, 0x50400, kHostOffset, 64, 0x50008).value();
  h.tile(kTarget, ex::wrap_host_target_operation(kTarget, program.instructions).value(), 0x50008,
         program.packet_words);
  // The target's 64 bytes mean 16 host units, and the message checked below names them.
  h.run(2);  // the mask names tile 2 of the column
  EXPECT_EQ(h.sim->tile(kTarget).core.state, CoreState::Halted);
  EXPECT_EQ(ryn_driver::exception_from_status(h.sim->tile(kTarget).contexts[0].status),
            ryn_driver::TileException::HostLinkMisuse);
  // The exit acknowledgement stays in gs2 because the target stopped before the phase could end.
  EXPECT_EQ(h.sim->peek(gs2), 1u);  // the exit acknowledgement waits for the target
  EXPECT_EQ(h.sim->statistics().host_packets, 0u);
  ASSERT_FALSE(h.sim->violations().empty());
  EXPECT_THAT(h.sim->violations().back(), ::testing::HasSubstr("waits at sync 0 for 16 host units"));
}

}  // namespace
}  // namespace ryn_sim
