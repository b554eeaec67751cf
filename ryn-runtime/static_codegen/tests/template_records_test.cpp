// Template records, record patches and patch parts.

#include "ryn_runtime/static_codegen/template_records.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"

namespace ryn_runtime::static_codegen {
namespace {

using Word = StaticTemplateRecordWord;
using TV = TemplateValue;

// Unwraps values() for the one-line checks below; a failure is reported by EXPECT_TRUE and the
// test goes on with a fixed Constant.
TemplateValue value_of(TemplateRecords& records, std::vector<std::uint32_t> values) {
  auto result = records.values(values);
  EXPECT_TRUE(result.has_value());
  return result.value_or(TV{TV::Constant{0xDEAD}});
}

TEST(TemplateRecords, CommonValuesAreImmediatesOrSharedWordsStoredOnce) {
  auto records = TemplateRecords::create(2);
  // Values equal in every instance become immediates up to 0xFFFFF. 0x100000 goes to the shared
  // list, and asking for it again returns the same index.
  EXPECT_EQ(value_of(records, {7, 7}), (TV{TV::Constant{7}}));
  EXPECT_EQ(value_of(records, {0xFFFFF, 0xFFFFF}), (TV{TV::Constant{0xFFFFF}}));
  EXPECT_EQ(value_of(records, {0x100000, 0x100000}), (TV{TV::Shared{0}}));
  EXPECT_EQ(value_of(records, {0x100000, 0x100000}), (TV{TV::Shared{0}}));
  // Equal symbols are shared as well and take the next index. No record column is made, so the
  // rows stay empty.
  EXPECT_EQ(records.words({Word::symbol("ryn_stack_a"), Word::symbol("ryn_stack_a")}).value(), (TV{TV::Shared{1}}));
  EXPECT_EQ(records.shared, (std::vector{Word::value(0x100000), Word::symbol("ryn_stack_a")}));
  EXPECT_TRUE(records.rows[0].empty());
}

TEST(TemplateRecords, ShiftedColumnsReuseASlotWhileTheAddStepsAreFewerThanTheInstances) {
  auto two = TemplateRecords::create(2);
  // Differing values get a record column, and a repeat finds it. {116, 216} is that column plus
  // 16: one add step, fewer than two instances.
  EXPECT_EQ(value_of(two, {100, 200}), (TV{TV::Record{0}}));
  EXPECT_EQ(value_of(two, {100, 200}), (TV{TV::Record{0}}));
  EXPECT_EQ(value_of(two, {116, 216}), (TV{TV::RecordOffset{0, 16}}));
  // A shift of 32768 needs two add steps: a column of its own, the new base of the pattern.
  EXPECT_EQ(value_of(two, {32868, 32968}), (TV{TV::Record{1}}));
  // Offsets are measured from the newest base: 32878 is 32868 plus 10.
  EXPECT_EQ(value_of(two, {32878, 32978}), (TV{TV::RecordOffset{1, 10}}));
  EXPECT_EQ(value_of(two, {90, 190}), (TV{TV::Record{2}}));  // -32778 from the newest base: two steps
  EXPECT_EQ(two.rows, (std::vector<StaticTemplateRecord>{
                          {Word::value(100), Word::value(32868), Word::value(90)},
                          {Word::value(200), Word::value(32968), Word::value(190)}}));

  auto three = TemplateRecords::create(3);
  EXPECT_EQ(value_of(three, {100, 200, 300}), (TV{TV::Record{0}}));
  // With three instances, two add steps are fewer than the instance count, so the 32768 shift
  // reuses slot 0.
  EXPECT_EQ(value_of(three, {32868, 32968, 33068}), (TV{TV::RecordOffset{0, 32768}}));
  // Offsets beyond 32 bits never reuse a column.
  EXPECT_EQ(value_of(three, {0xFFFFFF00, 0xFFFFFF64, 0xFFFFFFC8}), (TV{TV::Record{1}}));
}

TEST(TemplateRecords, SymbolColumnsAreReusedButNeverShifted) {
  auto records = TemplateRecords::create(2);
  std::vector<Word> kernels{Word::symbol("ryn_stack_a"), Word::value(0)};
  // Symbol columns match only by equality, so a repeat of the same words finds slot 0.
  EXPECT_EQ(records.words(kernels).value(), (TV{TV::Record{0}}));
  EXPECT_EQ(records.words(kernels).value(), (TV{TV::Record{0}}));
  EXPECT_EQ(records.words({Word::value(4), Word::value(8)}).value(), (TV{TV::Record{1}}));
  // Plain-value columns made by `words` are found by `values`, but set no shift base.
  EXPECT_EQ(value_of(records, {4, 8}), (TV{TV::Record{1}}));
  EXPECT_EQ(value_of(records, {5, 9}), (TV{TV::Record{2}}));
}

TEST(TemplateRecords, TheSlotAndSharedIndexLimitIs65536) {
  auto records = TemplateRecords::create(2);
  for (std::uint32_t i = 0; i < 65536; ++i) {
    // push_column returns the new slot; slots 0 to 65535 fill the limit.
    ASSERT_EQ(records.push_column({Word::value(i), Word::value(i + 1)}).value(), i);
  }
  // A 65537th column fails when its slot is converted to 16 bits. rows keep 65536 words, and
  // columns stays empty because push_column registers no lookup column.
  auto overflow = records.values({1, 5});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "out of range integral type conversion attempted");
  EXPECT_EQ(records.rows[0].size(), 65536u);
  EXPECT_TRUE(records.columns.empty());

  // The shared list has the same limit: a new word beyond 65536 is refused, while an existing one
  // is still found.
  for (std::uint32_t i = 0; i < 65536; ++i) ASSERT_TRUE(records.share(Word::value(0x100000 + i)));
  EXPECT_FALSE(records.share(Word::value(0x200000)));
  EXPECT_EQ(records.share(Word::value(0x100005)).value(), (TV{TV::Shared{5}}));
  EXPECT_EQ(records.shared.size(), 65536u);
}

TEST(TemplateRecords, AddImmediateSteps) {
  // Positive offsets are cut into adds of at most 32767 and negative ones of at least -32768. So
  // 65534 takes 2 steps, 65535 takes 3, and INT32_MIN takes 65536 steps of -32768.
  const std::pair<std::int32_t, std::uint64_t> cases[] = {
      {0, 0}, {32767, 1}, {32768, 2}, {-32768, 1}, {-32769, 2}, {65534, 2}, {65535, 3},
      {INT32_MIN, 65536}};
  for (auto [offset, steps] : cases) EXPECT_EQ(add_immediate_steps(offset), steps) << offset;
}

TEST(TemplateRecordPatch, SmallDifferencesAreDeltasOtherChangesNewWords) {
  using P = StaticTemplatePatchValue;
  auto delta = [](std::uint16_t slot, std::int16_t d) { return TemplatePatchEntry{slot, {P::Delta{d}}}; };
  auto word = [](std::uint16_t slot, Word w) { return TemplatePatchEntry{slot, {P::Word{std::move(w)}}}; };
  // Deltas must fit in int16: 5 to 32772 is +32767, while 32773 needs a new word, and 40000 to
  // 7232 is -32768. 0 to 0xFFFFFFFF is not taken as -1 but as a new word. Equal slots give no
  // entry.
  struct Case {
    StaticTemplateRecord previous, next;
    StaticTemplatePatch patch;
  } cases[] = {
      {{Word::value(10), Word::value(5), Word::symbol("ryn_stack_a")},
       {Word::value(10), Word::value(40000), Word::symbol("ryn_stack_b")},
       {word(1, Word::value(40000)), word(2, Word::symbol("ryn_stack_b"))}},
      {{Word::value(5)}, {Word::value(32772)}, {delta(0, 32767)}},
      {{Word::value(5)}, {Word::value(32773)}, {word(0, Word::value(32773))}},
      {{Word::value(40000)}, {Word::value(7232)}, {delta(0, -32768)}},
      {{Word::value(40000)}, {Word::value(7231)}, {word(0, Word::value(7231))}},
      {{Word::value(0)}, {Word::value(0xFFFFFFFF)}, {word(0, Word::value(0xFFFFFFFF))}},
      {{Word::symbol("ryn_stack_a"), Word::value(3)}, {Word::symbol("ryn_stack_a"), Word::value(3)}, {}},
      {{Word::value(1)}, {Word::symbol("ryn_stack_a")}, {word(0, Word::symbol("ryn_stack_a"))}},
  };
  for (const auto& c : cases) EXPECT_EQ(template_record_patch(c.previous, c.next).value(), c.patch);
}

TEST(TemplatePatchParts, RangesCutOnMultiplesOf32) {
  using R = IndexRange;
  // Each half of [0, split) and [split, words) is cut at its start plus half its length, rounded
  // down and then up to a multiple of 32, clamped to its end. Length 100 halves to 50, which
  // rounds to 64; length 1 halves to 0, giving the empty {0, 0}.
  struct Case {
    std::uint64_t words, split;
    std::array<R, 4> parts;
  } cases[] = {
      {100, 50, {R{0, 32}, R{32, 50}, R{50, 82}, R{82, 100}}},
      {3, 2, {R{0, 2}, R{2, 2}, R{2, 2}, R{2, 3}}},
      {0, 0, {R{0, 0}, R{0, 0}, R{0, 0}, R{0, 0}}},
      {1, 1, {R{0, 0}, R{0, 1}, R{1, 1}, R{1, 1}}},
      {132, 66, {R{0, 64}, R{64, 66}, R{66, 130}, R{130, 132}}},
      {128, 64, {R{0, 32}, R{32, 64}, R{64, 96}, R{96, 128}}},
  };
  for (const auto& c : cases) EXPECT_EQ(template_patch_ranges(c.words, c.split), c.parts) << c.words;
  // halves applies the same cut to one range: length 100 from 10 cuts at 10 + 64 = 74.
  EXPECT_EQ(halves(R{10, 110}), (std::array{R{10, 74}, R{74, 110}}));
}

TEST(TemplatePatchParts, GroupSpansAndStorageWords) {
  using P = StaticTemplatePatchValue;
  auto delta = [](std::uint16_t slot) { return TemplatePatchEntry{slot, {P::Delta{1}}}; };
  auto word = [](std::uint16_t slot) { return TemplatePatchEntry{slot, {P::Word{Word::value(9)}}}; };

  // Spans are relative to the range start and cover whole 32-slot groups, clipped to the range.
  // Slots 40 and 99 are offsets 8 and 67, in groups 0 to 2, clipped at length 68. Slot 75 alone is
  // group 1, [32, 64). Neither 3 nor 100 lies inside [32, 100), which gives nullopt.
  EXPECT_EQ(template_patch_group_span({32, 100}, {delta(40), delta(99)}), (IndexRange{0, 68}));
  EXPECT_EQ(template_patch_group_span({32, 100}, {delta(75)}), (IndexRange{32, 64}));
  EXPECT_EQ(template_patch_group_span({32, 100}, {delta(3), delta(100)}), std::nullopt);

  struct Case {
    IndexRange slots;
    StaticTemplatePatch patch;
    std::uint64_t words;
  } cases[] = {
      // header, one mask, one kind word, two delta words, one new word
      {{0, 32}, {delta(1), delta(2), delta(3), word(4)}, 6},
      {{0, 32}, {word(40)}, 0},
      {{0, 32}, {}, 0},
      // a span of three groups and 33 changed slots: 3 masks and 2 kind words
      {{0, 100}, [&] {
         StaticTemplatePatch p;
         for (std::uint16_t s = 0; s < 33; ++s) p.push_back(s == 32 ? word(70) : delta(s));
         return p;
       }(),
       1 + 3 + 2 + 16 + 1},
  };
  // A patch with no entry inside the slot range takes no storage words, as the word(40) case
  // shows.
  for (const auto& c : cases) EXPECT_EQ(template_patch_storage_words_range(c.slots, c.patch), c.words);
}

}  // namespace
}  // namespace ryn_runtime::static_codegen
