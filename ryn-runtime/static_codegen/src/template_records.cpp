// The value model of static templates: values, records and patches.

#include "ryn_runtime/static_codegen/template_records.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "ryn_support/checked.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime::static_codegen {

namespace {

// Interns per-instance template values into one of three stores: an immediate constant, a
// deduplicated table of shared words indexed by a 16-bit number, or a record column. In a record
// column, row i holds instance i's word, and a slot means the same column in every row. values()
// and words() need one entry per instance and try, in order, a constant, a shared word, an
// identical existing column, a new column; values() also tries an existing column shifted by a
// constant before adding one. template_record_patch describes how one record differs from the
// next. The range helpers split slots into 32-aligned groups and count the storage words a patch
// needs per group.
bool all_equal(const auto& list) {
  return std::adjacent_find(list.begin(), list.end(), std::not_equal_to<>{}) == list.end();
}

}  // namespace

TemplateRecords TemplateRecords::create(std::uint64_t instances) {
  TemplateRecords records;
  records.rows.resize(instances);
  return records;
}

// Worked case with three instances and values {10, 12, 15}: the pattern is {0, 2, 5}. If a column
// {7, 9, 12} was stored under that pattern with base 7, the offset is 3. That needs one add step,
// which is under three instances, so the result is RecordOffset{slot, 3}.
std::expected<TemplateValue, Error> TemplateRecords::values(const std::vector<std::uint32_t>& values) {
  assert(values.size() == instances());
  if (values.empty()) return TemplateValue{TemplateValue::Constant{0}};
  if (all_equal(values)) {
    // Uniform values at or above kTemplateImmediateLimit go to the shared table rather than taking
    // a column.
    if (values.front() < kTemplateImmediateLimit) return TemplateValue{TemplateValue::Constant{values.front()}};
    return share(StaticTemplateRecordWord::value(values.front()));
  }

  std::vector<StaticTemplateRecordWord> words;
  words.reserve(values.size());
  for (std::uint32_t v : values) words.push_back(StaticTemplateRecordWord::value(v));
  if (auto found = columns.find(words); found != columns.end()) {
    return TemplateValue{TemplateValue::Record{found->second}};
  }

  const std::uint32_t first = values.front();
  std::vector<std::int64_t> pattern;
  pattern.reserve(values.size());
  // Differences are taken in 64 bits, so a smaller later value gives a negative entry instead of
  // wrapping. Columns with equal patterns differ by one constant.
  for (std::uint32_t v : values) pattern.push_back(std::int64_t{v} - std::int64_t{first});
  if (auto found = affine_columns.find(pattern); found != affine_columns.end()) {
    auto [slot, base] = found->second;
    std::int64_t offset = std::int64_t{first} - std::int64_t{base};
    // The shift is reused only if it fits 32 bits and needs fewer add instructions than there are
    // instances; otherwise a new column is stored.
    if (std::in_range<std::int32_t>(offset) &&
        add_immediate_steps(static_cast<std::int32_t>(offset)) < instances()) {
      return TemplateValue{TemplateValue::RecordOffset{slot, static_cast<std::int32_t>(offset)}};
    }
  }

  // If the push fails because 65536 columns already exist, the error returns before either map is
  // updated.
  RYN_TRY_LET(slot, push_column(words));
  columns.emplace(std::move(words), slot);
  // The newest column becomes the base of its pattern.
  affine_columns.insert_or_assign(std::move(pattern), std::pair{slot, first});
  return TemplateValue{TemplateValue::Record{slot}};
}

// Unlike values(), a uniform list always goes to the shared table, and no shifted column is tried.
std::expected<TemplateValue, Error> TemplateRecords::words(const std::vector<StaticTemplateRecordWord>& words) {
  assert(words.size() == instances());
  if (words.empty()) return TemplateValue{TemplateValue::Constant{0}};
  if (all_equal(words)) return share(words.front());
  if (auto found = columns.find(words); found != columns.end()) {
    return TemplateValue{TemplateValue::Record{found->second}};
  }
  RYN_TRY_LET(slot, push_column(words));
  columns.emplace(words, slot);
  return TemplateValue{TemplateValue::Record{slot}};
}

std::expected<TemplateValue, Error> TemplateRecords::share(const StaticTemplateRecordWord& word) {
  if (auto found = shared_values.find(word); found != shared_values.end()) {
    return TemplateValue{TemplateValue::Shared{found->second}};
  }
  // The new index is the current table size. Once 65536 words are stored the narrowing fails, and
  // nothing is appended.
  RYN_TRY_LET(index, ryn_support::narrow<std::uint16_t>(shared.size()));
  shared.push_back(word);
  shared_values.emplace(word, index);
  return TemplateValue{TemplateValue::Shared{index}};
}

std::expected<std::uint16_t, Error> TemplateRecords::push_column(const std::vector<StaticTemplateRecordWord>& words) {
  assert(words.size() == instances());
  // The new slot is the current column count, read from the first row because all rows grow
  // together.
  RYN_TRY_LET(slot, ryn_support::narrow<std::uint16_t>(rows.empty() ? 0 : rows.front().size()));
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].push_back(words[i]);
  return slot;
}

// Counts the same steps that emit_template_value emits: at most 32767 per positive step and 32768
// per negative one. So 70000 takes 3 steps, -32768 takes 1 and 0 takes none.
std::uint64_t add_immediate_steps(std::int32_t offset) {
  if (offset >= 0) return ryn_support::ceil_div<std::uint64_t>(static_cast<std::uint64_t>(offset), 32767);
  return ryn_support::ceil_div<std::uint64_t>(static_cast<std::uint64_t>(-std::int64_t{offset}), 32768);
}

std::expected<StaticTemplatePatch, Error> template_record_patch(const StaticTemplateRecord& previous,
                                                                const StaticTemplateRecord& next) {
  StaticTemplatePatch patch;
  // Slots past the shorter record get no entry.
  const std::size_t shared_length = std::min(previous.size(), next.size());
  for (std::size_t slot = 0; slot < shared_length; ++slot) {
    if (previous[slot] == next[slot]) continue;
    RYN_TRY_LET(narrow_slot, ryn_support::narrow<std::uint16_t>(slot));
    const auto* before = previous[slot].as_value();
    const auto* after = next[slot].as_value();
    if (before && after) {
      // Two value words that differ by a 16-bit amount become a Delta; for example, 100 to 90
      // gives Delta{-10}. Any other change, including one where either side is not a value, stores
      // the whole next word.
      std::int64_t difference = std::int64_t{after->word} - std::int64_t{before->word};
      if (std::in_range<std::int16_t>(difference)) {
        patch.push_back({narrow_slot, {StaticTemplatePatchValue::Delta{static_cast<std::int16_t>(difference)}}});
        continue;
      }
    }
    patch.push_back({narrow_slot, {StaticTemplatePatchValue::Word{next[slot]}}});
  }
  return patch;
}

std::array<IndexRange, 2> halves(IndexRange range) {
  const std::uint64_t length = range.size();
  const std::uint64_t end = range.start + length;
  // mid lies at the first multiple of 32 (counted from start) that reaches half the length, capped
  // at the end. Length 100 gives start + 64. Length 20 gives start + 20, leaving the second half
  // empty.
  const std::uint64_t mid = range.start + std::min(32 * ryn_support::ceil_div<std::uint64_t>(length / 2, 32), length);
  return {IndexRange{range.start, mid}, IndexRange{mid, end}};
}

std::array<IndexRange, 4> template_patch_ranges(std::uint64_t record_words, std::uint64_t split) {
  auto [a, b] = halves(IndexRange{0, split});
  auto [c, d] = halves(IndexRange{split, record_words});
  return {a, b, c, d};
}

// The span is measured from slots.start and widened to 32-slot boundaries, capped at slots.size().
// For slots [64, 164) with entries at 70 and 130, the distances are 6 and 66 and the span is [0,
// 96). If no entry is in range, the result is nullopt.
std::optional<IndexRange> template_patch_group_span(IndexRange slots, const StaticTemplatePatch& patch) {
  std::optional<std::uint64_t> lo;
  std::uint64_t hi = 0;
  for (const auto& entry : patch) {
    if (entry.slot < slots.start || entry.slot >= slots.end) continue;
    const std::uint64_t distance = entry.slot - slots.start;
    lo = lo ? std::min(*lo, distance) : distance;
    hi = std::max(hi, distance);
  }
  if (!lo) return std::nullopt;
  return IndexRange{32 * (*lo / 32), std::min(32 * ryn_support::ceil_div<std::uint64_t>(hi + 1, 32), slots.size())};
}

std::uint64_t template_patch_storage_words_range(IndexRange slots, const StaticTemplatePatch& patch) {
  auto span = template_patch_group_span(slots, patch);
  if (!span) return 0;
  std::uint64_t narrow = 0;
  std::uint64_t wide = 0;
  for (const auto& entry : patch) {
    if (entry.slot < slots.start || entry.slot >= slots.end) continue;
    if (std::holds_alternative<StaticTemplatePatchValue::Delta>(entry.value.change)) {
      ++narrow;
    } else {
      ++wide;
    }
  }
  // The sum has five parts: one word per 32 slots of span, one fixed word, one per 32 entries,
  // deltas at two per word, and whole words at one each. A 96-slot span with one delta and one
  // word gives 3 + 1 + 1 + 1 + 1 = 7.
  return ryn_support::ceil_div<std::uint64_t>(span->size(), 32) + 1 + ryn_support::ceil_div<std::uint64_t>(narrow + wide, 32) + ryn_support::ceil_div<std::uint64_t>(narrow, 2) + wide;
}

}  // namespace ryn_runtime::static_codegen
