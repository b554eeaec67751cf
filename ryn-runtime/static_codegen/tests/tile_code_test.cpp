// The tile code builder, host phase code and cycle sample code.

#include "ryn_runtime/static_codegen/tile_code.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "ryn_exchange/error.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using Words = std::vector<std::uint32_t>;

// Gives each of the four runtime routines its own address, so expected call words below can only
// match if the right symbol was looked up.
SymbolTable runtime_symbols() {
  return {{std::string(kRepeatCall), 0x4C300},
          {std::string(kHostRun), 0x4C400},
          {std::string(kSampleCycle), 0x4C500},
          {std::string(kSampleCycleNext), 0x4C600}};
}

// Each case runs on a TileCode that already holds one word, so a refused builder is shown to
// append nothing at all; even jump, which appends two words on success, leaves none when its first
// step is refused.
TEST(TileCode, BuildersEncodeTheirWordOrAppendNothing) {
  // The cases sit on encoding limits: setzi takes 0xFFFFF but not 0x100000, registers stop at 15,
  // add takes -32768 but not 32768, ld32 and st32 offsets stop at 4095, and branch and call
  // targets must be multiples of 4.
  struct Case {
    const char* name;
    std::function<std::expected<void, Error>(TileCode&)> build;
    Words words;         // appended on success
    // Null means the build must succeed; otherwise the text that must end the error's display.
    const char* reason;  // display on failure
  } cases[] = {
      {"setzi", [](TileCode& c) { return c.setzi(3, 0xFFFFF); }, {0x193FFFFF}, nullptr},
      {"setzi wide", [](TileCode& c) { return c.setzi(3, 0x100000); }, {}, "setzi operand"},
      {"setzi register", [](TileCode& c) { return c.setzi(16, 1); }, {}, "setzi operand"},
      {"put special", [](TileCode& c) { return c.put_special(0xA6, 8); }, {0x438080A6}, nullptr},
      {"put special register", [](TileCode& c) { return c.put_special(0xA6, 16); }, {}, "put source register"},
      {"add lowest", [](TileCode& c) { return c.add_immediate(11, 11, -32768); }, {0x22BB8000}, nullptr},
      {"add too large", [](TileCode& c) { return c.add_immediate(16, 11, 32768); }, {}, "add immediate operand"},
      {"add register", [](TileCode& c) { return c.add_immediate(16, 11, 8); }, {}, "add register operand"},
      {"brz", [](TileCode& c) { return c.brz(0, 0x1FFFFC); }, {0x1307FFFF}, nullptr},
      {"brz unaligned", [](TileCode& c) { return c.brz(0, 0x4C002); }, {}, "brz operand"},
      {"call high", [](TileCode& c) { return c.call(0x100000, 10); }, {0x18A40000}, nullptr},
      {"call unaligned", [](TileCode& c) { return c.call(0x4C102, 10); }, {}, "call operand"},
      {"call too far", [](TileCode& c) { return c.call(0x200000, 10); }, {}, "call operand"},
      {"jump", [](TileCode& c) { return c.jump(0x4C200); }, {0x1904C200, 0x43000000}, nullptr},
      {"jump too far", [](TileCode& c) { return c.jump(0x100000); }, {}, "setzi operand"},
      {"ld32", [](TileCode& c) { return c.ld32(0, 11, 15, 4095); }, {0x01B0FFFF}, nullptr},
      {"ld32 offset", [](TileCode& c) { return c.ld32(0, 11, 15, 4096); }, {}, "ld32 operand"},
      {"st32", [](TileCode& c) { return c.st32(0, 11, 15, 0); }, {0x4FB0F000}, nullptr},
      {"st32 offset", [](TileCode& c) { return c.st32(0, 11, 15, 4096); }, {}, "st32 operand"},
      {"branch", [](TileCode& c) { return c.branch(9); }, {0x43900000}, nullptr},
      {"branch register", [](TileCode& c) { return c.branch(16); }, {}, "branch register"},
  };
  for (const auto& c : cases) {
    TileCode code;
    // An arbitrary word already in the buffer, which every case must keep as its first word.
    code.instruction(0x41800003);
    auto result = c.build(code);
    Words expected{0x41800003};
    // With no case words, the expected buffer is the prefix alone, which is how "appends nothing"
    // is checked.
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(code.words, expected) << c.name;
    if (c.reason) {
      ASSERT_FALSE(result) << c.name;
      // A refusal must carry an ryn_exchange::ExchangeError; a null here fails the case before its
      // display text is compared.
      const auto* lower = result.error().as<ryn_exchange::ExchangeError>();
      ASSERT_NE(lower, nullptr) << c.name;
      EXPECT_EQ(result.error().display(), std::string("exchange schedule is not encodable: ") + c.reason);
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(TileCode, SymbolsAndGeneratedAddresses) {
  auto symbols = runtime_symbols();
  EXPECT_EQ(symbol(symbols, kHostRun).value(), 0x4C400u);
  // The missing-symbol error names the full symbol that kernel_symbol builds from "copy_u64".
  EXPECT_EQ(symbol(symbols, kernel_symbol("copy_u64")).error().display(),
            "static runtime has no ryn_stack_copy_u64 symbol");

  // The address is base plus four bytes per index: 0x50000 + 3 * 4 = 0x5000C, and 0x3FFFFFFF * 4 =
  // 0xFFFFFFFC still fits in 32 bits.
  EXPECT_EQ(generated_address(0x50000, 3).value(), 0x5000Cu);
  EXPECT_EQ(generated_address(0, 0x3FFFFFFF).value(), 0xFFFFFFFCu);
  // 0x40000000 * 4 is 2^32, so the offset alone overflows; next, 8 + 0x3FFFFFFE * 4 is 2^32, so
  // only the sum overflows.
  EXPECT_EQ(generated_address(0, 0x40000000).error().display(), "generated code offset overflow");
  EXPECT_EQ(generated_address(8, 0x3FFFFFFE).error().display(), "generated code address overflow");
  EXPECT_EQ(generated_address(0, std::uint64_t{1} << 32).error().display(),
            "out of range integral type conversion attempted");
}

TEST(HostPhases, GroupsAndTheirCalls) {
  auto symbols = runtime_symbols();
  // Adjacent inactive phases (0x100, 0x200) become one repeat call that starts at the first;
  // adjacent active phases at the same address (0x300) become one host run that uses the first
  // table, 0x9000; 0x400 stands alone.
  std::vector<HostPhaseCall> phases{
      {0x100, false, std::nullopt}, {0x200, false, std::nullopt}, {0x300, true, 0x9000},
      {0x300, true, 0x9100},        {0x400, true, 0x9200},
  };
  TileCode code;
  ASSERT_TRUE(emit_host_phases(code, symbols, phases));
  EXPECT_EQ(code.words, (Words{
                            0x19200002, 0x19300100, 0x189130C0,              // repeat call: 2 from 0x100
                            0x19200002, 0x19309000, 0x19400300, 0x18913100,  // host run: 2 at 0x300
                            0x19200001, 0x19309200, 0x19400400, 0x18913100,  // host run: 1 at 0x400
                        }));
}

// A call standing for several phases emits what as many single-phase calls would.
TEST(HostPhases, CallsForSeveralPhasesCountAsThatMany) {
  auto symbols = runtime_symbols();
  // Three inactive phases, two active ones at 0x300, then one more inactive phase, each written
  // out as a separate entry.
  const std::vector<HostPhaseCall> single{
      {0x100, false, std::nullopt}, {0x100, false, std::nullopt}, {0x100, false, std::nullopt},
      {0x300, true, 0x9000},        {0x300, true, 0x9100},        {0x100, false, std::nullopt},
  };
  // The fourth field gives a phase count, so 2 + 1 inactive phases must merge into the same repeat
  // call that three single entries produce.
  const std::vector<HostPhaseCall> runs{
      {0x100, false, std::nullopt, 2}, {0x100, false, std::nullopt, 1}, {0x300, true, 0x9000, 2},
      {0x100, false, std::nullopt, 1},
  };
  TileCode expected;
  ASSERT_TRUE(emit_host_phases(expected, symbols, single));
  TileCode code;
  ASSERT_TRUE(emit_host_phases(code, symbols, runs));
  EXPECT_EQ(code.words, expected.words);
  EXPECT_EQ(code.words[0], 0x19200003u);  // three inactive phases in one repeat call
}

TEST(HostPhases, Refusals) {
  auto symbols = runtime_symbols();
  TileCode code;
  // An active phase needs a descriptor table; without one, nothing can be emitted for it.
  const HostPhaseCall no_table{0x300, true, std::nullopt};
  EXPECT_EQ(emit_host_phases(code, symbols, std::span(&no_table, 1)).error().display(),
            "active host run has no descriptor table");

  // The repeat-call routine is required whatever the phases, even none.
  symbols.erase(std::string(kRepeatCall));
  EXPECT_EQ(emit_host_phases(code, symbols, {}).error().display(),
            "static runtime has no ryn_stack_static_repeat_call symbol");

  // A table with the repeat-call routine alone is enough only for inactive phases; one active
  // phase makes the host-run symbol required.
  SymbolTable only_repeat{{std::string(kRepeatCall), 0x4C300}};
  const HostPhaseCall active{0x300, true, 0x9000};
  EXPECT_EQ(emit_host_phases(code, only_repeat, std::span(&active, 1)).error().display(),
            "static runtime has no ryn_stack_static_host_run symbol");
}

TEST(CycleSamples, InitialAndNext) {
  auto symbols = runtime_symbols();
  TileCode code;
  // The first sample's word carries the address 0xA0010 given here.
  ASSERT_TRUE(emit_cycle_sample(code, symbols, 0xA0010));
  ASSERT_TRUE(emit_next_cycle_sample(code, symbols, true));
  ASSERT_TRUE(emit_next_cycle_sample(code, symbols, false));
  EXPECT_EQ(code.words, (Words{0x192A0010, 0x18A13140, 0x18A13180}));

  // With an empty symbol table, nullopt and false succeed but the true case is refused; after all
  // three calls the buffer still holds only the three words from above.
  SymbolTable none;
  EXPECT_TRUE(emit_next_cycle_sample(code, none, std::nullopt));
  EXPECT_TRUE(emit_next_cycle_sample(code, none, false));
  EXPECT_EQ(emit_next_cycle_sample(code, none, true).error().display(),
            "static runtime has no ryn_stack_static_sample_cycle_next symbol");
  EXPECT_EQ(code.words.size(), 3u);
}

}  // namespace
}  // namespace ryn_runtime::static_codegen
