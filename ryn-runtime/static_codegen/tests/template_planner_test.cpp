// The static template planner.

#include "ryn_runtime/static_codegen/template_planner.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"
#include "programs.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using namespace testing_programs;
using TV = TemplateValue;
using Word = StaticTemplateRecordWord;
using Row = std::vector<std::uint32_t>;

// A five-word row that varies between calls only at index 3, so two instances' exchange rows
// differ in exactly one plan word.
Row row_with_word3(std::uint32_t value) { return {0x41800003, 0x40A00001, 0x40A00002, value, 0x43A00000}; }

// A tile's program with the exchange plans packaging gives it: plan addresses, stored
// rows (the step rows unless given) and sender patches.
struct Tile {
  LoweredTileProgram program;
  // One entry per exchange step, in step order; tests pop or push entries to make these lists
  // shorter or longer than the exchange count.
  std::vector<std::uint32_t> addresses;
  std::vector<Row> rows;
  std::vector<std::optional<StaticPlanPatch>> patches;

  // Every exchange step gets the same plan address, a copy of its own row and no sender patch.
  // Compute and idle steps add nothing, so all three lists match the exchange count.
  static Tile of(std::vector<LoweredTileStep> steps, std::uint32_t plan = 0x58000) {
    Tile t{testing_programs::program(std::move(steps)), {}, {}, {}};
    for (const auto& s : t.program.steps) {
      if (const auto* e = s.as_exchange()) {
        t.addresses.push_back(plan);
        t.rows.push_back(*e->row);
        t.patches.emplace_back();
      }
    }
    return t;
  }

  std::expected<StaticTemplatePlans, Error> plan(std::vector<StaticTemplateRegion> regions, std::uint32_t cursor = 0,
                                                 bool cyclic = false) const {
    // The lists are passed as they stand, so a test's edits to addresses, rows or patches reach
    // the planner as made.
    return plan_static_templates(program, addresses, rows, patches, regions, cursor, cyclic);
  }
};

// Two instances of two phases: an exchange whose rows differ in word 3, then one call.
Tile worked_tile() {
  return Tile::of({exchange(0, row_with_word3(5)), compute(1, "mul", 0x80000, {0xA0000}),
                   exchange(2, row_with_word3(9)), compute(3, "mul", 0x81000, {0xA1000})});
}

// Instance phase ranges are half-open: instance 0 is phases 0 and 1, instance 1 is phases 2 and 3.
const StaticTemplateRegion kWorkedRegion{"wave", {{0, 2}, {2, 4}}};

// Builds Delta entries in the order given, because patches compare entry by entry.
StaticTemplatePatch delta_patch(std::initializer_list<std::pair<std::uint16_t, std::int16_t>> deltas) {
  StaticTemplatePatch patch;
  for (auto [slot, d] : deltas) {
    auto& entry = patch.emplace_back();
    entry.slot = slot;
    entry.value.change = StaticTemplatePatchValue::Delta{d};
  }
  return patch;
}

TEST(TemplatePlanner, WorkedRegion) {
  auto planned = worked_tile().plan({kWorkedRegion});
  ASSERT_TRUE(planned) << planned.error().display();
  ASSERT_EQ(planned->templates.size(), 1u);
  const StaticTemplatePlan& plan = planned->templates[0];

  StaticTemplateStep::Exchange exchange;
  // Only word 3 differs between the two rows, so it is the single plan word, read from record slot
  // 0 (5 or 9).
  exchange.plan_words = {{3, {TV::Record{0}}}};
  exchange.plan_address = {TV::Constant{0x58000}};
  exchange.active = {TV::Constant{1}};
  // The inputs repeat the outputs' pattern, but the shift 0x20000 needs five add steps.
  StaticTemplateStep::Compute compute{"mul", {{TV::Record{1}}, {TV::Record{2}}}, std::nullopt, std::nullopt};
  StaticTemplatePlan expected;
  expected.name = "wave";
  expected.instance_steps = {{0, 2}, {2, 4}};
  // The record data sits once at address 0 for both instances, and each patch rewrites it from the
  // previous instance's values to the next. Patch 0 is therefore empty, and patch 1 holds 9-5=4
  // and 0x81000-0x80000=4096 twice.
  expected.record_addresses = {0, 0};
  // Split 2 places slots 0 and 1 at bytes 0..8 and slot 2 at the secondary address 8, ending at
  // 12.
  expected.record_secondary_addresses = {8, 8};
  expected.record_split = 2;
  expected.records = {{Word::value(5), Word::value(0x80000), Word::value(0xA0000)},
                      {Word::value(9), Word::value(0x81000), Word::value(0xA1000)}};
  // Each inner list gives the start addresses of the four patch parts. The empty patch uses no
  // words. Patch 1 splits into [0,2) and [2,3), each stored as header, mask, kind word and one
  // delta word (16 bytes), so the parts start at 12, 28, 28, 28 and the data ends at 44.
  expected.patch_addresses = {{12, 12, 12, 12}, {12, 28, 28, 28}};
  expected.patches = {{}, delta_patch({{0, 4}, {1, 4096}, {2, 4096}})};
  expected.steps = {{exchange}, {compute}};
  EXPECT_EQ(plan, expected);
  EXPECT_EQ(planned->cursor, 44u);
}

TEST(TemplatePlanner, WorkedRegionFromCursor5AndCyclic) {
  // Cursor 5 is rounded up to 8, which moves every address by 8; the end cursor 44 becomes 52.
  auto from5 = worked_tile().plan({kWorkedRegion}, 5);
  ASSERT_TRUE(from5);
  EXPECT_EQ(from5->templates[0].record_addresses, (std::vector<std::uint32_t>{8, 8}));
  EXPECT_EQ(from5->templates[0].record_secondary_addresses, (std::vector<std::uint32_t>{16, 16}));
  EXPECT_EQ(from5->templates[0].patch_addresses,
            (std::vector<std::vector<std::uint32_t>>{{20, 20, 20, 20}, {20, 36, 36, 36}}));
  EXPECT_EQ(from5->cursor, 52u);

  // A cyclic plan adds a third patch from the last instance back to the first. It holds the
  // negated deltas and takes another 32 bytes, from 44 to 76.
  auto cyclic = worked_tile().plan({kWorkedRegion}, 0, true);
  ASSERT_TRUE(cyclic);
  const auto& plan = cyclic->templates[0];
  ASSERT_EQ(plan.patches.size(), 3u);
  EXPECT_EQ(plan.patches[2], delta_patch({{0, -4}, {1, -4096}, {2, -4096}}));
  EXPECT_EQ(plan.patch_addresses[2], (std::vector<std::uint32_t>{44, 60, 60, 60}));
  EXPECT_EQ(cyclic->cursor, 76u);
}

TEST(TemplatePlanner, ConstantTemplatesHaveNoRecordWords) {
  auto tile = Tile::of({exchange(0), compute(1, "mul", 0x80000, {0xA0000}), exchange(2),
                        compute(3, "mul", 0x80000, {0xA0000}), idle_compute(4), idle_compute(5)});
  // Each region's instances are identical, so record_split is 0 and no record or patch words are
  // stored. The cursor 0x101 is only rounded up to 0x104, even with cyclic set.
  auto planned = tile.plan({{"same", {{0, 2}, {2, 4}}}, {"idle", {{4, 5}, {5, 6}}}}, 0x101, true);
  ASSERT_TRUE(planned) << planned.error().display();
  for (const auto& plan : planned->templates) {
    EXPECT_EQ(plan.record_split, 0);
    EXPECT_TRUE(plan.records[0].empty());
    EXPECT_EQ(plan.record_addresses[0], 0x104u);
    EXPECT_EQ(plan.record_secondary_addresses[0], 0x104u);
    for (const auto& parts : plan.patch_addresses) EXPECT_EQ(parts, (std::vector<std::uint32_t>(4, 0x104)));
  }
  // Two single-phase idle instances collapse into one Idle step.
  EXPECT_EQ(planned->templates[1].steps, (std::vector<StaticTemplateStep>{{StaticTemplateStep::Idle{}}}));
  EXPECT_EQ(planned->cursor, 0x104u);
}

TEST(TemplatePlanner, PerStepListsWithoutRegions) {
  auto tile = worked_tile();
  // With no regions, no templates are planned and the cursor comes back as given, without
  // rounding.
  auto planned = tile.plan({}, 0x58005);
  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->templates.empty());
  EXPECT_EQ(planned->cursor, 0x58005u);

  // Lists shorter than the exchange count pass when there are no regions. One entry more than the
  // exchange count fails, and the message names the list.
  auto fewer = tile;
  fewer.addresses.pop_back();
  fewer.rows.clear();
  EXPECT_TRUE(fewer.plan({}));

  struct Case {
    void (*change)(Tile&);
    const char* message;
  } cases[] = {
      {[](Tile& t) { t.addresses.push_back(0x58000); }, "unused exchange plan while planning static templates"},
      {[](Tile& t) { t.rows.push_back({}); }, "unused exchange plan row while planning static templates"},
      {[](Tile& t) { t.patches.emplace_back(); }, "unused exchange plan patch while planning static templates"},
  };
  for (const auto& c : cases) {
    auto t = worked_tile();
    c.change(t);
    EXPECT_EQ(t.plan({}).error().display(), c.message);
  }
}

TEST(TemplatePlanner, ExchangeValues) {
  // Rows of 9 and 7 words: words 7 and 8 of the shorter row compare as 0.
  Row long_row{0x41800003, 1, 2, 3, 4, 5, 6, 7, 8};
  Row short_row{0x41800003, 1, 2, 3, 4, 5, 6};
  auto tile = Tile::of({exchange(0, long_row), exchange(1, short_row)});
  // The plan addresses differ too, so plan_address becomes a record column: slot 2, after the
  // columns for words 7 and 8.
  tile.addresses = {0x58000, 0x58040};
  auto planned = tile.plan({{"rows", {{0, 1}, {1, 2}}}});
  ASSERT_TRUE(planned) << planned.error().display();
  auto step = std::get<StaticTemplateStep::Exchange>(planned->templates[0].steps.at(0).step);
  ASSERT_EQ(step.plan_words.size(), 2u);
  EXPECT_EQ(step.plan_words[0].index, 7);
  EXPECT_EQ(step.plan_words[1].index, 8);
  // Instance 1's slot 0 holds 0 for the word its row lacks.
  EXPECT_EQ(planned->templates[0].records[1][0], Word::value(0));
  EXPECT_EQ(step.plan_address, (TV{TV::Record{2}}));

  // Idle in one instance, active in the other; sender patches at one word offset.
  auto senders = Tile::of({idle_exchange(0), exchange(1)});
  // The rows are equal, so no plan word differs; only the sender patches and the active flag vary.
  senders.rows = {row_with_word3(1), row_with_word3(1)};
  senders.patches = {StaticPlanPatch{0x58008, 2, 0x78000008}, StaticPlanPatch{0x58008, 2, 0x78000010}};
  planned = senders.plan({{"senders", {{0, 1}, {1, 2}}}});
  ASSERT_TRUE(planned) << planned.error().display();
  step = std::get<StaticTemplateStep::Exchange>(planned->templates[0].steps.at(0).step);
  // Both patches use word offset 2 at the same address, so only the instruction needs a column and
  // sender_address stays empty. Instance 0 is idle, so its active column holds 0, as records[0]
  // shows.
  EXPECT_EQ(step.sender_word_offset, 2);
  EXPECT_EQ(step.sender_address, std::nullopt);
  EXPECT_EQ(step.sender_instruction, (TV{TV::Record{0}}));
  EXPECT_TRUE(step.plan_words.empty());
  EXPECT_EQ(step.active, (TV{TV::Record{1}}));
  EXPECT_EQ(planned->templates[0].records[0], (StaticTemplateRecord{Word::value(0x78000008), Word::value(0)}));

  // Offsets 2 and 3, and an instance without a patch: sender addresses too.
  auto three = Tile::of({exchange(0), exchange(1), exchange(2)});
  // Offsets 2 and 3 differ, so the sender address gets a column (slot 0) beside the instruction
  // (slot 1). The instance without a patch stores 0 in both.
  three.patches = {StaticPlanPatch{0x58008, 2, 0x78000008}, std::nullopt, StaticPlanPatch{0x5800C, 3, 0x78000010}};
  planned = three.plan({{"senders", {{0, 1}, {1, 2}, {2, 3}}}});
  ASSERT_TRUE(planned) << planned.error().display();
  step = std::get<StaticTemplateStep::Exchange>(planned->templates[0].steps.at(0).step);
  EXPECT_EQ(step.sender_word_offset, 2);
  EXPECT_EQ(step.sender_address, (TV{TV::Record{0}}));
  EXPECT_EQ(step.sender_instruction, (TV{TV::Record{1}}));
  EXPECT_EQ(planned->templates[0].records[1], (StaticTemplateRecord{Word::value(0), Word::value(0)}));
}

TEST(TemplatePlanner, ComputeValues) {
  // Two calls in instance 0, one in instance 1: call 1 has a condition and takes the
  // first instance's operands where it is missing.
  auto tile = Tile::of({compute(0, "mul", 0x80000, {0xA0000}), compute(0, "mul", 0x80100, {0xA0100}),
                        compute(1, "mul", 0x80000, {0xA0000})});
  // The plan is cyclic, so a third patch returns instance 1's records to instance 0's.
  auto planned = tile.plan({{"calls", {{0, 1}, {1, 2}}}}, 0, true);
  ASSERT_TRUE(planned) << planned.error().display();
  const auto& plan = planned->templates[0];
  ASSERT_EQ(plan.steps.size(), 2u);
  auto second = std::get<StaticTemplateStep::Compute>(plan.steps[1].step);
  // Call 1 exists only in instance 0, so its condition column holds 1 and then 0, and the cyclic
  // patch back adds 1 to slot 0.
  EXPECT_EQ(second.condition, (TV{TV::Record{0}}));
  // Call 1's operands come from instance 0 and become constants, since no other instance supplies
  // them.
  EXPECT_EQ(second.operands, (std::vector<TV>{{TV::Constant{0x80100}}, {TV::Constant{0xA0100}}}));
  EXPECT_EQ(plan.records, (std::vector<StaticTemplateRecord>{{Word::value(1)}, {Word::value(0)}}));
  ASSERT_EQ(plan.patches.size(), 3u);
  EXPECT_EQ(plan.patches[2], delta_patch({{0, 1}}));

  // Different kernels: a symbol column, 0 for an instance without the call.
  auto kernels = Tile::of({compute(0, "mul", 0x80000, {1, 2, 3, 4}, {5}), compute(1, "add", 0x80000, {1, 2, 3, 4}, {5}),
                           idle_compute(2)});
  planned = kernels.plan({{"kernels", {{0, 1}, {1, 2}, {2, 3}}}});
  ASSERT_TRUE(planned) << planned.error().display();
  // The operation names differ, so the kernel is a per-instance column of symbols named ryn_stack_
  // plus the operation. Instance 2 has no call, so its condition and kernel are 0, while the step
  // keeps instance 0's operation name.
  auto call = std::get<StaticTemplateStep::Compute>(planned->templates[0].steps.at(0).step);
  EXPECT_EQ(call.operation, "mul");
  EXPECT_EQ(call.condition, (TV{TV::Record{0}}));
  EXPECT_EQ(call.kernel, (TV{TV::Record{1}}));
  EXPECT_EQ(planned->templates[0].records[2], (StaticTemplateRecord{Word::value(0), Word::value(0)}));
  EXPECT_EQ(planned->templates[0].records[1][1], Word::symbol("ryn_stack_add"));
}

// Every refusal of the region checks, in the order they are made.
TEST(TemplatePlanner, RegionRefusalsInOrder) {
  // Each case is planned alone, and its message shows which check refused it first.
  const auto worked = worked_tile();
  auto uneven_epochs = Tile::of({exchange(0), exchange(0), exchange(1)});
  auto mixed_kinds = Tile::of({exchange(0), compute(1, "mul", 1, {2})});
  auto unordered = Tile::of({exchange(0), compute(1, "mul", 1, {2}), exchange(0), exchange(2), compute(3, "mul", 1, {2})});
  auto abi = Tile::of({compute(0, "mul", 1, {2}), compute(1, "mul", 1, {2, 3})});
  auto no_inputs = Tile::of({compute(0, "mul", 1, {}), compute(1, "mul", 1, {})});
  auto wide = Tile::of({compute(0, "mul", 1, {2, 3, 4, 5, 6}, {7, 8, 9}), compute(1, "mul", 1, {2, 3, 4, 5, 6}, {7, 8, 9})});
  auto kernel_register = Tile::of({compute(0, "mul", 1, {2, 3, 4}, {5, 6, 7}), compute(1, "add", 1, {2, 3, 4}, {5, 6, 7})});
  auto no_row = worked;
  no_row.rows.pop_back();
  auto no_address = worked;
  no_address.addresses.pop_back();
  // The outputs differ by 0x10, within shift reach, and the inputs are equal, giving one record
  // slot and a one-delta patch.
  auto one_slot = Tile::of({compute(0, "mul", 0x80000, {0xA0000}), compute(1, "mul", 0x80010, {0xA0000})});

  // In the less obvious cases, region b overlapping w across templates is refused like an overlap
  // within one template. unordered puts phase 0 after phase 1. uneven_epochs has two exchanges in
  // instance 0's phase but one in instance 1's. kernel_register passes 3 inputs and 3 arguments to
  // different kernels. no_row and no_address drop the second exchange's entry.
  struct Case {
    const Tile& tile;
    std::vector<StaticTemplateRegion> regions;
    std::uint32_t cursor;
    const char* message;
  } cases[] = {
      {worked, {{"w", {{0, 4}}}}, 0, "template w requires at least two instances"},
      {worked, {{"w", {{0, 2}, {2, 2}}}}, 0, "static template phase range is empty"},
      {worked, {{"w", {{0, 2}, {4, 6}}}}, 0, "static template phase range does not map to contiguous tile steps"},
      {worked, {{"w", {{0, 1}, {2, 3}}}}, 0, "template w instances must be ordered, contiguous, and non-overlapping"},
      {worked, {kWorkedRegion, {"b", {{2, 3}, {3, 4}}}}, 0,
       "template b instances must be ordered, contiguous, and non-overlapping"},
      {worked, {{"w", {{0, 1}, {1, 3}}}}, 0, "template w instances have different phase counts"},
      {unordered, {{"w", {{0, 2}, {2, 4}}}}, 0, "static template steps are not ordered by phase"},
      {uneven_epochs, {{"w", {{0, 1}, {1, 2}}}}, 0, "template w changes exchange epoch count in phase 0"},
      {mixed_kinds, {{"w", {{0, 1}, {1, 2}}}}, 0, "template w changes phase kind in phase 0"},
      {abi, {{"w", {{0, 1}, {1, 2}}}}, 0, "template w changes compute ABI in phase 0 call 0"},
      {no_inputs, {{"w", {{0, 1}, {1, 2}}}}, 0, "template w has unsupported compute ABI in phase 0 call 0"},
      {wide, {{"w", {{0, 1}, {1, 2}}}}, 0, "template w has unsupported compute ABI in phase 0 call 0"},
      {kernel_register, {{"w", {{0, 1}, {1, 2}}}}, 0,
       "template w calls different kernels with 6 input/argument registers in phase 0 call 0; at most 5 keep the "
       "kernel address register free"},
      {no_row, {kWorkedRegion}, 0, "template exchange has no normalized row"},
      {no_address, {kWorkedRegion}, 0, "template exchange has no plan address"},
      {worked, {kWorkedRegion}, 0xFFFFFFFD, "static template record address overflow"},
      {worked, {kWorkedRegion}, 0xFFFFFFF4, "static template record address overflow"},
      {one_slot, {{"w", {{0, 1}, {1, 2}}}}, 0xFFFFFFF8, "static template patch address overflow"},
  };
  // In the overflow cases, cursor 0xFFFFFFFD rounds past 2^32. 0xFFFFFFF4 plus the worked region's
  // 12 record bytes ends exactly at 2^32, which is refused too. one_slot at 0xFFFFFFF8 fits its
  // 4-byte record but not its 16-byte patch.
  for (const auto& c : cases) {
    auto planned = c.tile.plan(c.regions, c.cursor);
    ASSERT_FALSE(planned) << c.message;
    EXPECT_EQ(planned.error().display(), c.message);
  }
  // Five registers leave $m8 to the kernel address.
  auto five = Tile::of({compute(0, "mul", 1, {2, 3, 4}, {5, 6}), compute(1, "add", 1, {2, 3, 4}, {5, 6})});
  EXPECT_TRUE(five.plan({{"w", {{0, 1}, {1, 2}}}}));
  // The data may end just below the top of the address space.
  auto top = one_slot.plan({{"w", {{0, 1}, {1, 2}}}}, 0xFFFFFFE8);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->cursor, 0xFFFFFFFCu);
}

TEST(TemplatePlanner, PhaseRanges) {
  // Steps 0 to 4 have phases 0, 1, 1, 3 and 4; no step has phase 2.
  auto p = program({exchange(0), idle_compute(1), compute(1, "mul", 1, {2}), exchange(3), idle_compute(4)});
  // Phases [1,4) cover steps 1 to 3, giving steps [1,4). Phases [2,3) have no step to map to.
  EXPECT_EQ(phase_range_to_step_range(p, {1, 4}).value(), (IndexRange{1, 4}));
  EXPECT_EQ(phase_range_to_step_range(p, {2, 3}).error().display(),
            "static template phase range does not map to contiguous tile steps");
  // One step range per phase in [1,4): phase 1 is steps [1,3), phase 2 is the empty [3,3) and
  // phase 3 is [3,4).
  EXPECT_EQ(phase_step_ranges(p, {1, 4}, {1, 4}).value(),
            (std::vector<IndexRange>{{1, 3}, {3, 3}, {3, 4}}));
  // Step 2 is the compute step of phase 1.
  EXPECT_EQ(step_phase(p.steps[2]), 1u);
}

}  // namespace
}  // namespace ryn_runtime::static_codegen
