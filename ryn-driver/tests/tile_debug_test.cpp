// Tile debug access: run states, stop and resume, debug instructions and tile exceptions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ryn_driver/tile_exception.hpp"
#include "sim_device.hpp"

namespace ryn_driver {
namespace {

using ::testing::ElementsAre;
using testing::open_sim;

// Writes to the debug registers of one tile, as "r<register>=<value>".
std::vector<std::string> debug_writes(const ryn_sim::Simulator& sim, std::uint32_t tile) {
  // Collects only this tile's writes from the simulator trace, in the order they happened, so the
  // expectations below check both which registers are written and in what sequence.
  std::vector<std::string> out;
  for (const auto& e : sim.trace()) {
    // A write belongs to this tile when its address is in the half-open span from this tile's
    // register 0 up to the next tile's register 0, so the neighbour's first register is left out.
    if (e.kind == ryn_sim::TraceKind::Write && e.a >= tdr::offset(tile, 0) && e.a < tdr::offset(tile + 1, 0)) {
      // The register number is the byte distance from the tile's base divided by four, and values
      // print in hex with a 0x prefix, matching strings such as "r3=0x41000001".
      out.push_back(fmt::format("r{}={:#x}", (e.a - tdr::offset(tile, 0)) / 4, e.b));
    }
  }
  return out;
}

// Register 8 of tile 0 at 0x30020 and register 0 of tile 1 at 0x30040 give a base of 0x30000 and
// 0x40 bytes per tile, so tile 5120 would start at 0x30000 + 5120 * 0x40 = 0x80000.
TEST(TileDebug, RegisterOffsetsAndRunStates) {
  auto [sim, device] = open_sim(64);
  ASSERT_TRUE(device.read_tile_debug(0, 8));
  ASSERT_TRUE(device.read_tile_debug(1, 0));
  EXPECT_EQ(sim->trace()[0].a, 0x30020u);
  EXPECT_EQ(sim->trace()[1].a, 0x30040u);

  sim->tile(3).contexts[1].state = ryn_sim::trapped;
  // 0xC is state 3 placed in bits 2 and 3, the two bits of context 1, and the loop below reads 3
  // back for that context only.
  EXPECT_EQ(device.read_tile_debug(3, 0).value(), 0xCu);
  for (std::uint32_t c = 0; c <= 15; ++c) EXPECT_EQ(device.tile_context_state(3, c).value(), c == 1 ? 3u : 0u);
  // State queries accept contexts 0 to 15, so 16 is the first refused.
  EXPECT_EQ(device.tile_context_state(3, 16).error().display(), "invalid device data: tile context out of range");
  // Tiles whose registers lie beyond the window are refused by the window's own check.
  EXPECT_EQ(device.read_tile_debug(5120, 0).error().display(), "invalid device data: configuration offset 0x80000");
}

TEST(TileDebug, ReadsThroughDebugInstructions) {
  auto [sim, device] = open_sim(64);
  sim->assume_loaded();
  ryn_sim::Tile& tile = sim->tile(5);
  tile.contexts[0].status = 0xA0;
  tile.contexts[0].program_counter = 0x4C3A0;
  // The fields are in the order state, status, program counter, as the worker-status and
  // program-counter reads of context 2 below confirm.
  tile.contexts[2] = {ryn_sim::stopped, 0x81, 0x4D000};
  tile.memory.write_word(0xA0000, 0x3F800000);
  tile.memory.write_word(0xE7FFC, 0x12345678);

  // Register 1 holds one bit per context, bit 0 for context 0 here. Each instruction is issued
  // after writes to r9 and r4, and r6=0x1 resumes the context once r1 is cleared.
  EXPECT_EQ(device.read_tile_context_status(5, 0).value(), 0xA0u);
  // The running supervisor was stopped for the read and then resumed.
  EXPECT_THAT(debug_writes(*sim, 5), ElementsAre("r1=0x1", "r9=0x6", "r4=0x0", "r3=0x41000001", "r9=0x6", "r4=0x0",
                                                  "r3=0x43008070", "r1=0x0", "r6=0x1"));
  EXPECT_EQ(tile.contexts[0].state, ryn_sim::running);

  EXPECT_EQ(device.read_tile_program_counter(5, 0).value(), 0x4C3A0u);
  EXPECT_EQ(device.read_tile_worker_status(5, 2).value(), 0x81u);
  EXPECT_EQ(device.read_tile_program_counter(5, 2).value(), 0x4D000u);

  sim->clear_trace();
  EXPECT_EQ(device.read_tile_word(5, 0xA0000).value(), 0x3F800000u);
  // A memory read puts the address in r7 first and issues three instructions instead of two, all
  // within one stop and resume of context 0.
  EXPECT_THAT(debug_writes(*sim, 5),
              ElementsAre("r1=0x1", "r7=0xa0000", "r9=0x6", "r4=0x0", "r3=0x41010070", "r9=0x6", "r4=0x0",
                          "r3=0x1f01000", "r9=0x6", "r4=0x0", "r3=0x43008070", "r1=0x0", "r6=0x1"));
  // 0xE7FFC is the last aligned word below 0xE8000, which RefusedArguments shows is already out of
  // range.
  EXPECT_EQ(device.read_tile_word(5, 0xE7FFC).value(), 0x12345678u);
  // An inactive worker is read without being stopped.
  sim->clear_trace();
  EXPECT_EQ(device.read_tile_word_from_inactive_context(5, 1, 0xA0000).value(), 0x3F800000u);
  // No r1 write comes before r7, so the inactive worker is neither masked nor resumed.
  EXPECT_EQ(debug_writes(*sim, 5).front(), "r7=0xa0000");
  // Four words from 0xE7FF0 cover 0xE7FF0, 0xE7FF4, 0xE7FF8 and 0xE7FFC, so only the last holds
  // the word written above.
  EXPECT_THAT(device.read_tile_words_from_inactive_context(5, 3, 0xE7FF0, 4).value(),
              ElementsAre(0u, 0u, 0u, 0x12345678u));
}

TEST(TileDebug, StopAndRestoreLeaveContextsAsFound) {
  struct Case {
    const char* name;
    std::uint32_t state;
    std::uint32_t mask;
    // Passed as the last argument of read_tile_word_from_context. With true, an inactive context
    // is read with no writes to registers 1 or 6.
    bool inactive_is_quiescent;
    std::vector<std::string> control_writes;  // writes to registers 1 and 6
  };
  // In the running case the mask 0x4 gains bit 1 for context 1, giving 0x6, and is put back to 0x4
  // before r6=0x2 resumes that context. Stopped, trapped and quiescent contexts need no control
  // writes.
  const std::vector<Case> cases = {
      {"stopped", ryn_sim::stopped, 0, false, {}},
      {"trapped", ryn_sim::trapped, 0, false, {}},
      {"running", ryn_sim::running, 0x4, false, {"r1=0x6", "r1=0x4", "r6=0x2"}},
      {"inactive, quiescent", ryn_sim::inactive, 0, true, {}},
      // Held by the mask already (the context has not stopped yet): not resumed after.
      {"running, held", ryn_sim::running, 0x2, false, {"r1=0x2", "r1=0x2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sim, device] = open_sim(64);
    ryn_sim::Tile& tile = sim->tile(9);
    tile.contexts[1].state = c.state;
    tile.debug.break_mask = c.mask;
    tile.memory.write_word(0x60000, 0xCAFE);
    auto word = device.read_tile_word_from_context(9, 1, 0x60000, c.inactive_is_quiescent);
    ASSERT_TRUE(word) << word.error().display();
    EXPECT_EQ(*word, 0xCAFEu);
    std::vector<std::string> control;
    for (const auto& w : debug_writes(*sim, 9)) {
      if (w.starts_with("r1=") || w.starts_with("r6=")) control.push_back(w);
    }
    EXPECT_EQ(control, c.control_writes);
    // Each case leaves the break mask exactly as it found it.
    EXPECT_EQ(tile.debug.break_mask, c.mask);
    // Only a running context whose bit was already set in the mask ends up stopped. Every other
    // case returns to the state it started in.
    std::uint32_t expected_state = c.state == ryn_sim::running && (c.mask & 2) != 0 ? ryn_sim::stopped : c.state;
    EXPECT_EQ(tile.contexts[1].state, expected_state);
  }
}

TEST(TileDebug, ContextsThatDoNotStop) {
  struct Case {
    const char* name;
    std::uint32_t state;
    bool unstoppable;
  };
  for (Case c : {Case{"inactive supervisor", ryn_sim::inactive, false}, Case{"stuck", ryn_sim::running, true}}) {
    SCOPED_TRACE(c.name);
    auto [sim, device] = open_sim(64);
    sim->tile(2).contexts[0].state = c.state;
    // Tile 2, context 0 ignores the stop request in the simulator.
    if (c.unstoppable) sim->faults.unstoppable_contexts.insert({2, 0});
    auto start = sim->now();
    auto r = device.read_tile_word(2, 0x4C000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device timeout: stopping tile context");
    // The elapsed simulator time lies between 100,000,000 and 101,000,000 units, so the stop is
    // given up shortly after a fixed wait rather than retried.
    EXPECT_GE(sim->now() - start, 100'000'000);
    EXPECT_LT(sim->now() - start, 101'000'000);
    EXPECT_EQ(sim->tile(2).debug.break_mask, 1u);  // left set after a failed stop
  }
}

TEST(TileDebug, InstructionStatus) {
  struct Case {
    std::uint32_t status;
    const char* error;
  };
  // Bit 3 means busy, so 0x8 and 0x9 time out. Any other nonzero value in bits 0 to 3 is a failure
  // reported with the full status, as 0x35 with low bits 5. 0x30, whose low four bits are zero,
  // succeeds.
  const std::vector<Case> cases = {
      {0x9, "device timeout: TDI instruction"},  // busy and error: still busy
      {0x8, "device timeout: TDI instruction"},
      {0x1, "invalid device data: TDI instruction failed with status 0x1"},
      {0x35, "invalid device data: TDI instruction failed with status 0x35"},
      {0x30, nullptr},  // only bits 0 to 3 count
  };
  for (const Case& c : cases) {
    auto [sim, device] = open_sim(64);
    sim->tile(4).contexts[0].state = ryn_sim::running;
    sim->faults.debug_status = c.status;
    auto r = device.read_tile_context_status(4, 0);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
    // The context is resumed after a failed instruction.
    EXPECT_EQ(sim->tile(4).contexts[0].state, ryn_sim::running);
    // Whether the read succeeds or fails, the mask is cleared afterwards.
    EXPECT_EQ(sim->tile(4).debug.break_mask, 0u);
  }

  // An instruction that takes a while is waited for.
  auto [sim, device] = open_sim(64);
  sim->tile(4).contexts[0].state = ryn_sim::trapped;
  sim->tile(4).contexts[0].status = 0x33;
  // Each debug instruction takes 20,000 of the simulator's time units here, so the read only
  // succeeds if the driver waits for completion.
  sim->timing.debug_instruction = 20'000;
  EXPECT_EQ(device.read_tile_context_status(4, 0).value(), 0x33u);
}

TEST(TileDebug, RefusedArguments) {
  auto [sim, device] = open_sim(64);
  struct Case {
    const char* name;
    Result<std::uint32_t> result;
    const char* error;
  };
  std::vector<Case> cases;
  // Context 7 is already refused for these reads, although state queries accept contexts up to 15.
  cases.push_back({"status context 7", device.read_tile_context_status(0, 7), "tile context out of range"});
  cases.push_back({"pc context 7", device.read_tile_program_counter(0, 7), "tile context out of range"});
  cases.push_back({"word context 7", device.read_tile_word_from_context(0, 7, 0x4C000, true),
                   "tile context out of range"});
  cases.push_back({"word in context 7", device.read_tile_word_in_context(0, 7, 0x4C000), "tile context out of range"});
  cases.push_back({"worker 0", device.read_tile_worker_status(0, 0), "worker status requires a worker context"});
  cases.push_back({"inactive 0", device.read_tile_word_from_inactive_context(0, 0, 0x4C000),
                   "inactive SRAM diagnostic requires a worker context"});
  // Tile memory spans [0x4C000, 0xE8000) in aligned words, so the end address, the word just below
  // the start and an odd address are all refused.
  cases.push_back({"end", device.read_tile_word(0, 0xE8000), "invalid tile memory address 0xe8000"});
  cases.push_back({"below", device.read_tile_word(0, 0x4BFFC), "invalid tile memory address 0x4bffc"});
  cases.push_back({"unaligned", device.read_tile_word(0, 0x4C002), "invalid tile memory address 0x4c002"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().display(), std::string("invalid device data: ") + c.error);
  }
  EXPECT_TRUE(sim->trace().empty());  // refused before any register access

  struct Block {
    std::uint32_t context, address, words;
    const char* error;
  };
  // 0x40000000 words of 4 bytes each is 2^32 bytes, so the size overflows. 0xFFFFFFF0 plus 32
  // bytes wraps past 2^32. 0xE7FF4 plus 16 bytes ends at 0xE8004, beyond the end. The last two
  // ranges start below memory or unaligned.
  for (Block b : {Block{0, 0x4C000, 1, "inactive SRAM diagnostic requires a worker context"},
                  Block{1, 0x4C000, 0x40000000, "tile diagnostic size overflow"},
                  Block{1, 0xFFFFFFF0, 8, "tile diagnostic range overflow"},
                  Block{1, 0xE7FF4, 4, "invalid tile memory range 0xe7ff4..0xe8004"},
                  Block{1, 0x4BFFC, 1, "invalid tile memory range 0x4bffc..0x4c000"},
                  Block{1, 0x4C002, 1, "invalid tile memory range 0x4c002..0x4c006"}}) {
    auto r = device.read_tile_words_from_inactive_context(0, b.context, b.address, b.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("invalid device data: ") + b.error);
  }
}

TEST(TileDebug, EmptyBlockStillStopsAndRestores) {
  auto [sim, device] = open_sim(64);
  sim->tile(1).contexts[2].state = ryn_sim::running;
  // Reading zero words still masks bit 2 for context 2, clears the mask and resumes the context
  // with r6=0x4.
  auto words = device.read_tile_words_from_inactive_context(1, 2, 0x4C000, 0);
  ASSERT_TRUE(words);
  EXPECT_TRUE(words->empty());
  EXPECT_THAT(debug_writes(*sim, 1), ElementsAre("r1=0x4", "r1=0x0", "r6=0x4"));
}

TEST(TileException, DecodesBitsFourToSeven) {
  EXPECT_EQ(exception_from_status(0xA0), TileException::InvalidProgramCounter);
  // Bits 4 to 7 of 0xFFFFFFAF are 0xA, the same as 0xA0, so all other bits are ignored.
  EXPECT_EQ(fmt::format("{}", exception_from_status(0xFFFFFFAF)), "TEXCPT_INVALID_PC");
  const char* names[16] = {"TEXCPT_NONE",         "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
                           "TEXCPT_BOS",          "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
                           "TEXCPT_INVALID_ADDR", "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
                           "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",     "TEXCPT_MEMERR",     "TEXCPT_IBRK"};
  for (std::uint32_t code = 0; code < 16; ++code) {
    // Shifting each code 0 to 15 into bits 4 to 7 covers every value those bits can hold.
    EXPECT_EQ(architecture_name(exception_from_status(code << 4)), names[code]);
  }
}

TEST(TileException, DeviceChecksDecodeFromBitsEightToFifteenWithTheirArchitectureClass) {
  const std::pair<TileException, const char*> checks[] = {
      {TileException::ExchangeOverlap, "TEXCPT_SIM_EXCHANGE_OVERLAP"},
      {TileException::ExchangeWithoutDestination, "TEXCPT_SIM_NO_DESTINATION"},
      {TileException::ExchangeOutsideWindow, "TEXCPT_SIM_OUTSIDE_WINDOW"},
      {TileException::ExchangeIntoSentWords, "TEXCPT_SIM_RECEIVE_INTO_SENT"},
      {TileException::HostLinkMisuse, "TEXCPT_SIM_HOST_LINK"},
      {TileException::WorkerHazard, "TEXCPT_SIM_WORKER_HAZARD"},
      {TileException::BarrierSurplus, "TEXCPT_SIM_BARRIER_SURPLUS"},
      {TileException::Runaway, "TEXCPT_SIM_RUNAWAY"},
  };
  for (const auto& [check, name] : checks) {
    SCOPED_TRACE(name);
    // The check's own code sits in bits 8 to 15 and its architecture class in bits 4 to 7.
    const std::uint32_t status = status_of(check);
    EXPECT_EQ(exception_from_status(status), check);
    EXPECT_EQ(fmt::format("{}", check), name);
    // Bits 4 to 7 alone still read as the architecture's closest fault.
    EXPECT_NE(static_cast<TileException>((status >> 4) & 0xF), TileException::None);
    EXPECT_EQ(static_cast<TileException>((status >> 4) & 0xF), architecture_class(check));
  }
  // 0x660 is check code 6 in bits 8 to 15 with class 6, TEXCPT_CONFLICT, in bits 4 to 7.
  EXPECT_EQ(status_of(TileException::WorkerHazard), 0x660u);
  // Check bits that disagree with bits 4 to 7, or name no check, are not part of the
  // exception.
  EXPECT_EQ(exception_from_status(0x6A0), TileException::InvalidProgramCounter);
  EXPECT_EQ(exception_from_status(0x960), TileException::MemoryConflict);
  // Bits 4 to 7 are zero here, and no check has class None, so the check bits count for nothing.
  EXPECT_EQ(exception_from_status(0x100), TileException::None);
}

}  // namespace
}  // namespace ryn_driver
