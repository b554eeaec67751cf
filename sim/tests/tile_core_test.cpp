// The tile core: every word kind on a one-tile device, the cycle counter, and tile
// exceptions as the driver's tile debug reads them.

#include <functional>

#include <gtest/gtest.h>

#include "programs.hpp"
#include "ryn_driver/tile_exception.hpp"
#include "ryn_sim/costs.hpp"

namespace ryn_sim {
namespace {

using namespace testing;
using ryn_driver::TileException;

struct WordCase {
  const char* name;
  std::function<void(Program&)> build;
  std::function<void(const Tile&)> check;
};

TEST(TileCore, EveryWordKind) {
  const WordCase cases[] = {
      {"setzi zero-extends its 20 bits", [](Program& p) { p << setzi(3, 0xFFFFF); },
       [](const Tile& t) { EXPECT_EQ(t.core.registers[3], 0xFFFFFu); }},
      {"add sign-extends and wraps",
       [](Program& p) { p << setzi(1, 5) << add(2, 1, -7) << setzi(4, 0) << add(4, 4, 32767); },
       [](const Tile& t) {
         EXPECT_EQ(t.core.registers[2], 0xFFFFFFFEu);
         EXPECT_EQ(t.core.registers[4], 32767u);
       }},
      {"st32 and ld32 address base + delta + 4·offset",
       [](Program& p) { p << setzi(1, 0x60000) << setzi(2, 8) << setzi(3, 0xABCDE) << st32(3, 1, 2, 3) << ld32(4, 1, 2, 3); },
       [](const Tile& t) {
         EXPECT_EQ(t.memory.read_word(0x60014), 0xABCDEu);
         EXPECT_EQ(t.core.registers[4], 0xABCDEu);
       }},
      {"br jumps to the register",
       [](Program& p) {
         const std::uint32_t target = p.here() + 12;
         p << setzi(5, target) << br(5) << setzi(6, 1);
       },
       [](const Tile& t) { EXPECT_EQ(t.core.registers[6], 0u); }},
      {"brz jumps only on zero",
       [](Program& p) {
         p << setzi(1, 1) << brz(1, p.here() + 8) << setzi(6, 1);  // not taken
         p << setzi(1, 0) << brz(1, p.here() + 8) << setzi(7, 1);  // taken
       },
       [](const Tile& t) {
         EXPECT_EQ(t.core.registers[6], 1u);
         EXPECT_EQ(t.core.registers[7], 0u);
       }},
      {"call leaves the next word's address",
       [](Program& p) {
         const std::uint32_t at = p.here();
         p << call(9, at + 8) << setzi(6, 1);
       },
       [](const Tile& t) {
         EXPECT_EQ(t.core.registers[9], kEntry + 4);
         EXPECT_EQ(t.core.registers[6], 0u);
       }},
      {"put keeps the four specials",
       [](Program& p) {
         p << setzi(8, 1600) << put(160, 8) << setzi(8, 7) << put(166, 8) << setzi(8, 3) << put(0xA4, 8)
           << setzi(8, 4) << put(0xA7, 8);
       },
       [](const Tile& t) {
         EXPECT_EQ(t.core.host_mux, 1600u);
         EXPECT_EQ(t.core.host_units, 7u);
         EXPECT_EQ(t.core.special_a4, 3u);
         EXPECT_EQ(t.core.special_a7, 4u);
       }},
      {"sans arrives without waiting only with bit 0; a lone tile's sync passes",
       [](Program& p) { p << ex::sans(0) << ex::sans(1) << ex::sync_word(3) << ex::sync_word(1); },
       [](const Tile& t) { EXPECT_EQ(t.core.next_generation, 3u); }},
      {"sync 0 passes once the units of special 166 have moved",
       [](Program& p) { p << setzi(8, 0) << put(166, 8) << ex::sync_word(0); },
       [](const Tile& t) { EXPECT_EQ(t.contexts[0].status, 0u); }},
      {"timed words advance the exchange cycle by their schedule advance",
       [](Program& p) {
         p << ex::delay(9) << ex::delay_pic(2, 0, 0) << ex::delay_xpic(4, 0, 1600) << send(3, 1, 0x60000)
           << ex::send_off(1, 1, 0);
       },
       [](const Tile& t) { EXPECT_EQ(t.core.exchange_cycle, 10u + 3 + 5 + 3 + 2); }},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    c.build(p);
    p << complete();
    auto sim = run_alone(p);
    const Tile& t = sim->tile(0);
    ASSERT_EQ(t.contexts[0].state, std::uint32_t{trapped});
    ASSERT_EQ(t.contexts[0].status, 0u) << "pc 0x" << std::hex << t.contexts[0].program_counter;
    c.check(t);
  }
}

TEST(TileCore, CycleCounterChargesTheCostTableAcrossA32BitWrap) {
  // setzi (1 word), delay 9 (10 cycles), a 4-word send (4), then the sample stores the
  // low 32 bits of the counter at 0x60000 and the completion routine charges its call.
  Program p;
  p << setzi(2, 0x60000) << ex::delay(9) << send(4, 1, 0x60000) << native(NativeTrap::SampleCycle) << 0x61000;
  p << complete();
  const std::uint64_t start = 0xFFFFFFF0;
  auto sim = run_alone(p, Options{.cycle_start = start});
  const std::uint64_t at_sample = start + 1 + 10 + 4 + costs::native_call;
  EXPECT_EQ(sim->tile(0).memory.read_word(0x60000), static_cast<std::uint32_t>(at_sample));
  EXPECT_EQ(sim->tile(0).memory.read_word(0x61000 + 4 * 6), 0x60004u);  // the next sample address
  EXPECT_EQ(sim->tile(0).core.cycles, at_sample + costs::native_call);
  EXPECT_EQ(sim->tile(0).core.words, 5u);
}

struct FaultCase {
  const char* name;
  std::vector<std::uint32_t> words;
  TileException code;
  std::uint32_t pc;
};

TEST(TileCore, ExceptionsReadThroughTileDebug) {
  const FaultCase cases[] = {
      {"unknown word", {setzi(1, 1), 0x00000000}, TileException::InvalidInstruction, kEntry + 4},
      {"unknown native routine", {setzi(1, 1), 0xF0000055}, TileException::InvalidInstruction, kEntry + 4},
      {"misaligned jump", {setzi(1, 0x4C002), br(1)}, TileException::InvalidProgramCounter, kEntry + 4},
      {"jump below tile memory", {brz(15, 0x40000)}, TileException::InvalidProgramCounter, kEntry},
      {"call past tile memory", {setzi(1, 1), call(9, 0xE8000)}, TileException::InvalidProgramCounter, kEntry + 4},
      {"load below tile memory", {setzi(1, 0x4BFFC), ld32(2, 1, 15, 0)}, TileException::InvalidMemoryAddress,
       kEntry + 4},
      {"misaligned store", {setzi(1, 0x60002), st32(2, 1, 15, 0)}, TileException::InvalidMemoryAddress, kEntry + 4},
      {"store past tile memory", {setzi(1, 0xE7FFC), st32(2, 1, 1, 0)}, TileException::InvalidMemoryAddress,
       kEntry + 4},
      {"send from past tile memory", {send(2, 1, 0xE7FFC)}, TileException::InvalidMemoryAddress, kEntry},
      {"even sync selector", {ex::sync_word(2)}, TileException::InvalidOperand, kEntry},
      {"unknown special", {put(0xA5, 1)}, TileException::InvalidOperand, kEntry},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p << c.words;
    auto sim = run_alone(p);
    auto device = open_device(sim);
    EXPECT_EQ(device.tile_context_state(0, 0).value(), 3u);
    const std::uint32_t status = device.read_tile_context_status(0, 0).value();
    EXPECT_EQ(ryn_driver::exception_from_status(status), c.code);
    EXPECT_EQ(device.read_tile_program_counter(0, 0).value(), c.pc);
  }
}

TEST(TileCore, CompletionStopsInStateThreeWithoutException) {
  Program p;
  p << setzi(1, 1) << complete();
  auto sim = run_alone(p);
  auto device = open_device(sim);
  EXPECT_EQ(device.tile_context_state(0, 0).value(), 3u);
  EXPECT_EQ(device.read_tile_context_status(0, 0).value(), 0u);
  EXPECT_EQ(device.read_tile_program_counter(0, 0).value(), kEntry + 4);
}

TEST(TileCore, RunawayTileIsNoLongerStepped) {
  Program loop;
  loop << setzi(1, kEntry + 4) << br(1);
  auto sim = run_alone(loop, Options{.word_limit = 1000});
  EXPECT_EQ(sim->tile(0).core.state, CoreState::Runaway);
  EXPECT_EQ(sim->tile(0).contexts[0].state, std::uint32_t{running});
  ASSERT_EQ(sim->violations().size(), 1u);
  EXPECT_EQ(sim->violations()[0], "tile 0 ran 1000 words without reaching a barrier at pc 0x4c014");
}

}  // namespace
}  // namespace ryn_sim
