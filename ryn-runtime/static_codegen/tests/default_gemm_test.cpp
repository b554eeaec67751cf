// The code generator on the default GEMM: every tile's compact run, every tile's
// program, and one decoding of the words back to the calls they make.

#include <gtest/gtest.h>

#include "default_gemm.hpp"
#include "ryn_runtime/static_codegen/compact_runs.hpp"
#include "ryn_runtime/static_codegen/emitter.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using namespace testing_gemm;
namespace ex = ryn_exchange;

// What a program does, one line per call, jump, special write or exchange entry, with
// the registers loaded since the previous one.
std::vector<std::string> decode_calls(const std::vector<std::uint8_t>& bytes) {
  // One entry per call, branch, special write or unrecognised word. SetziM adds no entry of its
  // own.
  std::vector<std::string> events;
  // Values last written by SetziM, so BrM and PutSpecialM can print what their register holds. A
  // register that was never loaded reads as 0.
  std::uint32_t regs[16] = {};
  std::string loaded;
  // Words are read little-endian, and any trailing bytes short of a whole word are ignored.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // The top byte is widened before the 24-bit shift so that a byte above 0x7F is not shifted
    // into the sign of an int.
    const std::uint32_t w = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | std::uint32_t{bytes[i + 3]} << 24;
    switch (ex::decode(w)) {
      // Loads only collect in `loaded`, so they appear on the next call line. This is how a call
      // shows its operand registers.
      case ex::Opcode::SetziM: {
        const auto r = ex::format::SetziM_reg.get(w);
        regs[r] = ex::format::SetziM_immediate.get(w);
        loaded += fmt::format(" m{}={:#x}", r, regs[r]);
        break;
      }
      case ex::Opcode::CallM:
        // The target field counts words, so multiplying by 4 gives the byte address. Clearing
        // `loaded` afterwards means each call lists only the loads made since the previous entry.
        events.push_back(fmt::format("call {:#x} via m{}{}", 4 * ex::format::CallM_target_word.get(w),
                                     ex::format::CallM_return_reg.get(w), loaded));
        loaded.clear();
        break;
      case ex::Opcode::BrM:
        events.push_back(fmt::format("branch to {:#x}", regs[ex::format::BrM_reg.get(w)]));
        loaded.clear();
        break;
      case ex::Opcode::PutSpecialM:
        events.push_back(fmt::format("special {:#x} = {}", ex::format::PutSpecialM_special.get(w),
                                     regs[ex::format::PutSpecialM_reg.get(w)]));
        loaded.clear();
        break;
      // Unrecognised words do not clear `loaded`. Loads made before a raw word such as the
      // exchange entry therefore still attach to the following call.
      default:
        events.push_back(fmt::format("word {:#x}", w));
        break;
    }
  }
  return events;
}

// The calls the tile's program must make, read from its lowered steps and runs.
std::vector<std::string> expected_calls(const ryn_compiler::LoweredTileProgram& program,
                                        const std::vector<std::uint32_t>& plans, const ExchangeComputeRun& run,
                                        const SymbolTable& symbols) {
  // `symbols.at` throws on a missing name, so an absent symbol fails the test instead of yielding
  // a default address.
  auto at = [&](std::string_view name) { return symbols.at(std::string(name)); };
  // These match the four exchange set-up words the emitter writes first. The comparison is by
  // whole vector, so their order matters.
  std::vector<std::string> calls{"special 0xa7 = 0", "special 0xa4 = 0", "special 0xa6 = 1"};
  std::size_t plan = 0;
  // `s` advances inside the body: by twice the iteration count for the run, otherwise by one.
  for (std::size_t s = 0; s < program.steps.size();) {
    const auto& step = program.steps[s];
    // The run is one call through m9, with m2 as the iterations, m3 as the table, m4 as the
    // output, m5 and m6 as the two inputs and m7 as the kernel address. The command is taken from
    // step s+1 alone.
    if (s == run.start_step) {
      const auto& c = program.steps[s + 1].as_compute()->command;
      calls.push_back(fmt::format("call {:#x} via m9 m2={:#x} m3={:#x} m4={:#x} m5={:#x} m6={:#x} m7={:#x}",
                                  at(kExchangeComputeRun), run.iterations, run.table_address, c.output_address,
                                  c.input_addresses[0], c.input_addresses[1],
                                  at(kernel_symbol(c.specialization.operation))));
      // Each iteration consumes one plan address and two steps. For example, 31 iterations skip 31
      // plans and 62 steps.
      plan += run.iterations;
      s += 2 * run.iterations;
      continue;
    }
    if (const auto* e = step.as_exchange()) {
      calls.push_back("word 0x41800003");
      // A row whose first word is 0x40C00000 gets no barrier call.
      if (e->row->front() != 0x40C00000) calls.push_back(fmt::format("call {:#x} via m7", at(kWorkerBarrier)));
      calls.push_back(fmt::format("call {:#x} via m10", plans.at(plan++)));
    } else if (const auto* c = step.as_compute()) {
      // The output goes in m2. Inputs and then arguments fill consecutive registers starting at
      // m3.
      std::string loads = fmt::format(" m2={:#x}", c->command.output_address);
      int r = 3;
      for (std::uint32_t v : c->command.input_addresses) loads += fmt::format(" m{}={:#x}", r++, v);
      for (std::uint32_t v : c->command.arguments) loads += fmt::format(" m{}={:#x}", r++, v);
      calls.push_back(fmt::format("call {:#x} via m10{}", at(kernel_symbol(c->command.specialization.operation)), loads));
    }
    ++s;
  }
  calls.push_back(fmt::format("branch to {:#x}", at(kComplete)));
  return calls;
}

// Each of the 1,472 tiles must plan as exactly one compact run that starts at step 2 and covers 31
// exchange/compute pairs.
TEST(DefaultGemmCode, EveryTileHasOneRunOf31IterationsFromStep2) {
  const auto& tiles = default_gemm_tiles();
  ASSERT_EQ(tiles.programs.size(), 1472u);
  for (std::size_t t = 0; t < tiles.programs.size(); ++t) {
    auto runs = plan_exchange_compute_runs(tiles.programs[t], tiles.plan_addresses[t], tiles.plan_end[t], true);
    ASSERT_TRUE(runs) << t << ": " << runs.error().display();
    ASSERT_EQ(runs->runs.size(), 1u) << t;
    const auto& run = runs->runs[0];
    EXPECT_EQ(run.start_step, 2u) << t;
    EXPECT_EQ(run.iterations, 31u) << t;
    // `place_rows` starts at 0x58000 and only adds 4 per word to 8-aligned starts, so `plan_end`
    // is already a multiple of 4 and this equals `plan_end`.
    EXPECT_EQ(run.table_address, (tiles.plan_end[t] + 3) & ~3u) << t;
    // The table holds one 4-byte entry per iteration. For example, a table at 0x58100 leaves the
    // cursor at 0x5817C.
    EXPECT_EQ(runs->cursor, run.table_address + 4 * 31) << t;
  }
}

TEST(DefaultGemmCode, EveryTileEmitsAndDecodesBackToItsCalls) {
  const auto& tiles = default_gemm_tiles();
  // One entry per routine and per kernel the tiles call.
  EXPECT_EQ(tiles.symbols.size(), kRuntimeSymbols.size() + tiles.kernels.size());
  // AMissingKernelSymbolIsNamed relies on this kernel being present.
  EXPECT_TRUE(tiles.kernels.contains("copy_u64"));
  // The length of every tile's code is collected here. The final check expects a single value.
  std::set<std::size_t> lengths;
  for (std::size_t t = 0; t < tiles.programs.size(); ++t) {
    const auto& program = tiles.programs[t];
    auto runs = plan_exchange_compute_runs(program, tiles.plan_addresses[t], tiles.plan_end[t], true);
    ASSERT_TRUE(runs);
    auto bytes = emit(program, tiles.symbols, tiles.plan_addresses[t], runs->runs, {}, {}, nullptr, 0x60000, 1);
    ASSERT_TRUE(bytes) << t << ": " << bytes.error().display();
    lengths.insert(bytes->size());
    ASSERT_EQ(decode_calls(*bytes), expected_calls(program, tiles.plan_addresses[t], runs->runs[0], tiles.symbols))
        << "tile " << t;

    // The sizing pass: every name at the entry stub and base 0 gives the same length.
    SymbolTable sizing = tiles.symbols;
    // Moving every name to one address and the base to 0 changes only operand fields. The byte
    // count must therefore stay the same.
    for (auto& [name, address] : sizing) address = 0x4C010;
    auto sized = emit(program, sizing, tiles.plan_addresses[t], runs->runs, {}, {}, nullptr, 0, 1);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->size(), bytes->size());
  }
  // Exchange set-up 4, entry and barrier and plan 3 twice, two kernel calls 4 and 7,
  // the run 7 and the final jump 2.
  EXPECT_EQ(lengths, (std::set<std::size_t>{4 * (4 + 3 + 4 + 7 + 3 + 7 + 2)}));
}

// With no runs passed, tile 0's steps are emitted one by one, and looking up the copy kernel fails
// with the symbol's name in the message.
TEST(DefaultGemmCode, AMissingKernelSymbolIsNamed) {
  const auto& tiles = default_gemm_tiles();
  SymbolTable symbols = tiles.symbols;
  symbols.erase("ryn_stack_copy_u64");
  auto bytes = emit(tiles.programs[0], symbols, tiles.plan_addresses[0], {}, {}, {}, nullptr, 0x60000, 1);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "static runtime has no ryn_stack_copy_u64 symbol");
}

}  // namespace
}  // namespace ryn_runtime::static_codegen
