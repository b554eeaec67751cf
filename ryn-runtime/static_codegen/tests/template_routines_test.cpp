// Template value loads, the template exchange routine and template bodies.

#include "ryn_runtime/static_codegen/template_routines.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"
#include "words.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using namespace words;
using Words = std::vector<std::uint32_t>;
using TV = TemplateValue;

// Fixed addresses for the exchange routine, the mul kernel and the sample routine. kSymbols binds
// the kernel and sample names to them, so the expected call words can be written out.
constexpr std::uint32_t kExchangeRoutine = 0x60100;
constexpr std::uint32_t kKernel = 0x4D000;
constexpr std::uint32_t kNextSample = 0x4C600;

const SymbolTable kSymbols{{"ryn_stack_mul", kKernel}, {std::string(kSampleCycleNext), kNextSample}};

TEST(TemplateValueLoads, EveryKindOfValue) {
  constexpr std::uint32_t S = 0x9A000;
  struct Case {
    TemplateValue value;
    Words words;
  } cases[] = {
      {{TV::Constant{5}}, {setzi(3, 5)}},
      {{TV::Record{1}}, {ld32(1, 11, 0), ld32(3, 1, 1)}},
      {{TV::Record{3}}, {ld32(1, 11, 1), ld32(3, 1, 1)}},
      {{TV::RecordOffset{0, 40000}}, {ld32(1, 11, 0), ld32(3, 1, 0), add(3, 3, 32767), add(3, 3, 7233)}},
      {{TV::RecordOffset{0, -40000}}, {ld32(1, 11, 0), ld32(3, 1, 0), add(3, 3, -32768), add(3, 3, -7232)}},
      {{TV::RecordOffset{2, 32767}}, {ld32(1, 11, 1), ld32(3, 1, 0), add(3, 3, 32767)}},
      {{TV::RecordOffset{0, INT32_MIN}}, [] {
         Words w{ld32(1, 11, 0), ld32(3, 1, 0)};
         w.insert(w.end(), 65536, add(3, 3, -32768));
         return w;
       }()},
      {{TV::Shared{2}}, {setzi(1, S), ld32(3, 1, 2)}},
  };
  for (const auto& c : cases) {
    TileCode code;
    // Loads each value into register 3 with shared base S and record split 2. Slots below the
    // split are read through a pointer loaded into register 1 from word 0 at register 11; the
    // others are read through word 1 at index slot minus split, so Record{3} reads index 1.
    // Offsets are added in steps of at most 32767 or -32768, e.g. 40000 = 32767 + 7233.
    ASSERT_TRUE(emit_template_value(code, c.value, 3, S, 2)) << testing::PrintToString(c.value);
    EXPECT_EQ(code.words, c.words) << testing::PrintToString(c.value);
  }

  // Record{4098} lies at secondary index 4096 and Shared{4096} at index 4096; neither is encodable
  // in ld32, and 0x100000 does not fit setzi.
  TileCode code;
  EXPECT_EQ(emit_template_value(code, {TV::Record{4096 + 2}}, 3, S, 2).error().display(),
            "exchange schedule is not encodable: ld32 operand");
  EXPECT_EQ(emit_template_value(code, {TV::Shared{4096}}, 3, S, 2).error().display(),
            "exchange schedule is not encodable: ld32 operand");
  EXPECT_EQ(emit_template_value(code, {TV::Constant{0x100000}}, 3, S, 2).error().display(),
            "exchange schedule is not encodable: setzi operand");
}

TEST(TemplateExchangeRoutine, SixWordsThatSkipTheBarrierWhenIdle) {
  TileCode code;
  code.words.assign(4, 0);
  // The routine goes after the 4 existing words, so from base 0x60000 it starts at 0x60010.
  auto address = emit_static_template_exchange(code, 0x4C100, 0x60000);
  ASSERT_TRUE(address);
  const std::uint32_t a = 0x60010;
  EXPECT_EQ(*address, a);
  // When register 0 is zero, the brz at a + 4 jumps to a + 12 and skips the call to 0x4C100. Both
  // paths then set register 10 to a + 20, the final br(9), before br(8).
  EXPECT_EQ(Words(code.words.begin() + 4, code.words.end()),
            (Words{0x41800003, brz(0, a + 12), call(0x4C100, 7), setzi(10, a + 20), br(8), br(9)}));
}

// Sets the name, record split 2 and shared address 0x9A000 around the given steps.
StaticTemplatePlan plan_with(std::vector<StaticTemplateStep> steps) {
  StaticTemplatePlan plan;
  plan.name = "wave";
  plan.record_split = 2;
  plan.shared_address = 0x9A000;
  plan.steps = std::move(steps);
  return plan;
}

// The body's framing words when the flag is true; with the flag false the two loads from words 4
// and 5 at register 11 are dropped, as the idle test shows.
const Words kPrologue{add(11, 11, -16), ld32(2, 11, 4), ld32(3, 11, 5), st32(2, 11, 0), st32(3, 11, 1),
                      st32(9, 11, 2)};
const Words kEpilogue{ld32(9, 11, 2), add(11, 11, 16), br(9)};

// The body's words between prologue and epilogue, emitted at base 0x70000.
Words body_steps(const StaticTemplatePlan& plan, const std::vector<bool>* flags = nullptr) {
  TileCode code;
  auto result = emit_static_template_body(code, plan, kSymbols, kExchangeRoutine, 0x70000, true, flags);
  EXPECT_TRUE(result) << (result ? "" : result.error().display());
  // A body too short to hold both frames is returned empty after the failure is reported, so the
  // iterator arithmetic below never runs past the vector.
  if (code.words.size() < kPrologue.size() + kEpilogue.size()) return {};
  EXPECT_EQ(Words(code.words.begin(), code.words.begin() + 6), kPrologue);
  EXPECT_EQ(Words(code.words.end() - 3, code.words.end()), kEpilogue);
  return Words(code.words.begin() + 6, code.words.end() - 3);
}

TEST(TemplateBody, IdleOnlyBodyIsPrologueAndEpilogue) {
  TileCode code;
  ASSERT_TRUE(emit_static_template_body(code, plan_with({{StaticTemplateStep::Idle{}}}), kSymbols, kExchangeRoutine,
                                        0, true, nullptr));
  // Idle steps emit nothing, leaving only the 9 framing words.
  EXPECT_EQ(code.words.size(), 9u);

  TileCode registers;
  ASSERT_TRUE(emit_static_template_body(registers, plan_with({}), kSymbols, kExchangeRoutine, 0, false, nullptr));
  EXPECT_EQ(registers.words, (Words{add(11, 11, -16), st32(2, 11, 0), st32(3, 11, 1), st32(9, 11, 2), ld32(9, 11, 2),
                                    add(11, 11, 16), br(9)}));
}

TEST(TemplateBody, WorkedTemplateIs21Words) {
  StaticTemplateStep::Exchange exchange;
  exchange.plan_words = {{3, {TV::Record{0}}}};
  exchange.plan_address = {TV::Constant{0x58000}};
  exchange.active = {TV::Constant{1}};
  StaticTemplateStep::Compute compute{"mul", {{TV::Record{1}}, {TV::Record{2}}}, std::nullopt, std::nullopt};
  TileCode code;
  ASSERT_TRUE(emit_static_template_body(code, plan_with({{exchange}, {compute}}), kSymbols, kExchangeRoutine, 0x70000,
                                        true, nullptr));
  // For the exchange, the plan address goes into register 8, record slot 0 is stored to plan word
  // 3, and then the address and active flag 1 go into registers 8 and 0 for the routine call. For
  // the compute, slot 1 goes into register 2 and slot 2 (secondary index 0) into register 3, then
  // the kernel is called with register 10.
  Words expected = kPrologue;
  for (std::uint32_t w : {setzi(8, 0x58000), ld32(1, 11, 0), ld32(3, 1, 0), st32(3, 8, 3), setzi(8, 0x58000),
                          setzi(0, 1), call(kExchangeRoutine, 9), ld32(1, 11, 0), ld32(2, 1, 1), ld32(1, 11, 1),
                          ld32(3, 1, 0), call(kKernel, 10)}) {
    expected.push_back(w);
  }
  expected.insert(expected.end(), kEpilogue.begin(), kEpilogue.end());
  EXPECT_EQ(code.words, expected);
  EXPECT_EQ(code.words.size(), 21u);
}

TEST(TemplateBody, ExchangeStepSenderStores) {
  StaticTemplateStep::Exchange plain;
  plain.plan_address = {TV::Record{0}};
  plain.active = {TV::Record{1}};
  EXPECT_EQ(body_steps(plan_with({{plain}})),
            (Words{ld32(1, 11, 0), ld32(8, 1, 0), ld32(1, 11, 0), ld32(0, 1, 1), call(kExchangeRoutine, 9)}));

  // Same offset in every instance: the store goes to the plan word.
  StaticTemplateStep::Exchange same = plain;
  same.plan_address = {TV::Constant{0x58000}};
  same.active = {TV::Constant{1}};
  same.sender_word_offset = 2;
  same.sender_instruction = {TV::Record{0}};
  // base is the first word after the six-word prologue.
  const std::uint32_t base = 0x70000 + 4 * 6;
  // The sender instruction goes into register 3, and a zero skips the store: brz targets step word
  // 5, the setzi after st32.
  EXPECT_EQ(body_steps(plan_with({{same}})),
            (Words{ld32(1, 11, 0), ld32(3, 1, 0), brz(3, base + 4 * 5), setzi(8, 0x58000), st32(3, 8, 2),
                   setzi(8, 0x58000), setzi(0, 1), call(kExchangeRoutine, 9)}));

  // Offsets that differ: the store goes to the per-instance sender address.
  StaticTemplateStep::Exchange differing = same;
  differing.sender_address = {TV::Record{2}};
  // Sender address slot 2 is secondary index 0; it is loaded into register 8 and stored at offset
  // 0, and the skip target moves one word on.
  EXPECT_EQ(body_steps(plan_with({{differing}})),
            (Words{ld32(1, 11, 0), ld32(3, 1, 0), brz(3, base + 4 * 6), ld32(1, 11, 1), ld32(8, 1, 0), st32(3, 8, 0),
                   setzi(8, 0x58000), setzi(0, 1), call(kExchangeRoutine, 9)}));

  StaticTemplateStep::Exchange far = plain;
  // Plan word 4096 lies beyond what the st32 offset can encode.
  far.plan_words = {{4096, {TV::Constant{1}}}};
  TileCode code;
  EXPECT_EQ(emit_static_template_body(code, plan_with({{far}}), kSymbols, kExchangeRoutine, 0, true, nullptr)
                .error()
                .display(),
            "exchange schedule is not encodable: st32 operand");
}

TEST(TemplateBody, ConditionalCallsSkipToTheWordAfterTheCall) {
  const std::uint32_t base = 0x70000 + 4 * 6;
  StaticTemplateStep::Compute fixed{"mul", {{TV::Constant{0x80000}}, {TV::Constant{0xA0000}}}, std::nullopt,
                                    TV{TV::Record{0}}};
  // The condition goes into register 0, and a zero skips to base + 4 * 6, the word after the call.
  EXPECT_EQ(body_steps(plan_with({{fixed}})), (Words{ld32(1, 11, 0), ld32(0, 1, 0), setzi(2, 0x80000),
                                                     setzi(3, 0xA0000), brz(0, base + 4 * 6), call(kKernel, 10)}));

  StaticTemplateStep::Compute per_instance = fixed;
  per_instance.kernel = TV{TV::Record{1}};
  // A per-instance kernel is loaded into register 8 and reached by setting register 10 to the word
  // after br(8), the same word the brz skips to.
  EXPECT_EQ(body_steps(plan_with({{per_instance}})),
            (Words{ld32(1, 11, 0), ld32(0, 1, 0), ld32(1, 11, 0), ld32(8, 1, 1), setzi(2, 0x80000), setzi(3, 0xA0000),
                   brz(0, base + 4 * 9), setzi(10, base + 4 * 9), br(8)}));

  // kSymbols has no ryn_stack_add, so the body fails.
  StaticTemplateStep::Compute unknown{"add", {{TV::Constant{0}}}, std::nullopt, std::nullopt};
  TileCode code;
  EXPECT_EQ(emit_static_template_body(code, plan_with({{unknown}}), kSymbols, kExchangeRoutine, 0, true, nullptr)
                .error()
                .display(),
            "static runtime has no ryn_stack_add symbol");
}

TEST(TemplateBody, SamplesFollowFlaggedTemplateSteps) {
  // Only step 1 is flagged, so one sample call follows it.
  std::vector<bool> flags{false, true};
  EXPECT_EQ(body_steps(plan_with({{StaticTemplateStep::Idle{}}, {StaticTemplateStep::Idle{}}}), &flags),
            (Words{call(kNextSample, 10)}));
  // Steps beyond the flag list take no sample.
  std::vector<bool> short_flags{true};
  EXPECT_EQ(body_steps(plan_with({{StaticTemplateStep::Idle{}}, {StaticTemplateStep::Idle{}}}), &short_flags),
            (Words{call(kNextSample, 10)}));
}

}  // namespace
}  // namespace ryn_runtime::static_codegen
