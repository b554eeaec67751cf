// Barrier generations with and without host gating, and the host link serving the
// host-side programs of ryn_exchange between tiles and attached host pages.

#include <numeric>

#include <gtest/gtest.h>

#include "programs.hpp"
#include "ryn_exchange/host.hpp"
#include "ryn_sim/costs.hpp"

namespace ryn_sim {
namespace {

using namespace testing;
using ryn_driver::reg::gs2;

TEST(Barriers, AGenerationReleasesWhenEveryRunningSupervisorArrived) {
  auto sim = executing(3);
  Program slow, quick, done;
  slow << ex::delay(99) << ex::sync_word(1) << complete();
  quick << ex::sync_word(3) << complete();
  done << complete();  // completed supervisors take no part
  load(*sim, 0, slow);
  load(*sim, 1, quick);
  load(*sim, 2, done);
  sim->start_loaded_tiles();
  // Every waiting tile leaves the barrier with the latest arrival's count.
  const std::uint64_t released = 100 + costs::word;
  for (std::uint32_t t : {0u, 1u}) {
    EXPECT_EQ(sim->tile(t).contexts[0].state, std::uint32_t{trapped});
    EXPECT_EQ(sim->tile(t).core.cycles, released + costs::native_call);
  }
  EXPECT_EQ(sim->statistics().generations, 1u);
}

TEST(Barriers, AHostGatedGenerationTakesOneAcknowledgementAfterTheRendezvous) {
  auto sim = executing(2);
  Program target, follower;
  target << ex::sync_word(7) << complete();
  follower << ex::sans(1) << ex::sync_word(1) << complete();  // the follower stub's arrivals
  load(*sim, 0, target);
  load(*sim, 1, follower);
  sim->start_loaded_tiles();
  EXPECT_TRUE(sim->waiting_for_host());

  rendezvous(*sim);  // taken at once, releases nothing
  EXPECT_EQ(sim->peek(gs2), 0u);
  EXPECT_TRUE(sim->waiting_for_host());
  EXPECT_EQ(sim->tile(0).core.state, CoreState::Barrier);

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
// mask; the target runs its program; tile 1 follows; every other tile has finished.
constexpr std::uint32_t kXreq = 0;
constexpr std::uint32_t kTarget = 66;
constexpr std::uint32_t kFollower = 1;
constexpr std::uint32_t kPhaseCode = 0x5C000;
constexpr std::uint32_t kHostOffset = 4096;  // page 1, offset 0

struct HostPhase {
  std::shared_ptr<Simulator> sim = executing(67);
  AttachedPage page{*sim, 1};

  // Places a tile's phase code and its packet words as the host-phase routine would.
  void tile(std::uint32_t t, const std::vector<std::uint32_t>& code, std::uint32_t packet_buffer,
            const std::vector<std::uint32_t>& packets) {
    load(*sim, t, kPhaseCode, code);
    load(*sim, t, packet_buffer, packets);
    Program p;
    p << call(10, kPhaseCode) << complete();
    load(*sim, t, p);
  }

  void run(std::uint32_t mask_target) {
    auto xreq = ex::assemble_host_xreq_program(static_cast<std::uint16_t>(mask_target), 0x50000).value();
    tile(kXreq, ex::wrap_host_xreq_operation(kXreq, xreq.instructions).value(), 0x50000, xreq.packet_words);
    Program follower;
    follower << ex::sans(1) << ex::sync_word(1) << complete();
    load(*sim, kFollower, follower);
    for (std::uint32_t t = 2; t < sim->tile_count(); ++t) {
      if (t != kTarget) load(*sim, t, Program{.words = complete()});
    }
    sim->start_loaded_tiles();
    rendezvous(*sim);
    acknowledge(*sim);  // the phase's entry
    acknowledge(*sim);  // its exit
  }
};

TEST(HostLink, HostToTile) {
  HostPhase h;
  std::iota(h.page.bytes.begin(), h.page.bytes.end(), std::uint8_t{1});
  // 100 bytes: a long packet of 64 and a short one of 36.
  auto program = ex::assemble_host_to_tile_target_program(kTarget, 0x50400, kHostOffset, 100, 0x50008).value();
  h.tile(kTarget, ex::wrap_host_target_operation(kTarget, program.instructions).value(), 0x50008,
         program.packet_words);
  h.run(kTarget);
  EXPECT_EQ(h.sim->tile(kTarget).memory.bytes(0x50400, 100),
            std::vector<std::uint8_t>(h.page.bytes.begin(), h.page.bytes.begin() + 100));
  EXPECT_EQ(h.sim->tile(kTarget).memory.read_word(0x50464), 0u);
  for (std::uint32_t t : {kXreq, kTarget, kFollower}) {
    EXPECT_EQ(h.sim->tile(t).contexts[0].state, std::uint32_t{trapped});
    EXPECT_EQ(h.sim->tile(t).contexts[0].status, 0u);
  }
  EXPECT_EQ(h.sim->statistics().host_packets, 2u);
  EXPECT_EQ(h.sim->statistics().host_words_to_tiles, 25u);
  EXPECT_EQ(h.sim->peek(gs2), 0u);
  EXPECT_TRUE(h.sim->violations().empty()) << h.sim->violations().front();
}

TEST(HostLink, TileToHost) {
  HostPhase h;
  std::vector<std::uint32_t> data(75);
  std::iota(data.begin(), data.end(), 0xA000u);
  load(*h.sim, kTarget, 0x60000, data);
  // 300 bytes: packets of 256 and 44 bytes, then the closing request.
  auto program =
      ex::assemble_tile_to_host_target_program(kTarget, 0x60000, kHostOffset, 300, 0x50008, 0x50160).value();
  h.tile(kTarget, ex::wrap_host_target_operation(kTarget, program.instructions).value(), 0x50008,
         program.packet_words);
  h.run(kTarget);
  EXPECT_EQ(std::vector<std::uint8_t>(h.page.bytes.begin(), h.page.bytes.begin() + 300), bytes_of(data));
  EXPECT_EQ(h.page.bytes[300], 0u);
  EXPECT_EQ(h.sim->tile(kTarget).contexts[0].status, 0u);
  EXPECT_EQ(h.sim->statistics().host_packets, 3u);
  EXPECT_EQ(h.sim->statistics().host_words_to_host, 75u);
  EXPECT_TRUE(h.sim->violations().empty()) << h.sim->violations().front();
}

TEST(HostLink, TargetThatIsItsOwnXreqTile) {
  auto sim = executing(1);
  AttachedPage page(*sim, 1);
  std::iota(page.bytes.begin(), page.bytes.end(), std::uint8_t{7});
  auto program = ex::assemble_host_to_tile_target_program(0, 0x50200, kHostOffset, 64, 0x50008).value();
  std::vector<std::uint32_t> packets = {1, 0};
  packets.insert(packets.end(), program.packet_words.begin(), program.packet_words.end());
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

TEST(HostLink, ATargetTheMaskDoesNotNameIsNotServed) {
  HostPhase h;
  auto program = ex::assemble_host_to_tile_target_program(kTarget, 0x50400, kHostOffset, 64, 0x50008).value();
  h.tile(kTarget, ex::wrap_host_target_operation(kTarget, program.instructions).value(), 0x50008,
         program.packet_words);
  h.run(2);  // the mask names tile 2 of the column
  EXPECT_EQ(h.sim->tile(kTarget).core.state, CoreState::HostUnits);
  EXPECT_EQ(h.sim->peek(gs2), 1u);  // the exit acknowledgement waits for the target
  EXPECT_EQ(h.sim->statistics().host_packets, 0u);
}

}  // namespace
}  // namespace ryn_sim
