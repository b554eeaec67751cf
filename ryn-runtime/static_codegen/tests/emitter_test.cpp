// The static program emitter on small lowered programs.

#include "ryn_runtime/static_codegen/emitter.hpp"

#include <gtest/gtest.h>

#include "programs.hpp"
#include "ryn_exchange/instruction.hpp"
#include "words.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using namespace testing_programs;
using namespace words;
using Words = std::vector<std::uint32_t>;
using Addresses = std::vector<std::uint32_t>;

// The symbols all have distinct addresses, so each call in an expected word list identifies which
// routine it targets.
constexpr std::uint32_t kBarrier = 0x4C100;
constexpr std::uint32_t kCompleteAt = 0x4C200;
constexpr std::uint32_t kRepeat = 0x4C300;
constexpr std::uint32_t kHostRunAt = 0x4C400;
constexpr std::uint32_t kSample = 0x4C500;
constexpr std::uint32_t kSampleNext = 0x4C600;
constexpr std::uint32_t kRun = 0x4C700;
constexpr std::uint32_t kMul = 0x4D000;

// This table deliberately has no "gemm" kernel, which KernelOperandRegisters uses to provoke a
// missing-symbol refusal.
SymbolTable symbols() {
  return {{std::string(kWorkerBarrier), kBarrier},   {std::string(kComplete), kCompleteAt},
          {std::string(kRepeatCall), kRepeat},       {std::string(kHostRun), kHostRunAt},
          {std::string(kSampleCycle), kSample},      {std::string(kSampleCycleNext), kSampleNext},
          {std::string(kExchangeComputeRun), kRun},  {"ryn_stack_mul", kMul}};
}

// The emitted bytes must be whole little-endian words. A trailing partial word is reported as a
// test failure.
Words as_words(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size() % 4, 0u);
  Words words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return words;
}

// Bundles the arguments of `emit`. It defaults to base 0x60000, one invocation, no templates, an
// empty host section and no profile.
struct Emit {
  LoweredTileProgram program;
  SymbolTable table = symbols();
  Addresses plans;
  std::vector<ExchangeComputeRun> runs;
  HostCode host;
  std::optional<ProfileCode> profile;
  std::uint32_t base = 0x60000;
  std::uint32_t invocations = 1;

  // The profile is passed as a pointer, null when absent. The template list is always empty here.
  std::expected<std::vector<std::uint8_t>, Error> bytes() const {
    return emit(program, table, plans, runs, {}, host, profile ? &*profile : nullptr, base, invocations);
  }
  Words words() const {
    auto result = bytes();
    // A refusal here is recorded as a failure and gives an empty word list. `error()` does the
    // reverse, failing on success and returning "".
    EXPECT_TRUE(result) << result.error().display();
    return result ? as_words(*result) : Words{};
  }
  std::string error() const {
    auto result = bytes();
    EXPECT_FALSE(result);
    return result ? "" : result.error().display();
  }
};

// One active exchange step, then one compute step.
Emit exchange_then_compute() {
  // The table holds only what these two steps and the final jump need, so Refusals can remove a
  // required symbol and see it named.
  Emit e;
  e.program = program({exchange(0), compute(1, "mul", 0x80000, {0x50000, 0x50100})});
  e.table = {{std::string(kWorkerBarrier), 0x4C100},
             {"ryn_stack_mul", 0x4D000},
             {std::string(kComplete), 0x4C200},
             {std::string(kRepeatCall), 0x4C300}};
  e.plans = {0x58000};
  return e;
}

// The words are laid out as set-up 4, exchange entry, barrier and plan 3, three loads and the
// kernel call 4, and the final jump 2. That totals 4 + 3 + 4 + 2 = 13.
const Words kThirteenWords{0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6, 0x41800003, 0x18713040, 0x18A16000,
                           0x19280000, 0x19350000, 0x19450100, 0x18A13400, 0x1904C200, 0x43000000};

// With one invocation the code holds no address of its own, only absolute symbol and plan
// addresses. The same words therefore come out at every base.
TEST(Emit, ExchangeThenComputeIsThirteenWordsAtAnyBase) {
  auto e = exchange_then_compute();
  for (std::uint32_t base : {0u, 0x60000u, 0x7FF00u}) {
    e.base = base;
    EXPECT_EQ(e.words(), kThirteenWords);
  }
}

// With two invocations, m11 drops by 8 to hold a counter set to 2. Each pass decrements it and
// leaves once it reaches zero. The body omits the final jump, which moves after the loop.
TEST(Emit, TwoInvocationsLoopOverTheBody) {
  auto e = exchange_then_compute();
  e.invocations = 2;
  e.base = 0x60000;
  Words expected{add(11, 11, -8), setzi(0, 2), st32(0, 11, 0)};
  expected.insert(expected.end(), kThirteenWords.begin(), kThirteenWords.end() - 2);
  // The loop starts at word 3; the exit lands on the word after the loop's jump.
  const std::uint32_t exit = 0x60000 + 4 * (3 + 11 + 6);
  for (std::uint32_t w : {ld32(0, 11, 0), add(0, 0, -1), st32(0, 11, 0), brz(0, exit), setzi(0, 0x6000C), br(0),
                          add(11, 11, 8), setzi(0, kCompleteAt), br(0)}) {
    expected.push_back(w);
  }
  EXPECT_EQ(e.words(), expected);
  EXPECT_EQ(Words(expected.begin(), expected.begin() + 3), (Words{0x22BBFFF8, 0x19000002, 0x4FB0F000}));
}

// Idle exchange steps keep only the entry word and the plan call. With no active exchange, the
// set-up words at the start are dropped. The idle compute step emits nothing.
TEST(Emit, IdleExchangeStepsSkipSetUpAndBarrier) {
  Emit e;
  e.program = program({idle_exchange(0), idle_compute(1), idle_exchange(2)});
  e.plans = {0x58000, 0x58000};
  EXPECT_EQ(e.words(), (Words{0x41800003, call(0x58000, 10), 0x41800003, call(0x58000, 10), setzi(0, kCompleteAt), br(0)}));
}

// Four inputs and three arguments fill m3 to m9 after the output in m2, with the call going
// through m10. Seven is the most that fits.
TEST(Emit, KernelOperandRegisters) {
  Emit e;
  e.program = program({compute(0, "mul", 0x80000, {1, 2, 3, 4}, {5, 6, 7})});
  EXPECT_EQ(e.words(), (Words{setzi(2, 0x80000), setzi(3, 1), setzi(4, 2), setzi(5, 3), setzi(6, 4), setzi(7, 5),
                              setzi(8, 6), setzi(9, 7), call(kMul, 10), setzi(0, kCompleteAt), br(0)}));

  // Five inputs and three arguments need 8 registers, one more than the 7 available.
  e.program = program({compute(0, "mul", 0x80000, {1, 2, 3, 4, 5}, {6, 7, 8})});
  EXPECT_EQ(e.error(), "kernel mul on tile 5 needs 8 input/argument registers; at most 7 are available");
  e.program = program({compute(0, "mul", 0x80000, {}, {6})});
  EXPECT_EQ(e.error(), "kernel mul on tile 5 needs 1 input/argument registers; at most 7 are available");
  // Larger operand counts fail with different messages: 253 inputs give the register overflow, and
  // 256 give a failed integral conversion.
  e.program = program({compute(0, "mul", 0x80000, std::vector<std::uint32_t>(253, 0))});
  EXPECT_EQ(e.error(), "kernel input register overflow");
  e.program = program({compute(0, "mul", 0x80000, std::vector<std::uint32_t>(256, 0))});
  EXPECT_EQ(e.error(), "out of range integral type conversion attempted");
  // The kernel's symbol is its operation name behind "ryn_stack_", so "gemm" looks up a name the
  // table lacks.
  e.program = program({compute(0, "gemm", 0x80000, {1})});
  EXPECT_EQ(e.error(), "static runtime has no ryn_stack_gemm symbol");
}

// Each case starts from a fresh exchange_then_compute and changes one input.
TEST(Emit, Refusals) {
  struct Case {
    const char* message;
    void (*change)(Emit&);
  } cases[] = {
      {"static graph invocation count must be nonzero", [](Emit& e) { e.invocations = 0; }},
      {"exchange schedule is not encodable: setzi operand", [](Emit& e) { e.invocations = 0x100000; }},
      {"unused exchange plan address", [](Emit& e) { e.plans.push_back(0x58040); }},
      {"missing exchange plan address", [](Emit& e) { e.plans.clear(); }},
      {"exchange schedule is not encodable: call operand", [](Emit& e) { e.plans = {0x200000}; }},
      {"exchange schedule is not encodable: setzi operand",
       [](Emit& e) { e.table[std::string(kComplete)] = 0x100000; }},
      {"static runtime has no ryn_stack_static_worker_barrier symbol",
       [](Emit& e) {
         // The barrier symbol is demanded even when the program has no steps at all.
         e.program.steps.clear();
         e.plans.clear();
         e.table.erase(std::string(kWorkerBarrier));
       }},
      {"static runtime has no ryn_stack_static_complete symbol",
       [](Emit& e) { e.table.erase(std::string(kComplete)); }},
      {"profile boundary count differs from tile step count",
       [](Emit& e) { e.profile = ProfileCode{0xA0000, {false, false}, {false}, std::nullopt}; }},
      {"generated code address overflow",
       [](Emit& e) {
         // Near the top of the 32-bit range, the loop's own addresses cannot be formed.
         e.invocations = 2;
         e.base = 0xFFFFFFF8;
       }},
      {"active host run has no descriptor table",
       [](Emit& e) { e.host.outputs = {{0x9000, true, std::nullopt}}; }},
  };
  for (const auto& c : cases) {
    auto e = exchange_then_compute();
    c.change(e);
    EXPECT_EQ(e.error(), c.message);
  }
}

// Host weights and inputs come before the exchange set-up, and outputs come after the closing
// sample. The set-up lies before the initial sample. `after_sync[0]` places a sample between the
// exchange entry and the barrier. Each `after_step` flag adds one call, including for the idle
// step. The two adjacent outputs become a single repeat call with count 2.
TEST(Emit, HostPhasesAndSamplesTakeTheirPlaces) {
  Emit e;
  e.program = program({exchange(0), idle_compute(1), compute(2, "mul", 0x80000, {1})});
  e.plans = {0x58000};
  e.host.weights = {{0x9000, false, std::nullopt}};
  e.host.inputs = {{0x9100, true, 0x9F00}};
  e.host.outputs = {{0x9200, false, std::nullopt}, {0x9300, false, std::nullopt}};
  e.profile = ProfileCode{0xA0000, {true, false, false}, {true, true, true}, 0xA0004};
  const Words next{call(kSampleNext, 10)};
  Words expected{setzi(2, 1), setzi(3, 0x9000), call(kRepeat, 9),                    // weights
                 setzi(2, 1), setzi(3, 0x9F00), setzi(4, 0x9100), call(kHostRunAt, 9),  // inputs
                 0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,                    // exchange set-up
                 setzi(2, 0xA0000), call(kSample, 10),                              // initial sample
                 0x41800003, next[0], call(kBarrier, 7), call(0x58000, 10), next[0],  // exchange step
                 next[0],                                                           // idle compute step
                 setzi(2, 0x80000), setzi(3, 1), call(kMul, 10), next[0],           // compute step
                 setzi(2, 0xA0004), call(kSample, 10),                              // closing sample
                 setzi(2, 2), setzi(3, 0x9200), call(kRepeat, 9),                   // outputs
                 setzi(0, kCompleteAt), br(0)};
  EXPECT_EQ(e.words(), expected);
}

// The three exchange/compute pairs sharing one command become a single run call with 3 iterations
// and table 0x58100. The trailing idle exchange is still emitted alone, with the fourth plan.
TEST(Emit, CompactRunIsOneCallOfTheRunRoutine) {
  Emit e;
  auto mul = command("mul", 0x80000, {0xA0000, 0xA1000});
  e.program = program({exchange(0), compute(mul), exchange(1), compute(mul), exchange(2), compute(mul),
                       idle_exchange(3)});
  e.plans = {0x58000, 0x58040, 0x58080, 0x580C0};
  auto runs = plan_exchange_compute_runs(e.program, e.plans, 0x58100, true);
  ASSERT_TRUE(runs);
  e.runs = runs->runs;
  EXPECT_EQ(e.words(), (Words{0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6, setzi(2, 3), setzi(3, 0x58100),
                              setzi(4, 0x80000), setzi(5, 0xA0000), setzi(6, 0xA1000), setzi(7, kMul), call(kRun, 9),
                              0x41800003, call(0x580C0, 10), setzi(0, kCompleteAt), br(0)}));
  EXPECT_EQ(step_code_size(e.program, e.runs), (StepCodeSize{8, 0, 0, 0, 28, 3}));

  // A run that does not fit the steps is refused rather than followed: the run routine
  // passes only an output and two inputs.
  const Emit good = e;
  struct Case {
    const char* name;
    void (*change)(Emit&);
  } cases[] = {
      {"past the last step",
       [](Emit& m) {
         // After the last step is removed, a run of 2 iterations starting at step 4 would reach
         // past the program's end.
         m.runs = {{4, 2, 0x58100, {0x58081, 0x580C0}}};
         m.program.steps.pop_back();
         m.plans.pop_back();
       }},
      {"three inputs", [](Emit& m) {
         for (std::size_t s : {1, 3, 5}) m.program.steps[s] = compute(command("mul", 0x80000, {1, 2, 3}));
       }},
      {"an argument", [](Emit& m) {
         for (std::size_t s : {1, 3, 5}) m.program.steps[s] = compute(command("mul", 0x80000, {1, 2}, {3}));
       }},
      {"a compute step where the exchange should be",
       [](Emit& m) { m.program.steps[0] = compute(command("mul", 0x80000, {0xA0000, 0xA1000})); }},
  };
  for (const auto& c : cases) {
    Emit m = good;
    c.change(m);
    EXPECT_EQ(m.error(), "compact exchange/compute run does not match the tile's steps") << c.name;
  }

  // One call covers all the run's steps, so none of them can be followed by a sample;
  // samples only before and after the run are fine.
  Emit sampled = good;
  // With no step flags, the aggregate profile adds only the initial and closing samples of 2 words
  // each. The flag after step 6 lies outside the run and adds one more call.
  sampled.profile = ProfileCode{0xA0000, std::vector<bool>(7, false), std::vector<bool>(7, false), 0xA0004};
  EXPECT_EQ(sampled.words().size(), good.words().size() + 4);
  sampled.profile->after_step[6] = true;
  EXPECT_EQ(sampled.words().size(), good.words().size() + 5);
  for (std::size_t s = 0; s < 6; ++s) {
    Emit m = good;
    m.profile = ProfileCode{0xA0000, std::vector<bool>(7, false), std::vector<bool>(7, false), std::nullopt};
    (s % 2 == 0 ? m.profile->after_sync : m.profile->after_step)[s] = true;
    EXPECT_EQ(m.error(), "compact exchange/compute runs cannot take cycle samples") << s;
  }
}

// Only operand fields of address-bearing words change with the base, symbols and plans.
TEST(Emit, LengthDependsOnNoAddress) {
  // Program `a` and its copy `b` differ in base, symbols, plans, run table and host addresses. The
  // test then compares them word by word.
  Emit a;
  auto mul = command("mul", 0x80000, {0xA0000, 0xA1000});
  a.program = program({exchange(0), compute(mul), exchange(1), compute(mul), idle_exchange(2),
                       compute(3, "mul", 0x80000, {1}, {2}), idle_compute(4)});
  a.plans = {0x58000, 0x58040, 0x58080};
  // The planning result is dereferenced without being checked here.
  a.runs = plan_exchange_compute_runs(a.program, a.plans, 0x58100, true)->runs;
  a.host.weights = {{0x9000, true, 0x9F00}};
  a.host.inputs = {{0x9100, false, std::nullopt}};
  a.host.outputs = {{0x9200, true, 0x9F10}, {0x9200, true, 0x9F20}};
  a.invocations = 3;
  a.base = 0;

  Emit b = a;
  // This value is already word-aligned, so the mask leaves 0x61234 unchanged.
  b.base = 0x61234 & ~3u;
  for (auto& [name, address] : b.table) address += 0x10000;
  b.plans = {0x5A000, 0x5A100, 0x5A200};
  b.runs[0].table_address = 0x5B000;
  b.host.weights[0] = {0x9400, true, 0x9F80};
  b.host.outputs = {{0x9500, true, 0x9F90}, {0x9500, true, 0x9FA0}};

  const Words wa = a.words();
  const Words wb = b.words();
  ASSERT_EQ(wa.size(), wb.size());
  for (std::size_t i = 0; i < wa.size(); ++i) {
    // The opcode must match at every position. A differing word may only be a setzi, call or brz.
    const auto kind = ryn_exchange::decode(wa[i]);
    EXPECT_EQ(kind, ryn_exchange::decode(wb[i])) << i;
    if (wa[i] != wb[i]) {
      EXPECT_TRUE(kind == ryn_exchange::Opcode::SetziM || kind == ryn_exchange::Opcode::CallM ||
                  kind == ryn_exchange::Opcode::BrzM)
          << i;
      // Registers stay; only the immediate or target field moves.
      EXPECT_EQ(wa[i] & 0xFFF00000, wb[i] & 0xFFF00000) << i;
    }
  }
}

}  // namespace
}  // namespace ryn_runtime::static_codegen
