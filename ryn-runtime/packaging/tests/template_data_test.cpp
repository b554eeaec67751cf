// Static template data: the patch part encoding, placement order, the record segments
// and the patch back to the first record of a template run more than once.

#include "ryn_runtime/template_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "programs.hpp"
#include "words.hpp"
#include "ryn_runtime/static_codegen/emitter.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/log.hpp"

namespace ryn_runtime {
namespace {

using namespace static_codegen;
using Words = std::vector<std::uint32_t>;
using Patch = StaticTemplatePatch;

TemplatePatchEntry delta(std::uint16_t slot, std::int16_t d) { return {slot, {StaticTemplatePatchValue::Delta{d}}}; }
TemplatePatchEntry word(std::uint16_t slot, StaticTemplateRecordWord w) {
  return {slot, {StaticTemplatePatchValue::Word{std::move(w)}}};
}
StaticTemplateRecordWord value(std::uint32_t v) { return StaticTemplateRecordWord::value(v); }

const std::map<std::string, std::uint32_t> kSymbols{{"ryn_stack_x", 0x4C400}};

Words words_of(const std::vector<std::uint8_t>& bytes) {
  Words out;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(ryn_support::load_le32(&bytes[i]));
  return out;
}

// A template of two zero records of `record_words` words whose second patch is
// `patch`; part p of it lies at 0x70000 + 0x100 p.
StaticTemplatePlan patched_plan(std::uint16_t record_words, std::uint16_t split, Patch patch) {
  StaticTemplatePlan plan;
  plan.name = "wave";
  plan.record_split = split;
  plan.records.assign(2, StaticTemplateRecord(record_words, value(0)));
  plan.record_addresses.assign(2, kTemplateDataPlaceholder);
  plan.record_secondary_addresses.assign(2, kTemplateDataPlaceholder);
  plan.patches = {{}, std::move(patch)};
  plan.patch_addresses = {{0x4C000, 0x4C000, 0x4C000, 0x4C000}, {0x70000, 0x70100, 0x70200, 0x70300}};
  return plan;
}

TEST(TemplateData, PatchPartsEncodeMasksFlagsDeltasAndWords) {
  struct Case {
    const char* name;
    std::uint16_t record_words;
    std::uint16_t split;
    Patch patch;
    // (part address, words) of every stored part.
    std::vector<std::pair<std::uint32_t, Words>> parts;
  };
  const Case cases[] = {
      // Parts of 256 words split at 128: [0, 64), [64, 128), [128, 192), [192, 256).
      {"change in the second group only", 256, 128, {delta(40, 3)}, {{0x70000, {32 | 1 << 16, 1u << 8, 1, 3}}}},
      {"two groups", 256, 128, {delta(3, 1), delta(40, 2)}, {{0x70000, {0 | 2 << 16, 1u << 3, 1u << 8, 0b11, 1 | 2 << 16}}}},
      {"secondary parts count from the split", 256, 128, {word(200, value(7))}, {{0x70300, {64 | 1 << 16, 1u << 8, 0, 7}}}},
      // Parts of 8 words split at 4: [0, 4), [4, 4), [4, 8), [8, 8).
      {"three deltas in two words", 8, 4, {delta(0, 1), delta(1, -1), delta(3, 2)},
       {{0x70000, {1 << 16, 0b1011, 0b111, 0xFFFF0001, 2}}}},
      {"flags in patch order, words resolved", 8, 4,
       {word(5, value(0x12345678)), delta(6, -2), word(7, StaticTemplateRecordWord::symbol("ryn_stack_x"))},
       {{0x70200, {1 << 16, 0b1110, 0b010, 0xFFFE, 0x12345678, 0x4C400}}}},
      {"one part each half", 8, 4, {delta(1, 5), delta(4, 6)},
       {{0x70000, {1 << 16, 0b10, 1, 5}}, {0x70200, {1 << 16, 0b1, 1, 6}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StaticTemplatePlan> plans{patched_plan(c.record_words, c.split, c.patch)};
    auto segments = template_segments(plans, kSymbols);
    ASSERT_TRUE(segments) << segments.error().display();
    std::vector<std::pair<std::uint32_t, Words>> parts;
    for (const TileBytes& s : *segments) {
      if (s.address >= 0x70000) parts.emplace_back(s.address, words_of(s.bytes));
    }
    EXPECT_EQ(parts, c.parts);
    // Each part is exactly as long as its storage words.
    const auto ranges = template_patch_ranges(c.record_words, c.split);
    std::uint64_t storage = 0;
    for (const auto& r : ranges) storage += template_patch_storage_words_range(r, c.patch);
    std::uint64_t written = 0;
    for (const auto& [address, words] : parts) written += words.size();
    EXPECT_EQ(written, storage);
  }

  const std::vector<StaticTemplatePlan> missing{
      patched_plan(8, 4, {word(0, StaticTemplateRecordWord::symbol("ryn_stack_y"))})};
  auto failed = template_segments(missing, kSymbols);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "static template references missing ryn_stack_y");
}

// Hands out addresses upward from 0x60000 and remembers every request.
struct BumpPlacer {
  std::uint32_t cursor = 0x60000;
  std::vector<std::pair<std::uint32_t, std::vector<TileRange>>> calls;
  TemplateDataPlacer placer() {
    return [this](std::uint32_t size, std::span<const TileRange> reserved) -> std::expected<std::uint32_t, Error> {
      calls.emplace_back(size, std::vector<TileRange>(reserved.begin(), reserved.end()));
      const std::uint32_t address = cursor;
      cursor += size;
      return address;
    };
  }
};

TEST(TemplateData, PlacesLargestFirstWithTiesInListOrder) {
  // Template 0: halves of 3 words, 3 shared words, one patch whose part 0 takes 4 words.
  StaticTemplatePlan first = patched_plan(6, 3, {delta(0, 1)});
  first.shared.assign(3, value(1));
  // Template 1: no records to speak of, 4 shared words.
  StaticTemplatePlan second = patched_plan(0, 0, {});
  second.shared.assign(4, value(2));
  std::vector<StaticTemplatePlan> templates{first, second};

  const std::vector<TileRange> host{{0x50180, 0x50200}, {0x61000, 0x61100}};
  const TileRange program{0x5C000, 0x60000};
  const TileRange support{0x64000, 0x68000};
  BumpPlacer bump;
  auto placed = place_tile_template_data(templates, host, program, support, bump.placer());
  ASSERT_TRUE(placed) << placed.error().display();

  // 4 words: template 0's patch part, template 1's shared words; then 3 words: template
  // 0's primary half, secondary half, shared words. Empty objects take no memory.
  const std::vector<TileRange> expected{
      {0x60000, 0x60010}, {0x60010, 0x60020}, {0x60020, 0x6002C}, {0x6002C, 0x60038}, {0x60038, 0x60044}};
  EXPECT_EQ(*placed, expected);
  EXPECT_EQ(templates[0].patch_addresses[1], (std::vector<std::uint32_t>{0x60000, 0x4C000, 0x4C000, 0x4C000}));
  EXPECT_EQ(templates[1].shared_address, 0x60010u);
  EXPECT_EQ(templates[0].record_addresses, (std::vector<std::uint32_t>{0x60020, 0x60020}));
  EXPECT_EQ(templates[0].record_secondary_addresses, (std::vector<std::uint32_t>{0x6002C, 0x6002C}));
  EXPECT_EQ(templates[0].shared_address, 0x60038u);
  EXPECT_EQ(templates[1].record_addresses, (std::vector<std::uint32_t>{0x4C000, 0x4C000}));

  // Each request keeps the host ranges, the data placed so far and both reservations free.
  ASSERT_EQ(bump.calls.size(), 5u);
  std::vector<TileRange> reserved = host;
  reserved.insert(reserved.end(), expected.begin(), expected.end() - 1);
  reserved.push_back(program);
  reserved.push_back(support);
  EXPECT_EQ(bump.calls.back(), std::make_pair(std::uint32_t{12}, reserved));

  // The placer's error passes through and no address changes.
  const auto before = templates;
  auto refused = place_tile_template_data(templates, host, program, support,
                                          [](std::uint32_t size, auto) -> std::expected<std::uint32_t, Error> {
                                            if (size == 12) return std::unexpected(Error::message("no room"));
                                            return 0x70000;  // the 16-byte objects fit
                                          });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "no room");
  EXPECT_EQ(templates, before);
}

TEST(TemplateData, AdjacentRecordDataJoinsButNeverAPatchPart) {
  StaticTemplatePlan first = patched_plan(4, 2, {delta(0, 1)});
  first.shared = {value(0xA), value(0xB)};
  first.shared_address = 0x60000;
  first.records[0] = {value(1), value(2), value(3), value(4)};
  first.record_addresses.assign(2, 0x60008);
  first.record_secondary_addresses.assign(2, 0x60010);
  first.patch_addresses[1] = {0x60018, 0x4C000, 0x4C000, 0x4C000};  // 4 words
  // The next template's record data starts where the patch part ends; its shared list
  // is empty and writes nothing.
  StaticTemplatePlan second = patched_plan(2, 1, {});
  second.records[0] = {value(5), value(6)};
  second.record_addresses.assign(2, 0x60028);
  second.record_secondary_addresses.assign(2, 0x6002C);
  const std::vector<StaticTemplatePlan> templates{first, second};

  auto segments = template_segments(templates, kSymbols);
  ASSERT_TRUE(segments) << segments.error().display();
  std::vector<std::pair<std::uint32_t, Words>> got;
  for (const TileBytes& s : *segments) got.emplace_back(s.address, words_of(s.bytes));
  const std::vector<std::pair<std::uint32_t, Words>> expected{
      {0x60000, {0xA, 0xB, 1, 2, 3, 4}}, {0x60018, {1 << 16, 1, 1, 1}}, {0x60028, {5, 6}}};
  EXPECT_EQ(got, expected);
}

// A template of a graph run twice carries one more patch, back to the first record;
// it is placed, written and called like the others.
TEST(TemplateData, TheBackPatchOfATemplateInvokedTwiceIsPlacedAndWritten) {
  using namespace testing_programs;
  auto row = [](std::uint32_t send) { return std::vector<std::uint32_t>{0x41800003, send, 0x43A00000}; };
  const auto tile = program({exchange(0, row(0x78012345)), compute(1, "mul", 0x80000, {0xA0000}),
                             exchange(2, row(0x7806789D)), compute(3, "mul", 0x81000, {0xA1000})});
  const StaticTemplateRegion region{"wave", {{0, 2}, {2, 4}}};
  auto plans = plan_tile_exchanges(tile, std::span(&region, 1), 2, {}, 2);
  ASSERT_TRUE(plans) << plans.error().display();
  ASSERT_EQ(plans->templates.size(), 1u);
  auto& plan = plans->templates[0];
  ASSERT_EQ(plan.records.size(), 2u);
  ASSERT_EQ(plan.patches.size(), 3u);

  BumpPlacer bump;
  auto placed = place_tile_template_data(plans->templates, {}, {0x5C000, 0x60000}, {0x68000, 0x6C000}, bump.placer());
  ASSERT_TRUE(placed) << placed.error().display();
  auto segments = template_segments(plans->templates, kSymbols);
  ASSERT_TRUE(segments) << segments.error().display();

  // Every stored part of both patches has its own address and segment, and the back
  // patch undoes patch 1.
  const auto parts = template_patch_ranges(plan.records[0].size(), plan.record_split);
  std::vector<std::uint32_t> calls;
  for (std::size_t k = 1; k < 3; ++k) {
    for (std::size_t p = 0; p < 4; ++p) {
      const std::uint64_t storage = template_patch_storage_words_range(parts[p], plan.patches[k]);
      const std::uint32_t address = plan.patch_addresses[k][p];
      if (storage == 0) {
        EXPECT_EQ(address, kTemplateDataPlaceholder);
        continue;
      }
      calls.push_back(address);
      EXPECT_TRUE(std::ranges::find(*placed, TileRange{address, static_cast<std::uint32_t>(address + 4 * storage)}) !=
                  placed->end());
      const auto segment = std::ranges::find(*segments, address, &TileBytes::address);
      ASSERT_NE(segment, segments->end());
      EXPECT_EQ(segment->bytes.size(), 4 * storage);
    }
  }
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(plan.patches[2], template_record_patch(plan.records[1], plan.records[0]).value());
  const auto stats = template_statistics(plans->templates);
  std::uint64_t patch_words = 0;
  for (std::size_t k = 1; k < 3; ++k) {
    for (const auto& part : parts) patch_words += template_patch_storage_words_range(part, plan.patches[k]);
  }
  EXPECT_EQ(stats, (TemplateStatistics{{"wave"}, 2, 4 * (plan.records[0].size() + plan.shared.size() + patch_words)}));

  // The generated program loads every placed patch part address, the back patch's too.
  SymbolTable symbols;
  std::uint32_t at = 0x4C100;
  for (std::string_view name : kRuntimeSymbols) symbols.emplace(std::string(name), at += 0x40);
  symbols.emplace("ryn_stack_mul", 0x4D000);
  auto code = emit(tile, symbols, plans->addresses, plans->compute_runs, plans->templates, {}, nullptr, 0x70000, 2);
  ASSERT_TRUE(code) << code.error().display();
  const Words emitted = words_of(*code);
  for (std::uint32_t address : calls) {
    EXPECT_TRUE(std::ranges::find(emitted, words::setzi(3, address)) != emitted.end()) << std::hex << address;
  }
}

TEST(TemplateData, LargestRecordSetIsReportedOnlyWithTemplates) {
  ryn_support::log::Capture capture;
  std::vector<ryn_compiler::LoweredTileProgram> programs{{3, {}}, {4, {}}, {5, {}}};
  std::vector<TileExchangePlans> plans(3);
  log_largest_template_record_set(programs, plans);
  EXPECT_TRUE(capture.with_message("largest static template record set").empty());

  // Equal word counts on tiles 3 and 4: the later one is reported.
  StaticTemplatePlan a = patched_plan(3, 2, {});
  a.name = "a";
  StaticTemplatePlan b = patched_plan(2, 1, {});
  b.name = "b";
  b.records = {{value(10), value(1), value(2)}, {value(11), value(0x90000), StaticTemplateRecordWord::symbol("s")},
               {value(11), value(0x90000), value(2)}};
  b.shared.clear();
  a.shared = {value(0), value(0), value(0)};  // 2 x 3 + 3 = 9 words, as b's 3 x 3
  plans[0].templates = {a};
  plans[1].templates = {b};
  log_largest_template_record_set(programs, plans);
  const auto events = capture.with_message("largest static template record set");
  ASSERT_EQ(events.size(), 1u);
  const auto field = [&](const char* name) { return events[0].field(name)->to_text(); };
  EXPECT_EQ(field("logical_tile"), "4");
  EXPECT_EQ(field("template"), "b");
  EXPECT_EQ(field("instances"), "3");
  EXPECT_EQ(field("record_words"), "9");
  // Records 0 -> 1 change all three words, 1 -> 2 only the last; the narrow deltas are
  // 10 -> 11 (the other changes are wide or involve a symbol).
  EXPECT_EQ(field("adjacent_changed_words"), "4");
  EXPECT_EQ(field("narrow_delta_words"), "1");
}

}  // namespace
}  // namespace ryn_runtime
