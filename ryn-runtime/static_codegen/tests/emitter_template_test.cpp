// Programs with static templates: the template frame, the patch calls, the instance
// calls of the shared body, the template exchange routine and the body itself.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "programs.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_runtime/static_codegen/emitter.hpp"
#include "ryn_runtime/static_codegen/template_planner.hpp"
#include "words.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using namespace testing_programs;
using namespace words;
using Words = std::vector<std::uint32_t>;
using Row = std::vector<std::uint32_t>;

constexpr std::uint32_t kBase = 0x60000;
constexpr std::uint32_t kBarrier = 0x4C100;
constexpr std::uint32_t kCompleteAt = 0x4C200;
constexpr std::uint32_t kPatch = 0x4C300;
constexpr std::uint32_t kNext = 0x4C400;
constexpr std::uint32_t kMul = 0x4D000;
constexpr std::uint32_t kCopy = 0x4D400;

const SymbolTable kSymbols{{std::string(kWorkerBarrier), kBarrier}, {std::string(kComplete), kCompleteAt},
                           {std::string(kRepeatCall), 0x4C500},     {std::string(kTemplatePatch), kPatch},
                           {std::string(kSampleCycle), 0x4C600},    {std::string(kSampleCycleNext), kNext},
                           {"ryn_stack_mul", kMul},                 {"ryn_stack_copy", kCopy}};

Row row_with_word3(std::uint32_t value) { return {0x41800003, 0x40A00001, 0x40A00002, value, 0x43A00000}; }

// Two instances of (exchange, call) whose rows differ in word 3 and whose call
// addresses move by 0x1000, then one exchange and one call outside the template.
struct TemplatedTile {
  LoweredTileProgram program = testing_programs::program(
      {exchange(0, row_with_word3(5)), compute(1, "mul", 0x80000, {0xA0000}), exchange(2, row_with_word3(9)),
       compute(3, "mul", 0x81000, {0xA1000}), exchange(4), compute(5, "copy", 0x90000, {0x50000})});
  std::vector<std::uint32_t> plans{0x58000, 0x58000, 0x58040};
  std::vector<StaticTemplatePlan> templates;
  std::optional<ProfileCode> profile;

  explicit TemplatedTile(bool cyclic = true) {
    std::vector<Row> rows{row_with_word3(5), row_with_word3(9), kActiveRow};
    std::vector<std::optional<StaticPlanPatch>> patches(3);
    const StaticTemplateRegion region{"wave", {{0, 2}, {2, 4}}};
    auto planned = plan_static_templates(program, plans, rows, patches, std::span(&region, 1), 0x5A000, cyclic);
    EXPECT_TRUE(planned) << planned.error().display();
    if (planned) templates = std::move(planned->templates);
  }

  std::expected<std::vector<std::uint8_t>, Error> emit_at(const SymbolTable& symbols, std::uint32_t base,
                                                         std::uint32_t invocations) const {
    return emit(program, symbols, plans, {}, templates, {}, profile ? &*profile : nullptr, base, invocations);
  }
  Words words(std::uint32_t invocations = 2) const {
    auto bytes = emit_at(kSymbols, kBase, invocations);
    EXPECT_TRUE(bytes) << bytes.error().display();
    Words w;
    for (std::size_t i = 0; bytes && i + 4 <= bytes->size(); i += 4) {
      w.push_back((*bytes)[i] | (*bytes)[i + 1] << 8 | (*bytes)[i + 2] << 16 | std::uint32_t{(*bytes)[i + 3]} << 24);
    }
    return w;
  }
  std::string error() const {
    auto bytes = emit_at(kSymbols, kBase, 2);
    return bytes ? "" : bytes.error().display();
  }
};

std::uint32_t address_of(std::size_t index) { return kBase + 4 * static_cast<std::uint32_t>(index); }

TEST(EmitTemplates, TwoInstancesShareOneBody) {
  TemplatedTile tile;
  ASSERT_EQ(tile.templates.size(), 1u);
  const auto& plan = tile.templates[0];
  EXPECT_EQ(plan.patch_addresses, (std::vector<std::vector<std::uint32_t>>{{0x5A00C, 0x5A00C, 0x5A00C, 0x5A00C},
                                                                           {0x5A00C, 0x5A01C, 0x5A01C, 0x5A01C},
                                                                           {0x5A02C, 0x5A03C, 0x5A03C, 0x5A03C}}));
  const Words w = tile.words();

  // Word indices of the pieces, in program order.
  constexpr std::size_t kLoopStart = 3, kExit = 43, kFinalJump = 44, kRoutine = 46, kBody = 52;
  const std::uint32_t routine = address_of(kRoutine);
  const std::uint32_t body = address_of(kBody);
  Words expected{add(11, 11, -8), setzi(0, 2), st32(0, 11, 0),                     // invocation counter
                 0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,                   // exchange set-up
                 add(11, 11, -16), setzi(4, 0x5A000), setzi(5, 0x5A008),           // template frame
                 setzi(6, 2), setzi(7, 1), st32(4, 11, 0), st32(5, 11, 1), st32(6, 11, 2), st32(7, 11, 3),
                 call(body, 9),                                                    // instance 0, record 0 as stored
                 setzi(7, 0), setzi(3, 0x5A00C), call(kPatch, 9),                  // patch 1, primary half
                 setzi(7, 1), setzi(3, 0x5A01C), call(kPatch, 9),                  // patch 1, secondary half
                 call(body, 9),                                                    // instance 1
                 setzi(7, 0), setzi(3, 0x5A02C), call(kPatch, 9),                  // back to record 0
                 setzi(7, 1), setzi(3, 0x5A03C), call(kPatch, 9),
                 add(11, 11, 16),
                 0x41800003, call(kBarrier, 7), call(0x58040, 10),                 // step 4
                 setzi(2, 0x90000), setzi(3, 0x50000), call(kCopy, 10),            // step 5
                 ld32(0, 11, 0), add(0, 0, -1), st32(0, 11, 0), brz(0, address_of(kExit)),
                 setzi(0, address_of(kLoopStart)), br(0), add(11, 11, 8),
                 setzi(0, kCompleteAt), br(0),
                 // the template exchange routine
                 0x41800003, brz(0, routine + 12), call(kBarrier, 7), setzi(10, routine + 20), br(8), br(9),
                 // the body: prologue, exchange step, compute step, epilogue
                 add(11, 11, -16), ld32(2, 11, 4), ld32(3, 11, 5), st32(2, 11, 0), st32(3, 11, 1), st32(9, 11, 2),
                 setzi(8, 0x58000), ld32(1, 11, 0), ld32(3, 1, 0), st32(3, 8, 3), setzi(8, 0x58000), setzi(0, 1),
                 call(routine, 9), ld32(1, 11, 0), ld32(2, 1, 1), ld32(1, 11, 1), ld32(3, 1, 0), call(kMul, 10),
                 ld32(9, 11, 2), add(11, 11, 16), br(9)};
  EXPECT_EQ(w, expected);
  EXPECT_EQ(w[kFinalJump], setzi(0, kCompleteAt));
  EXPECT_EQ(w.size(), kBody + 21);

  // Every call goes to a runtime routine, a kernel, a plan, the exchange routine or the
  // body, and every conditional branch lands inside the program.
  std::set<std::uint32_t> targets{routine, body, 0x58040};
  for (const auto& [name, address] : kSymbols) targets.insert(address);
  for (std::uint32_t word : w) {
    if (ryn_exchange::decode(word) == ryn_exchange::Opcode::CallM) {
      EXPECT_TRUE(targets.contains(4 * ryn_exchange::format::CallM_target_word.get(word))) << std::hex << word;
    }
    if (ryn_exchange::decode(word) == ryn_exchange::Opcode::BrzM) {
      const std::uint32_t target = 4 * ryn_exchange::format::BrzM_target_word.get(word);
      EXPECT_TRUE(target >= kBase && target < address_of(w.size())) << std::hex << word;
    }
  }

  // The length depends on no address: the sizing pass agrees.
  SymbolTable sizing = kSymbols;
  for (auto& [name, address] : sizing) address = 0x4C010;
  EXPECT_EQ(tile.emit_at(sizing, 0, 2)->size(), 4 * w.size());
}

TEST(EmitTemplates, OneInvocationHasNoReturnPatch) {
  TemplatedTile tile(false);
  const Words w = tile.words(1);
  // Frame (9), instance 0 (1), patch 1 and instance 1 (7), frame drop (1) after the set-up (4).
  ASSERT_GE(w.size(), 22u);
  EXPECT_EQ(w[4 + 9 + 1 + 7], add(11, 11, 16));
  EXPECT_EQ(w[4 + 9 + 1 + 7 + 1], 0x41800003u);
}

TEST(EmitTemplates, ProfileSamplesFollowTemplateSteps) {
  TemplatedTile tile;
  tile.profile = ProfileCode{0xA0000, std::vector<bool>(6, false), std::vector<bool>(6, true), std::nullopt};
  const Words w = tile.words();
  const Words plain = TemplatedTile().words();
  // One sample after each of the two steps outside the template and after each of the
  // two body steps, and the initial sample (two words).
  EXPECT_EQ(w.size(), plain.size() + 4 + 2);
  EXPECT_EQ(std::count(w.begin(), w.end(), call(kNext, 10)), 4);
  EXPECT_EQ(w.end()[-4], call(kNext, 10));  // after the body's kernel call, before the epilogue
}

TEST(EmitTemplates, Refusals) {
  struct Case {
    const char* message;
    void (*change)(TemplatedTile&);
  } cases[] = {
      {"static templates cannot profile exchange sync boundaries",
       [](TemplatedTile& t) {
         t.profile = ProfileCode{0xA0000, {true, false, true, false, false, false}, std::vector<bool>(6, false),
                                 std::nullopt};
       }},
      {"static template instances have different profile boundaries",
       [](TemplatedTile& t) {
         t.profile = ProfileCode{0xA0000, std::vector<bool>(6, false), {true, true, true, false, false, false},
                                 std::nullopt};
       }},
      {"static template wave does not fit the tile's program",
       [](TemplatedTile& t) { t.templates[0].patch_addresses.pop_back(); }},
      {"static template wave does not fit the tile's program",
       [](TemplatedTile& t) { t.templates[0].instance_steps[1] = {2, 9}; }},
      {"static template wave does not fit the tile's program",
       [](TemplatedTile& t) { t.templates[0].instance_steps = {{2, 2}, {2, 2}}; }},
      {"static template wave does not fit the tile's program",
       [](TemplatedTile& t) { t.templates[0].records.pop_back(); }},
      // Records are patched in place: one address pair serves every instance.
      {"static template wave does not fit the tile's program",
       [](TemplatedTile& t) { t.templates[0].record_addresses[1] += 0x40; }},
      {"static template wave does not fit the tile's program",
       [](TemplatedTile& t) { t.templates[0].record_secondary_addresses[1] += 0x40; }},
      {"static template wave has no patch back to its first record for the next invocation",
       [](TemplatedTile& t) {
         t.templates[0].patches.pop_back();
         t.templates[0].patch_addresses.pop_back();
       }},
  };
  for (const auto& c : cases) {
    TemplatedTile tile;
    c.change(tile);
    EXPECT_EQ(tile.error(), c.message);
  }

  // Without a return patch, a last record equal to the first serves the next invocation.
  TemplatedTile same_records;
  auto& plan = same_records.templates[0];
  plan.records.back() = plan.records.front();
  plan.patches.pop_back();
  plan.patch_addresses.pop_back();
  EXPECT_EQ(same_records.error(), "");

  SymbolTable without = kSymbols;
  without.erase(std::string(kTemplatePatch));
  auto bytes = TemplatedTile().emit_at(without, kBase, 2);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "static runtime has no ryn_stack_static_template_patch symbol");
}

// A body whose steps do not line up with its first instance's steps cannot sample
// after them: a phase without steps on the tile still gives the body an idle step.
TEST(EmitTemplates, SampledBodiesMustMatchTheirInstanceSteps) {
  LoweredTileProgram p = program({exchange(0), compute(2, "mul", 0x80000, {1}), exchange(3),
                                  compute(5, "mul", 0x80000, {1})});
  std::vector<std::uint32_t> plans{0x58000, 0x58000};
  std::vector<Row> rows{kActiveRow, kActiveRow};
  std::vector<std::optional<StaticPlanPatch>> patches(2);
  const StaticTemplateRegion region{"gap", {{0, 3}, {3, 6}}};
  auto planned = plan_static_templates(p, plans, rows, patches, std::span(&region, 1), 0x5A000, false);
  ASSERT_TRUE(planned) << planned.error().display();
  ASSERT_EQ(planned->templates[0].steps.size(), 3u);

  ProfileCode sampled{0xA0000, std::vector<bool>(4, false), std::vector<bool>(4, true), std::nullopt};
  auto bytes = emit(p, kSymbols, plans, {}, planned->templates, {}, &sampled, kBase, 1);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(),
            "static template gap has 3 body steps for 2 profiled tile steps; its samples would not match their storage");

  ProfileCode aggregate{0xA0000, std::vector<bool>(4, false), std::vector<bool>(4, false), 0xA0004};
  EXPECT_TRUE(emit(p, kSymbols, plans, {}, planned->templates, {}, &aggregate, kBase, 1));
}

}  // namespace
}  // namespace ryn_runtime::static_codegen
