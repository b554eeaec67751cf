// Native routines: each routine of native_traps.def on a one-tile device, and the
// exceptions they raise for bad operands and addresses.

#include <bit>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ryn_sim/gemm_kernels.hpp"
#include "programs.hpp"
#include "ryn_driver/tile_exception.hpp"
#include "ryn_sim/costs.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim {
namespace {

using namespace testing;
using ryn_driver::TileException;

// Scratch address for descriptor tables and routine operands. Several routines walk register 3
// through these tables, so the checks compare register 3 with offsets from here.
constexpr std::uint32_t kTable = 0x5E000;
// Every trap in these cases takes this runtime state block as the operand word after the trap.
// Passing kState + 4 instead is a case that must raise InvalidOperand.
constexpr std::uint32_t kState = Runtime::state;
// The host run routine sets $m10 to its return point before branching through register 4, so a
// phase made of this one branch returns at once.
constexpr std::uint32_t kPhaseCode = 0x5E800;  // a host phase's code: br $m10

// One scenario. The run must stop trapped. Either `exception` is raised with exactly one logged
// explanation, or no exception is logged and `check` inspects the tile.
struct NativeCase {
  const char* name;
  // Memory the routine reads, placed before the run.
  std::function<void(Simulator&)> memory;
  // Register set-up, then the trap and its operands.
  std::vector<std::uint32_t> words;
  // Runs only when `exception` is None. It may be null when the words alone are the test.
  std::function<void(const Tile&)> check;
  TileException exception = TileException::None;
};

// Writes only tile 0. Cases call it after the runtime and program are loaded, so it can overwrite
// their words.
void words_at(Simulator& sim, std::uint32_t address, std::vector<std::uint32_t> words) { load(sim, 0, address, words); }

void run_cases(std::span<const NativeCase> cases) {
  for (const NativeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh one-tile simulator per case, so memory, registers and log events never carry over
    // between cases.
    auto sim = executing(1);
    Program p;
    p << c.words;
    // Address of the case's first word. The program holds nothing before it, so this is kProgram:
    // four words take here() to 0x78010, and subtracting 16 gives 0x78000.
    const std::uint32_t trap_at = p.here() - 4 * static_cast<std::uint32_t>(c.words.size());
    // The completion trap ends every case that does not fault, so a success also leaves context 0
    // trapped.
    p << complete();
    load(*sim, 0, p);
    if (c.memory) c.memory(*sim);
    // Started before the run so that every tile exception event of the run lands in the capture.
    ryn_support::log::Capture capture;
    sim->start_loaded_tiles();
    const Tile& t = sim->tile(0);
    // Faults and completion both leave the context trapped. Any other state means the run went
    // astray, and the case stops here.
    ASSERT_EQ(t.contexts[0].state, std::uint32_t{trapped});
    EXPECT_EQ(ryn_driver::exception_from_status(t.contexts[0].status), c.exception);
    const auto logged = logged_exceptions(capture);
    if (c.exception != TileException::None) {
      // The fault is at a trap word, and its explanation is the failed check's text or
      // names the routine and what it found wrong.
      const std::uint32_t pc = t.contexts[0].program_counter;
      // Faults inside runtime routines have pcs from 0x6C000, below the program at 0x78000. The
      // lower bound is therefore whichever of the two is smaller.
      EXPECT_GE(pc, std::min(trap_at, Runtime::entry));
      // The fault pc must point at the trap word itself, not at one of its operand words, so it
      // decodes as a native trap.
      const auto trap = ryn_sdk::native_trap_of_word(t.memory.read_word(pc));
      ASSERT_TRUE(trap);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].pc, fmt::format("0x{:x}", pc));
      // Exceptions from first_device_check on come from device checks. Their explanation is
      // exactly the single violation text the simulator recorded.
      if (c.exception >= ryn_driver::first_device_check) {
        ASSERT_EQ(sim->violations().size(), 1u);
        EXPECT_EQ(logged[0].explanation, sim->violations()[0]);
        continue;
      }
      const std::string prefix = fmt::format("core: tile 0 at pc 0x{:x} in native routine {}: ", pc, trap->name);
      EXPECT_TRUE(logged[0].explanation.starts_with(prefix)) << logged[0].explanation;
      // Demands more than ten characters after the prefix, so the explanation actually says what
      // was wrong.
      EXPECT_GT(logged[0].explanation.size(), prefix.size() + 10) << logged[0].explanation;
      continue;
    }
    // The streamed front() is evaluated only when the expectation fails, which happens only when
    // logged is non-empty.
    EXPECT_TRUE(logged.empty()) << logged.front();
    if (c.check) c.check(t);
  }
}

// One host phase through the runtime's host run routine: the descriptor table at `table`.
std::vector<std::uint32_t> host_run_call(std::uint32_t table) {
  // Register 2 counts phases: the routine skips to its end when it is zero, and the leave trap
  // decrements it. Register 3 is the table, register 4 is the phase code, and call puts the return
  // address in $m9, which the routine ends by branching to.
  return {setzi(2, 1), setzi(3, table), setzi(4, kPhaseCode), call(9, Runtime::host_run)};
}

TEST(Natives, RuntimeRoutines) {
  auto phase_code = [](Simulator& s) { words_at(s, kPhaseCode, {br(10)}); };
  const NativeCase cases[] = {
      {"the bootloader falls through once the image is in place", nullptr,
       {native(NativeTrap::TileBootloader), kEntry, 1024, setzi(1, 5)},
       [](const Tile& t) { EXPECT_EQ(t.core.registers[1], 5u); }},
      {"a bootloader built for other frames", nullptr, {native(NativeTrap::TileBootloader), kEntry, 512}, nullptr,
       TileException::InvalidOperand},
      {"start-up runs once", nullptr, {native(NativeTrap::StaticStart), Runtime::descriptor}, nullptr,
       TileException::InvalidOperand},
      {"the worker barrier runs in its routine", nullptr,
       {call(7, Runtime::worker_barrier), setzi(1, 5), native(NativeTrap::WorkerBarrier), kState}, nullptr,
       TileException::InvalidOperand},
      {"a host phase's packets go to 0x50000",
       [&](Simulator& s) {
         phase_code(s);
         // Three words per descriptor. The top byte 3 of the second word matches the three packet
         // words 7, 8 and 9 at the third word's address.
         words_at(s, kTable, {0, 3u << 24, kTable + 0x100});
         words_at(s, kTable + 0x100, {7, 8, 9});
       },
       host_run_call(kTable),
       [](const Tile& t) {
         // Exactly three words are written: the fourth still holds the poison word left in
         // unwritten memory.
         EXPECT_EQ(words_of(t, 0x50000, 4), (std::vector<std::uint32_t>{7, 8, 9, TileMemory::poison_word}));
         // One 12-byte descriptor consumed: 0x5E000 + 12.
         EXPECT_EQ(t.core.registers[3], kTable + 12);
       }},
      {"a target's packets go to 0x50008",
       [&](Simulator& s) {
         phase_code(s);
         // With bit 23 also set, the two packet words start at 0x50008. The word at 0x50004 before
         // them stays poison.
         words_at(s, kTable, {0, 2u << 24 | 1u << 23, kTable + 0x100});
         words_at(s, kTable + 0x100, {7, 8});
       },
       host_run_call(kTable),
       [](const Tile& t) {
         EXPECT_EQ(words_of(t, 0x50004, 3), (std::vector<std::uint32_t>{TileMemory::poison_word, 7, 8}));
       }},
      {"a host phase entered outside the host run routine",
       [&](Simulator& s) { words_at(s, kTable, {0, 3u << 24, kTable + 0x100}); },
       {setzi(3, kTable), native(NativeTrap::HostPhaseEnter), kState}, nullptr, TileException::InvalidOperand},
      {"leaving a host phase copies the staged words and steps to the next descriptor",
       [](Simulator& s) {
         // Five staged words. The descriptor names destination 0x70000 and the count 5.
         words_at(s, Runtime::staging, {1, 2, 3, 4, 5});
         words_at(s, kTable, {0x70000, 5, 0});
       },
       {setzi(3, kTable), setzi(2, 3), native(NativeTrap::HostPhaseLeave), kState},
       [](const Tile& t) {
         EXPECT_EQ(words_of(t, 0x70000, 5), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
         EXPECT_EQ(t.core.registers[3], kTable + 12);
         // Leaving a phase consumes one descriptor and counts register 2 down from 3 to 2.
         EXPECT_EQ(t.core.registers[2], 2u);
       }},
      {"a run entry yields the active flag and the plan address",
       [](Simulator& s) { words_at(s, kTable, {0x58041}); },
       {setzi(3, kTable), setzi(2, 2), native(NativeTrap::RunEntry), kState},
       [](const Tile& t) {
         EXPECT_EQ(t.core.registers[0], 1u);
         EXPECT_EQ(t.core.registers[8], 0x58040u);
         EXPECT_EQ(t.core.registers[3], kTable + 4);
         EXPECT_EQ(t.core.registers[2], 1u);
       }},
      {"the next cycle sample goes where the state block points", nullptr,
       {setzi(1, 0x61000), setzi(2, kState), st32(1, 2, 15, 6), setzi(3, Runtime::worker_base),
        native(NativeTrap::SampleCycleNext), kState},
       [](const Tile& t) {
         // The sample is the cycle count at the trap: start-up, the four words before it, and the
         // native call.
         EXPECT_EQ(t.memory.read_word(0x61000), Runtime::startup_cycles + 4 + costs::native_call);
         // The state word's pointer advances by one word, so successive samples fill consecutive
         // words.
         EXPECT_EQ(t.memory.read_word(kState + 24), 0x61004u);
       }},
      {"a sample with another worker base", nullptr,
       {setzi(2, 0x61000), setzi(3, Runtime::worker_base + 4), native(NativeTrap::SampleCycle), kState}, nullptr,
       TileException::InvalidOperand},
      {"a routine given another state block", nullptr, {setzi(3, kTable), native(NativeTrap::RunEntry), kState + 4},
       nullptr, TileException::InvalidOperand},
      {"a host descriptor outside tile memory", phase_code, host_run_call(0xE7FFC), nullptr,
       TileException::InvalidMemoryAddress},
  };
  run_cases(cases);
}

// An output copy out of the exchange window, handed to the workers, then a host phase
// whose entry writes packet words over the copy's source: the host run routine waits for
// the workers first, and without that wait the entry is a worker hazard.
TEST(Natives, HostRunWaitsForTheWorkersBeforeItsFirstPhase) {
  // The same table and phase as the first host-phase case. In addition, 0x50000 holds 1 to 4,
  // which is the copy's source.
  auto memory = [](Simulator& s) {
    words_at(s, kPhaseCode, {br(10)});
    words_at(s, kTable, {0, 3u << 24, kTable + 0x100});
    words_at(s, kTable + 0x100, {7, 8, 9});
    words_at(s, 0x50000, {1, 2, 3, 4});
  };
  auto copy_then_host_run = [](std::uint32_t entry) {
    // Registers 5, 6 and 7 are units, per-worker share and remainder for the operand's 6 workers:
    // 2 = 6 × 0 + 2. Two 8-byte units are the four words at 0x50000.
    return std::vector<std::uint32_t>{setzi(2, 0x70000), setzi(3, 0x50000), setzi(4, 0x50000), setzi(5, 2),
                                      setzi(6, 0), setzi(7, 2), native(NativeTrap::CopyU64), kState, 6,
                                      setzi(2, 1), setzi(3, kTable), setzi(4, kPhaseCode), call(9, entry)};
  };
  const NativeCase cases[] = {
      {"through the routine", memory, copy_then_host_run(Runtime::host_run),
       [](const Tile& t) {
         EXPECT_EQ(words_of(t, 0x70000, 4), (std::vector<std::uint32_t>{1, 2, 3, 4}));
         // The copy already read 1 to 4 before the phase wrote 7, 8 and 9 over the first three
         // source words. The fourth word is untouched.
         EXPECT_EQ(words_of(t, 0x50000, 4), (std::vector<std::uint32_t>{7, 8, 9, 4}));
       }},
      {"entered past its wait", memory, copy_then_host_run(Runtime::host_run + 4), nullptr,
       TileException::WorkerHazard},
  };
  run_cases(cases);
}

// Start-up checks the runtime descriptor against the code it describes, and the state
// block against what packaging patched into the entry routine: one value off, and the
// tile stops at start-up.
TEST(Natives, StartUpChecksEveryRuntimeValue) {
  const std::uint32_t d = Runtime::descriptor;
  const std::uint32_t entry_setzi = Runtime::entry;  // the entry routine's setzi words, in register order from $m15
  // Reads the word load placed and writes back the changed value, so each edit is relative to the
  // correct runtime.
  auto word = [](std::uint32_t address, std::function<std::uint32_t(std::uint32_t)> change) {
    return [=](Simulator& s) { s.tile(0).memory.write_word(address, change(s.tile(0).memory.read_word(address))); };
  };
  auto plus = [](std::uint32_t delta) { return [=](std::uint32_t w) { return w + delta; }; };
  // reg_index is a word index into the entry routine, not a register number. Index 4 is setzi(3,
  // …), index 5 is setzi(4, worker_base), and index 8 is setzi(7, completion_word). The delta is
  // added to the whole encoded word.
  auto set_immediate = [&](std::uint32_t reg_index, std::uint32_t delta) {
    return word(entry_setzi + 4 * reg_index, plus(delta));
  };
  // Descriptor offsets follow the runtime's descriptor words: magic at +0, state at +4, and so on
  // to the stack top at +40. Fields packed into one word are shifted by adding 1 << 8 or 1 << 16.
  const std::pair<const char*, std::function<void(Simulator&)>> cases[] = {
      {"magic", word(d, plus(1))},
      {"state block moved by 32 bytes", word(d + 4, plus(32))},
      {"state block / 32", word(d + 16, plus(1u << 16))},
      {"completion routine", word(d + 8, plus(4))},
      {"completion routine's high word", word(d + 12, plus(1))},
      {"entry, words from the image base", word(d + 16, plus(1))},
      {"stack / 16 at the top", word(d + 20, plus(0x40))},
      {"stack / 16 one step below the runtime's stack", word(d + 20, plus(0xFFFFFFFF))},
      {"descriptor / 8", word(d + 20, plus(1u << 16))},
      {"worker count", word(d + 24, plus(1))},
      {"version", word(d + 24, plus(1u << 8))},
      {"state words", word(d + 24, plus(1u << 16))},
      {"worker barrier off by one word", word(d + 28, plus(1))},
      {"host run routine", word(d + 32, plus(1))},
      {"repeat call", word(d + 36, plus(4))},
      {"stack top", word(d + 40, plus(16))},
      {"worker-synchronisation base", set_immediate(4, 1)},
      {"worker-synchronisation base of the next tile", set_immediate(4, 8)},
      {"host run routine without its wait for the workers", word(Runtime::host_run, plus(1))},
      {"worker base moved by 4", set_immediate(5, 4)},
      {"PRNG seed base", set_immediate(6, 8)},
      {"host staging address outside the exchange window", set_immediate(7, 0x8000)},
      {"completion address", set_immediate(8, 4)},
      {"a state word start-up does not fill", word(Runtime::state + 36, plus(1))},
      {"the worker barrier's state block operand", word(Runtime::worker_barrier + 4, plus(4))},
      {"the entry stub", word(kEntry, plus(4))},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    auto sim = executing(1);
    Program p;
    p << complete();
    load(*sim, 0, p);
    edit(*sim);
    sim->start_loaded_tiles();
    const Tile& t = sim->tile(0);
    EXPECT_EQ(ryn_driver::exception_from_status(t.contexts[0].status), TileException::InvalidOperand);
    // The start-up trap is the entry routine's sixteenth word: 15 words × 4 bytes = 60.
    EXPECT_EQ(t.contexts[0].program_counter, Runtime::entry + 60);  // the start-up trap
  }
  // Unchanged, the program runs.
  auto sim = executing(1);
  Program p;
  p << complete();
  load(*sim, 0, p);
  sim->start_loaded_tiles();
  EXPECT_EQ(sim->tile(0).contexts[0].status, 0u);
  // Start-up succeeded and branched to the program, whose first word is the completion trap: the
  // pc is still kProgram.
  EXPECT_EQ(sim->tile(0).contexts[0].program_counter, kProgram);
}

// A template frame at 0x5F000 naming record halves at 0x62000 (40 words) and 0x62100
// (10 words); each record word starts as 10 times its slot.
void template_frame(Simulator& s) {
  // The frame words are the two half addresses, then their word counts.
  words_at(s, 0x5F000, {0x62000, 0x62100, 40, 10});
  std::vector<std::uint32_t> record(50);
  // Slot i starts as 10 × i, so slot 1 is 10, slot 2 is 20 and slot 35 is 350 in the primary half.
  for (std::uint32_t i = 0; i < 50; ++i) record[i] = 10 * (i % 40);
  words_at(s, 0x62000, std::vector<std::uint32_t>(record.begin(), record.begin() + 40));
  words_at(s, 0x62100, std::vector<std::uint32_t>(record.begin(), record.begin() + 10));
}

TEST(Natives, TemplatePatch) {
  // From offset 1, two groups: slots 1 (delta -3), 6 (new word) and 35 (delta +100).
  const std::vector<std::uint32_t> part = {1u | 2u << 16, 1u << 0 | 1u << 5, 1u << 2, 0b101, 0xFFFDu | 100u << 16,
                                           0xDEADBEEF};
  // Register 11 holds the frame and register 3 the patch at 0x5E000, which with_part fills with
  // `part`.
  const std::vector<std::uint32_t> call_it = {setzi(11, 0x5F000), setzi(3, 0x5E000), native(NativeTrap::TemplatePatch),
                                              kState};
  auto with_part = [&](Simulator& s) {
    template_frame(s);
    words_at(s, 0x5E000, part);
  };
  // Register 7 selects the record half: 0 the primary (40 words), 1 the secondary (10 words).
  std::vector<std::uint32_t> primary = {setzi(7, 0)}, secondary = {setzi(7, 1)};
  primary.insert(primary.end(), call_it.begin(), call_it.end());
  secondary.insert(secondary.end(), call_it.begin(), call_it.end());
  const NativeCase cases[] = {
      {"primary half", with_part, primary,
       [](const Tile& t) {
         // Slot 1 starts at 10; 10 − 3 = 7.
         EXPECT_EQ(t.memory.read_word(0x62000 + 4 * 1), 7u);
         EXPECT_EQ(t.memory.read_word(0x62000 + 4 * 6), 0xDEADBEEFu);
         // Slot 35 starts at 350; 350 + 100 = 450.
         EXPECT_EQ(t.memory.read_word(0x62000 + 4 * 35), 450u);
         // Slot 2 is not named by the patch and keeps 20.
         EXPECT_EQ(t.memory.read_word(0x62000 + 4 * 2), 20u);
       }},
      // Slot 35 lies beyond the secondary half's 10 words.
      {"a slot beyond the record half", with_part, secondary, nullptr, TileException::InvalidOperand},
  };
  run_cases(cases);
}

// Blocks that cross 4 KiB chunks, with signed zeros and negative values.
struct GemmBlocks {
  // Rows, inner and columns, as fill uses them.
  static constexpr GemmBlockShape shape{3, 8, 64};
  // Left is 3 × 8 floats (96 bytes) and crosses 0x61000. Right is 2048 bytes and crosses 0x64000.
  // Output is 768 bytes and crosses 0x68000.
  static constexpr std::uint32_t left = 0x60FF0, right = 0x63F00, output = 0x67FE0;
  std::vector<std::uint8_t> a, b, c;
  GemmBlocks() {
    auto fill = [](std::size_t n, int seed) {
      std::vector<std::uint8_t> bytes(4 * n);
      for (std::size_t i = 0; i < n; ++i) {
        // Every seventh value is −0.0. The rest are ((i × 37 + seed) mod 23 − 11) / 8, exact in
        // float: i = 1 with seed 1 gives 38 mod 23 = 15, so 4 / 8 = 0.5.
        const float v = (i % 7 == 0) ? -0.0f : std::ldexp(static_cast<float>((i * 37 + seed) % 23) - 11.0f, -3);
        ryn_support::store_le32(bytes.data() + 4 * i, std::bit_cast<std::uint32_t>(v));
      }
      return bytes;
    };
    a = fill(shape.rows * shape.inner, 1);
    b = fill(shape.inner * shape.columns, 2);
    c = fill(shape.rows * shape.columns, 3);
  }
  void place(Simulator& s) const {
    s.load_tile(0, left, a);
    s.load_tile(0, right, b);
    s.load_tile(0, output, c);
  }
  std::vector<std::uint8_t> expected(bool init) const {
    // The reference starts from the original output block, so accumulate cases add onto c, as the
    // device kernel must.
    std::vector<std::uint8_t> out = c;
    EXPECT_TRUE(gemm_f32_block(shape, init, a, b, out));
    return out;
  }
};

std::vector<std::uint32_t> gemm_call(NativeTrap trap, std::uint32_t rows, std::uint32_t inner,
                                     std::uint32_t left = GemmBlocks::left) {
  // Registers 2, 3 and 4 are output, left and right. The operand words after the state block are
  // rows, inner and 64 columns.
  return {setzi(2, GemmBlocks::output), setzi(3, left), setzi(4, GemmBlocks::right), native(trap), kState, rows, inner,
          64};
}

TEST(Natives, GemmKernelsComputeTheirBlocksInPlace) {
  const GemmBlocks blocks;
  const std::uint32_t bytes = 4 * 3 * 64;
  auto place = [&](Simulator& s) { blocks.place(s); };
  auto expect = [&](bool init) {
    return [&, init](const Tile& t) {
      EXPECT_EQ(t.memory.bytes(GemmBlocks::output, bytes), blocks.expected(init));
      // Three setzi words, then the kernel's cost for 3 × 8 × 64 = 1536 multiply-adds, then the
      // native call.
      EXPECT_EQ(t.core.cycles,
                Runtime::startup_cycles + 3 * costs::word + costs::gemm(3 * 8 * 64) + costs::native_call);
    };
  };
  const NativeCase cases[] = {
      {"init, large rows", place, gemm_call(NativeTrap::GemmF32InitLargeRows, 3, 8), expect(true)},
      {"init, small rows", place, gemm_call(NativeTrap::GemmF32InitSmallRows, 3, 8), expect(true)},
      {"accumulate, large rows", place, gemm_call(NativeTrap::GemmF32AccumulateLargeRows, 3, 8), expect(false)},
      {"accumulate, small rows", place, gemm_call(NativeTrap::GemmF32AccumulateSmallRows, 3, 8), expect(false)},
      {"an inner dimension the kernels do not support", place, gemm_call(NativeTrap::GemmF32InitLargeRows, 2, 12),
       nullptr, TileException::InvalidOperand},
      {"a left block past tile memory", place, gemm_call(NativeTrap::GemmF32InitLargeRows, 3, 8, 0xE7FC0), nullptr,
       TileException::InvalidMemoryAddress},
      {"dimensions whose byte counts overflow", place, gemm_call(NativeTrap::GemmF32InitLargeRows, 1u << 31, 1u << 31),
       nullptr, TileException::InvalidMemoryAddress},
  };
  run_cases(cases);
}

TEST(Natives, CopyU64) {
  auto source = [](Simulator& s) {
    std::vector<std::uint32_t> words(26);
    for (std::uint32_t i = 0; i < 26; ++i) words[i] = 0x100 + i;
    // Words 0x100 to 0x119 from 0x60FF8: two before the 0x61000 boundary, and 24 after it.
    words_at(s, 0x60FF8, words);
  };
  // 13 units: 2 per worker and 1 left over.
  auto copy = [](std::uint32_t destination, std::uint32_t share) {
    return std::vector<std::uint32_t>{setzi(2, destination), setzi(3, 0x60FF8), setzi(4, 0x60FF8), setzi(5, 13),
                                      setzi(6, share), setzi(7, 1), native(NativeTrap::CopyU64), kState, 6};
  };
  const NativeCase cases[] = {
      {"13 units across a chunk boundary", source, copy(0x70FF0, 2),
       [](const Tile& t) {
         // 13 units × 8 bytes = 104 bytes = 26 words, compared against the source.
         EXPECT_EQ(words_of(t, 0x70FF0, 26), words_of(t, 0x60FF8, 26));
         // The word just past 104 bytes stays poison, so nothing beyond the units is written.
         EXPECT_EQ(t.memory.read_word(0x70FF0 + 104), TileMemory::poison_word);
         // Six setzi words precede the trap, then the copy's cost for 104 bytes.
         EXPECT_EQ(t.core.cycles, Runtime::startup_cycles + 6 * costs::word + costs::copy(104) + costs::native_call);
       }},
      {"a worker share that does not match the units", source, copy(0x70FF0, 3), nullptr,
       TileException::InvalidOperand},
      {"a destination that is not 8-byte aligned", source, copy(0x70FF4, 2), nullptr,
       TileException::InvalidMemoryAddress},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace ryn_sim
