// The tile core: every word kind on a one-tile device, the cycle counter, and tile
// exceptions as the driver's tile debug reads them.

#include <bit>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "programs.hpp"
#include "ryn_driver/tile_exception.hpp"
#include "ryn_sim/costs.hpp"

namespace ryn_sim {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ryn_driver::TileException;

struct WordCase {
  const char* name;
  std::function<void(Program&)> build;
  std::function<void(const Tile&)> check;
};

// Each case's words run between two clearing setzi words and a completion, alone on a one-tile
// device; the tile must then be trapped with status 0 before its own check looks at registers,
// memory or core state.
TEST(TileCore, EveryWordKind) {
  const WordCase cases[] = {
      {"setzi zero-extends its 20 bits", [](Program& p) { p << setzi(3, 0xFFFFF); },
       [](const Tile& t) { EXPECT_EQ(t.core.registers[3], 0xFFFFFu); }},
      {"add sign-extends and wraps",
       [](Program& p) { p << setzi(1, 5) << add(2, 1, -7) << setzi(4, 0) << add(4, 4, 32767); },
       [](const Tile& t) {
         // Register 1 holds 5, so adding the immediate -7 gives -2, which reads back as
         // 0xFFFFFFFE; the second add shows that 32767 stays positive.
         EXPECT_EQ(t.core.registers[2], 0xFFFFFFFEu);
         EXPECT_EQ(t.core.registers[4], 32767u);
       }},
      {"st32 and ld32 address base + delta + 4·offset",
       [](Program& p) { p << setzi(1, 0x60000) << setzi(2, 8) << setzi(3, 0xABCDE) << st32(3, 1, 2, 3) << ld32(4, 1, 2, 3); },
       [](const Tile& t) {
         // The stored address is base register 1 (0x60000), plus delta register 2 (8), plus 4 × 3,
         // which gives 0x60014; ld32 then reads the same word back into register 4.
         EXPECT_EQ(t.memory.read_word(0x60014), 0xABCDEu);
         EXPECT_EQ(t.core.registers[4], 0xABCDEu);
       }},
      {"br jumps to the register",
       [](Program& p) {
         // here() is read before anything is appended, so it is the setzi's address; setzi, br and
         // setzi(6, 1) take 4 bytes each, so the target is the completion that follows, and
         // setzi(6, 1) is skipped.
         const std::uint32_t target = p.here() + 12;
         p << setzi(5, target) << br(5) << setzi(6, 1);
       },
       [](const Tile& t) { EXPECT_EQ(t.core.registers[6], 0u); }},
      {"brz jumps only on zero",
       [](Program& p) {
         // Because C++17 sequences the left operand of << first, here() is read after setzi is
         // appended; it is brz's own address, and here + 8 is the word after the setzi that a
         // taken branch skips.
         p << setzi(1, 1) << brz(1, p.here() + 8) << setzi(6, 1);  // not taken
         p << setzi(1, 0) << brz(1, p.here() + 8) << setzi(7, 1);  // taken
       },
       [](const Tile& t) {
         EXPECT_EQ(t.core.registers[6], 1u);
         EXPECT_EQ(t.core.registers[7], 0u);
       }},
      {"call leaves the next word's address",
       [](Program& p) {
         // The two clearing words sit before this one, so the call is at kProgram + 8; at + 8
         // lands past setzi(6, 1).
         const std::uint32_t at = p.here();
         p << call(9, at + 8) << setzi(6, 1);
       },
       [](const Tile& t) {
         // Together with the register 6 check below, this shows that setzi(6, 1) was jumped over.
         EXPECT_EQ(t.core.registers[9], kProgram + 12);  // after the two clearing words
         EXPECT_EQ(t.core.registers[6], 0u);
       }},
      {"put keeps specials 160 and 166; 0xA4 and 0xA7 take 0",
       [](Program& p) {
         // Register 15 supplies the zero that 0xA4 and 0xA7 accept, as it supplies a zero delta in
         // the loads and stores elsewhere in this file.
         p << setzi(8, 1600) << put(160, 8) << setzi(8, 7) << put(166, 8) << put(0xA4, 15) << put(0xA7, 15)
           << setzi(6, 1);
       },
       [](const Tile& t) {
         EXPECT_EQ(t.core.host_mux, 1600u);
         EXPECT_EQ(t.core.host_units, 7u);
         // Reaching setzi(6, 1) shows that none of the four puts faulted.
         EXPECT_EQ(t.core.registers[6], 1u);
       }},
      {"sans 1 arrives without waiting, sans 0 does nothing; a lone tile's sync passes",
       [](Program& p) { p << ex::sans(0) << ex::sans(1) << ex::sync_word(3) << ex::sync_word(1); },
       [](const Tile& t) { EXPECT_EQ(t.core.next_generation, 3u); }},
      {"sync 0 passes once the units of special 166 have moved",
       [](Program& p) { p << setzi(8, 0) << put(166, 8) << ex::sync_word(0); },
       [](const Tile& t) { EXPECT_EQ(t.contexts[0].status, 0u); }},
      {"timed words advance the exchange cycle by their schedule advance",
       [](Program& p) {
         // The expected count pairs with these words in order: delay 9 costs 10, delay_pic 2 costs
         // 3, delay_xpic 4 costs 5, send 3 costs 3 and send_off 1 costs 2.
         p << ex::delay(9) << ex::delay_pic(2, 0, 0) << ex::delay_xpic(4, 0, 1600) << send(3, 1, 0x60000)
           << ex::send_off(1, 1, 0);
       },
       [](const Tile& t) { EXPECT_EQ(t.core.exchange_cycle, 10u + 3 + 5 + 3 + 2); }},
  };
  // A fresh program and simulator for each case keeps one case's registers and memory out of the
  // next.
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p << setzi(6, 0) << setzi(7, 0);  // start-up left values in them
    c.build(p);
    p << complete();
    auto sim = run_alone(p);
    const Tile& t = sim->tile(0);
    // The completion leaves context 0 trapped; a fault would also show there, so the status check
    // below tells the two apart.
    ASSERT_EQ(t.contexts[0].state, std::uint32_t{trapped});
    ASSERT_EQ(t.contexts[0].status, 0u) << "pc 0x" << std::hex << t.contexts[0].program_counter;
    c.check(t);
  }
}

// The counter starts 32 cycles below 2^32, so the 32-bit sample and the 64-bit counter only agree
// on the low bits once the run has crossed the wrap.
TEST(TileCore, CycleCounterChargesTheCostTableAcrossA32BitWrap) {
  // After start-up: two setzi (1 word each), delay 9 (10 cycles), a 4-word send (4),
  // then the sample stores the low 32 bits of the counter at 0x60000 and the completion
  // routine charges its call.
  Program p;
  p << setzi(2, 0x60000) << setzi(3, Runtime::worker_base) << ex::delay(9) << send(4, 1, 0x60000)
    << native(NativeTrap::SampleCycle) << Runtime::state;
  p << complete();
  const std::uint64_t start = 0xFFFFFFE0;
  auto sim = run_alone(p, Options{.cycle_start = start});
  // The sample time is start-up, then the two setzi (2), delay 9 (10) and the send (4), then the
  // native call that takes the sample.
  const std::uint64_t at_sample = start + Runtime::startup_cycles + 2 + 10 + 4 + costs::native_call;
  // Only the low 32 bits are stored, so the cast drops the bit that carried past the wrap.
  EXPECT_EQ(sim->tile(0).memory.read_word(0x60000), static_cast<std::uint32_t>(at_sample));
  // Slot 6 of the runtime state block holds where the next sample goes, advanced by one word from
  // 0x60000.
  EXPECT_EQ(sim->tile(0).memory.read_word(Runtime::state + 4 * 6), 0x60004u);  // the next sample address
  // The completion routine's own native call is charged after the sample.
  EXPECT_EQ(sim->tile(0).core.cycles, at_sample + costs::native_call);
  // The six counted words are the two setzi, the delay, the send, the native trap word and its
  // state-block operand.
  EXPECT_EQ(sim->tile(0).core.words, Runtime::startup_words + 6);
}

// One fault case: the program words, the exception and pc that tile debug must report, and the
// logged text.
struct FaultCase {
  const char* name;
  std::vector<std::uint32_t> words;
  TileException code;
  std::uint32_t pc;
  // What the logged event says, after "core: tile 0 at pc P ".
  std::string explanation;
  // Words at the end of tile memory.
  std::vector<std::uint32_t> tail = {};
};

// Each fault stops the tile with its exception at the faulting word, and the simulator
// logs it once, with what was wrong.
TEST(TileCore, ExceptionsReadThroughTileDebugAndLoggedWithTheirExplanation) {
  // The address of the last word of tile memory, used to jump there and to place tail words that
  // end at TileMemory::end.
  const std::uint32_t last = TileMemory::end - 4;
  // In the store past tile memory case, base register 1 and delta register 1 both hold 0xE7FFC, so
  // the address is 0x1CFFF8.
  const FaultCase cases[] = {
      {"unknown word", {setzi(1, 1), 0x00000000}, TileException::InvalidInstruction, kProgram + 4,
       "executes 0x00000000, which is no instruction"},
      {"unwritten memory holds no instruction", {setzi(1, 0x90000), br(1)}, TileException::InvalidInstruction,
       0x90000, "executes 0xffbadbad, which is no instruction"},
      {"unknown native routine", {setzi(1, 1), 0xF0000055}, TileException::InvalidInstruction, kProgram + 4,
       "executes 0xf0000055, a native trap word that names no routine"},
      {"misaligned jump", {setzi(1, 0x4C002), br(1)}, TileException::InvalidProgramCounter, kProgram + 4,
       "jumps to 0x4c002, which is not a word of tile memory"},
      {"jump below tile memory", {brz(15, 0x40000)}, TileException::InvalidProgramCounter, kProgram,
       "jumps to 0x40000, which is not a word of tile memory"},
      {"call past tile memory", {setzi(1, 1), call(9, 0xE8000)}, TileException::InvalidProgramCounter, kProgram + 4,
       "jumps to 0xe8000, which is not a word of tile memory"},
      {"running off the end of tile memory", {setzi(1, last), br(1)}, TileException::InvalidProgramCounter,
       TileMemory::end, "", {setzi(2, 2)}},
      {"a native routine whose operands run past tile memory", {setzi(1, last), br(1)},
       TileException::InvalidProgramCounter, last,
       "calls native routine worker_barrier, whose 1 operand words run past tile memory",
       {native(NativeTrap::WorkerBarrier)}},
      {"load below tile memory", {setzi(1, 0x4BFFC), ld32(2, 1, 15, 0)}, TileException::InvalidMemoryAddress,
       kProgram + 4, "loads from 0x4bffc, which is not a word of tile memory"},
      {"misaligned store", {setzi(1, 0x60002), st32(2, 1, 15, 0)}, TileException::InvalidMemoryAddress, kProgram + 4,
       "stores to 0x60002, which is not a word of tile memory"},
      {"store past tile memory", {setzi(1, 0xE7FFC), st32(2, 1, 1, 0)}, TileException::InvalidMemoryAddress,
       kProgram + 4, "stores to 0x1cfff8, which is not a word of tile memory"},
      {"send from past tile memory", {send(2, 1, 0xE7FFC)}, TileException::InvalidMemoryAddress, kProgram,
       "sends 2 words from 0xe7ffc, which are not words of tile memory"},
      {"even sync selector", {ex::sync_word(2)}, TileException::InvalidOperand, kProgram,
       "executes sync 2, which the chip does not define"},
      {"odd sync selector the chip does not define", {ex::sync_word(5)}, TileException::InvalidOperand, kProgram,
       "executes sync 5, which the chip does not define"},
      {"even sans selector", {ex::sans(2)}, TileException::InvalidOperand, kProgram,
       "executes sans 2, which the chip does not define"},
      {"odd sans selector other than 1", {ex::sans(3)}, TileException::InvalidOperand, kProgram,
       "executes sans 3, which the chip does not define"},
      {"unknown special", {put(0xA5, 1)}, TileException::InvalidOperand, kProgram,
       "writes special 0xa5, which the chip does not define"},
      {"nonzero special 0xA4", {setzi(1, 1), put(0xA4, 1)}, TileException::InvalidOperand, kProgram + 4,
       "writes 0x1 to special 0xa4, which takes only 0"},
      {"nonzero special 0xA7", {setzi(1, 2), put(0xA7, 1)}, TileException::InvalidOperand, kProgram + 4,
       "writes 0x2 to special 0xa7, which takes only 0"},
      {"selection of a tile beyond the device", {ex::delay_xpic(4, 0, 1472)}, TileException::InvalidOperand,
       kProgram, "selects sender 1472, which is neither a tile of the device nor 1600 (no sender)"},
      {"selection of a host multiplexer", {ex::delay_xpic(4, 0, 1599)}, TileException::InvalidOperand, kProgram,
       "selects sender 1599, which is neither a tile of the device nor 1600 (no sender)"},
      {"a routine before start-up's state block", {native(NativeTrap::WorkerBarrier), Runtime::state + 32},
       TileException::InvalidOperand, kProgram,
       "in native routine worker_barrier: its state block operand is not the one start-up found"},
      {"a kernel of a shape the kernels do not take",
       {setzi(2, 0x62000), setzi(3, 0x60000), setzi(4, 0x61000), native(NativeTrap::GemmF32InitLargeRows),
        Runtime::state, 1, 8, 63},
       TileException::InvalidOperand, kProgram + 12,
       "in native routine gemm_f32_init_large_rows: the kernels take no block of these rows, inner and columns"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p << c.words;
    ryn_support::log::Capture capture;
    auto sim = executing(1);
    load(*sim, 0, p);
    // Tail words are loaded so that the last of them fills the final word of tile memory.
    if (!c.tail.empty()) load(*sim, 0, TileMemory::end - 4 * static_cast<std::uint32_t>(c.tail.size()), c.tail);
    sim->start_loaded_tiles();
    auto device = open_device(sim);
    // State 3 is the stopped state the driver reports, whether the tile completed or faulted.
    EXPECT_EQ(device.tile_context_state(0, 0).value(), 3u);
    const std::uint32_t status = device.read_tile_context_status(0, 0).value();
    EXPECT_EQ(ryn_driver::exception_from_status(status), c.code);
    EXPECT_EQ(device.read_tile_program_counter(0, 0).value(), c.pc);
    const std::string pc = fmt::format("0x{:x}", c.pc);
    // An empty explanation marks the run-off case, whose message names the pc it ran on to rather
    // than a faulting word.
    const std::string explanation = c.explanation.empty()
                                        ? "core: tile 0 runs on to pc " + pc + ", which is not a word of tile memory"
                                        : "core: tile 0 at pc " + pc + " " + c.explanation;
    EXPECT_THAT(logged_exceptions(capture),
                ElementsAre(LoggedException{"0", std::string(ryn_driver::architecture_name(c.code)), pc, explanation}));
    // Only one fault happens, so nothing is left over to be counted as unlogged.
    EXPECT_THAT(unlogged_counts(capture), IsEmpty());
    // Plain faults are not failed checks of the simulated chip.
    EXPECT_THAT(sim->violations(), IsEmpty());
  }
}

// A run logs its first exceptions one by one, in tile order whatever the threads, and
// counts the rest in one event at the end of the call; the next run logs afresh.
TEST(TileCore, ARunLogsItsFirstExceptionsAndCountsTheRest) {
  // Every tile faults, and with 5 logged per run, 35 are left to count.
  constexpr std::uint32_t tiles = 40;  // enough to step on the task pool
  auto logged_runs = [&](bool parallel) {
    auto sim = executing(tiles, Options{.parallel = parallel, .logged_exceptions = 5});
    for (std::uint32_t t = 0; t < tiles; ++t) {
      Program p;
      // Word 0x00000000 is no instruction, so every tile faults on its second word.
      p << setzi(1, t) << 0x00000000;
      load(*sim, t, p);
    }
    std::vector<std::vector<ryn_support::log::Event>> runs;
    // Both runs reuse the same loaded tiles; each has its own capture, so the second run must log
    // afresh rather than continue the first run's count.
    for (int run = 0; run < 2; ++run) {
      ryn_support::log::Capture capture;
      sim->start_loaded_tiles();
      EXPECT_EQ(ryn_driver::exception_from_status(sim->tile(tiles - 1).contexts[0].status),
                TileException::InvalidInstruction);
      std::vector<std::string> logged_tiles;
      for (const LoggedException& e : logged_exceptions(capture)) logged_tiles.push_back(e.tile);
      EXPECT_THAT(logged_tiles, ElementsAre("0", "1", "2", "3", "4"));
      // The 40 tiles less the 5 logged.
      EXPECT_THAT(unlogged_counts(capture), ElementsAre("35"));
      // The count comes last.
      EXPECT_EQ(capture.events().back().message, "tile exceptions not logged");
      runs.push_back(capture.events());
    }
    return runs;
  };
  // The pooled run must give the same events as the single thread, matching message, field names
  // and field values one by one, so scheduling cannot change what is logged.
  const auto one_thread = logged_runs(false);
  const auto pool = logged_runs(true);
  ASSERT_EQ(one_thread.size(), pool.size());
  for (std::size_t r = 0; r < pool.size(); ++r) {
    ASSERT_EQ(one_thread[r].size(), pool[r].size());
    for (std::size_t i = 0; i < pool[r].size(); ++i) {
      EXPECT_EQ(one_thread[r][i].message, pool[r][i].message);
      EXPECT_EQ(one_thread[r][i].fields.size(), pool[r][i].fields.size());
      for (std::size_t f = 0; f < pool[r][i].fields.size(); ++f) {
        EXPECT_EQ(one_thread[r][i].fields[f].name, pool[r][i].fields[f].name);
        EXPECT_EQ(one_thread[r][i].fields[f].value, pool[r][i].fields[f].value);
      }
    }
  }
}

TEST(TileCore, CompletionStopsInStateThreeWithoutException) {
  Program p;
  p << setzi(1, 1) << jump_to_complete();
  auto sim = run_alone(p);
  auto device = open_device(sim);
  EXPECT_EQ(device.tile_context_state(0, 0).value(), 3u);
  EXPECT_EQ(device.read_tile_context_status(0, 0).value(), 0u);
  // A completed tile stops 20 bytes into the completion routine, with status 0 and the completion
  // word set to 1.
  EXPECT_EQ(device.read_tile_program_counter(0, 0).value(), Runtime::complete + 20);
  EXPECT_EQ(device.read_tile_word(0, Runtime::completion_word).value(), 1u);
}

// A failed check of the simulated chip stops the tile with the check's own exception,
// read through tile debug like any other, and its text among the violations and logged.
struct CheckCase {
  // One check case: the program words, the exception it raises, the pc at which the tile stops,
  // and the violation text, which is also the logged explanation.
  const char* name;
  std::vector<std::uint32_t> words;
  TileException code;
  std::uint32_t pc;
  const char* violation;
};

TEST(TileCore, FailedChecksStopTheTileWithTheirOwnException) {
  // A kernel handed to the workers at the program's start: 1 x 8 x 64 from 0x60000 and
  // 0x61000 into 0x62000.
  const std::vector<std::uint32_t> kernel = {setzi(2, 0x62000), setzi(3, 0x60000), setzi(4, 0x61000),
                                             native(NativeTrap::GemmF32InitLargeRows), Runtime::state, 1, 8, 64};
  // Appends the case's words after the kernel, so every hazard case runs while the worker work is
  // still outstanding.
  auto after_kernel = [&](std::vector<std::uint32_t> more) {
    std::vector<std::uint32_t> words = kernel;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // The kernel is eight words, so this is kProgram + 32; in the store and load cases, the setzi
  // before the faulting word puts it at after + 4.
  const std::uint32_t after = kProgram + 4 * static_cast<std::uint32_t>(kernel.size());
  const CheckCase cases[] = {
      {"a store into the output of a kernel not waited for", after_kernel({setzi(5, 0x62010), st32(1, 5, 15, 0)}),
       TileException::WorkerHazard, after + 4,
       "workers: tile 0 stores 0x62010..0x62014, which worker work it has not waited for still uses"},
      {"a load of it", after_kernel({setzi(5, 0x62010), ld32(1, 5, 15, 0)}), TileException::WorkerHazard, after + 4,
       "workers: tile 0 loads 0x62010..0x62014, which worker work it has not waited for still uses"},
      {"a send of it", after_kernel({send(4, 1, 0x620F0)}), TileException::WorkerHazard, after,
       "workers: tile 0 sends 0x620f0..0x62100, which worker work it has not waited for still uses"},
      {"a send on another column's host multiplexer",
       {setzi(8, 1537), put(160, 8), send(2, 3, 0x60000)},
       TileException::HostLinkMisuse,
       kProgram + 8,
       "host link: tile 0 sent on host multiplexer 1537 of another column"},
      {"a loop without a barrier",
       {setzi(1, kProgram + 4), br(1)},
       TileException::Runaway,
       kProgram + 4,
       "tile 0 ran 1000 cycles without reaching a barrier at pc 0x78004"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p << c.words << complete();
    ryn_support::log::Capture capture;
    // A limit of 1000 cycles makes the branch-to-itself loop trip the runaway check.
    auto sim = run_alone(p, Options{.cycle_limit = 1000});
    auto device = open_device(sim);
    EXPECT_EQ(device.tile_context_state(0, 0).value(), 3u);
    const std::uint32_t status = device.read_tile_context_status(0, 0).value();
    EXPECT_EQ(ryn_driver::exception_from_status(status), c.code);
    EXPECT_EQ(device.read_tile_program_counter(0, 0).value(), c.pc);
    // Exactly one violation: the first failed check stops the tile.
    ASSERT_EQ(sim->violations().size(), 1u);
    EXPECT_EQ(sim->violations()[0], c.violation);
    EXPECT_THAT(logged_exceptions(capture),
                ElementsAre(LoggedException{"0", std::string(ryn_driver::architecture_name(c.code)),
                                            fmt::format("0x{:x}", c.pc), c.violation}));
  }
}

// The kernel multiplies a 1 × 8 left block by an 8 × 64 right block into 0x62000; it is only read
// after the worker barrier.
TEST(TileCore, WorkerWorkRunsAtTheWorkerBarrierAndUnwrittenMemoryIsPoison) {
  Program p;
  p << setzi(2, 0x62000) << setzi(3, 0x60000) << setzi(4, 0x61000) << native(NativeTrap::GemmF32InitLargeRows)
    << Runtime::state << 1 << 8 << 64;
  // Loading 0x70000, which nothing wrote and no worker uses, shows unwritten memory reading as the
  // poison word without a hazard.
  p << setzi(1, 0x70000) << ld32(9, 1, 15, 0);  // a word nothing wrote, which no worker uses
  // The barrier is where the handed-over kernel runs, so the load after it sees finished output.
  p << call(7, Runtime::worker_barrier);
  p << setzi(5, 0x62000) << ld32(6, 5, 15, 0) << complete();
  auto sim = executing(1);
  // All left values are 2.0 and all right values are 3.0, so each output element sums eight
  // products of 6.
  const std::vector<std::uint32_t> left(8, std::bit_cast<std::uint32_t>(2.0f));
  const std::vector<std::uint32_t> right(8 * 64, std::bit_cast<std::uint32_t>(3.0f));
  load(*sim, 0, 0x60000, left);
  load(*sim, 0, 0x61000, right);
  load(*sim, 0, p);
  sim->start_loaded_tiles();
  const Tile& t = sim->tile(0);
  // If the run faulted, the first violation is printed with the failure.
  ASSERT_EQ(t.contexts[0].status, 0u) << sim->violations().front();
  EXPECT_EQ(t.core.registers[9], TileMemory::poison_word);
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(t.core.registers[9])));
  // The first output element is 8 × 2 × 3 = 48.
  EXPECT_EQ(std::bit_cast<float>(t.core.registers[6]), 48.0f);  // eight products of 2 and 3
}

}  // namespace
}  // namespace ryn_sim
