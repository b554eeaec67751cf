#pragma once
// The value model of static templates: where a template body finds the value of the
// running instance (an immediate, a record slot, a record slot plus an offset, or a
// shared word), the per-instance records that hold those values, and the patches
// that rewrite one instance's record into the next one's between instance calls.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ryn_runtime/error.hpp"
#include "ryn_runtime/static_template_region.hpp"

namespace ryn_runtime::static_codegen {

// One word of a record, of the shared words or of a patch: a plain value, or the
// address of a symbol of the linked tile image (resolved when the data is written).
struct StaticTemplateRecordWord {
  struct Value {
    std::uint32_t word = 0;
    auto operator<=>(const Value&) const = default;
  };
  struct Symbol {
    std::string name;
    auto operator<=>(const Symbol&) const = default;
  };

  std::variant<Value, Symbol> content = Value{};

  static StaticTemplateRecordWord value(std::uint32_t word) { return {Value{word}}; }
  static StaticTemplateRecordWord symbol(std::string name) { return {Symbol{std::move(name)}}; }

  const Value* as_value() const { return std::get_if<Value>(&content); }
  const Symbol* as_symbol() const { return std::get_if<Symbol>(&content); }

  auto operator<=>(const StaticTemplateRecordWord&) const = default;
  bool operator==(const StaticTemplateRecordWord&) const = default;
};

using StaticTemplateRecord = std::vector<StaticTemplateRecordWord>;

// Where a template body finds one per-instance 32-bit value.
struct TemplateValue {
  // Every instance has this value; loaded as an immediate.
  struct Constant {
    std::uint32_t value = 0;
    bool operator==(const Constant&) const = default;
  };
  // Word `slot` of the running instance's record.
  struct Record {
    std::uint16_t slot = 0;
    bool operator==(const Record&) const = default;
  };
  // Word `slot` of the running instance's record plus `offset`.
  struct RecordOffset {
    std::uint16_t slot = 0;
    std::int32_t offset = 0;
    bool operator==(const RecordOffset&) const = default;
  };
  // Shared word `index`, the same for every instance.
  struct Shared {
    std::uint16_t index = 0;
    bool operator==(const Shared&) const = default;
  };

  std::variant<Constant, Record, RecordOffset, Shared> where = Constant{};

  bool operator==(const TemplateValue&) const = default;
};

// The change of one record slot between two instances.
struct StaticTemplatePatchValue {
  struct Delta {
    std::int16_t delta = 0;
    bool operator==(const Delta&) const = default;
  };
  struct Word {
    StaticTemplateRecordWord word;
    bool operator==(const Word&) const = default;
  };

  std::variant<Delta, Word> change = Delta{};

  bool operator==(const StaticTemplatePatchValue&) const = default;
};

struct TemplatePatchEntry {
  std::uint16_t slot = 0;
  StaticTemplatePatchValue value;
  bool operator==(const TemplatePatchEntry&) const = default;
};

// The slots that change from one record to the next, in increasing slot order.
using StaticTemplatePatch = std::vector<TemplatePatchEntry>;

// The immediate range of `setzi`: larger common values are kept as shared words.
inline constexpr std::uint32_t kTemplateImmediateLimit = 0x100000;

// Builds the records of one template, reusing a slot whenever the same per-instance
// values come again. Every list handed to it has one entry per instance.
struct TemplateRecords {
  // One record per instance, all of the same length.
  std::vector<StaticTemplateRecord> rows;
  // Every column pushed so far, keyed by its per-instance words.
  std::map<std::vector<StaticTemplateRecordWord>, std::uint16_t> columns;
  // For columns of plain values: the differences from the first value, mapped to the
  // newest column with that pattern and its first value.
  std::map<std::vector<std::int64_t>, std::pair<std::uint16_t, std::uint32_t>> affine_columns;
  // The shared words, indexed from 0, and the index of each.
  std::vector<StaticTemplateRecordWord> shared;
  std::map<StaticTemplateRecordWord, std::uint16_t> shared_values;

  static TemplateRecords create(std::uint64_t instances);

  std::uint64_t instances() const { return rows.size(); }

  // A per-instance list of plain values.
  std::expected<TemplateValue, Error> values(const std::vector<std::uint32_t>& values);
  // A per-instance list of record words (values or symbols).
  std::expected<TemplateValue, Error> words(const std::vector<StaticTemplateRecordWord>& words);
  // One word common to all instances, stored once among the shared words.
  std::expected<TemplateValue, Error> share(const StaticTemplateRecordWord& word);
  // Appends word i to record i; the new slot number.
  std::expected<std::uint16_t, Error> push_column(const std::vector<StaticTemplateRecordWord>& words);
};

// The number of signed 16-bit add-immediate steps that make up `offset`.
std::uint64_t add_immediate_steps(std::int32_t offset);

// The patch that turns record `previous` into record `next`.
std::expected<StaticTemplatePatch, Error> template_record_patch(const StaticTemplateRecord& previous,
                                                                const StaticTemplateRecord& next);

// The two halves of a slot range; each cut lies on a multiple of 32 slots from its start.
std::array<IndexRange, 2> halves(IndexRange range);

// The four separately placed parts of a patch: the halves of [0, split) and of
// [split, record_words). Parts 0 and 1 lie in the primary record half, 2 and 3 in the
// secondary one.
std::array<IndexRange, 4> template_patch_ranges(std::uint64_t record_words, std::uint64_t split);

// The span of the patch's slots within `slots`, relative to its start, widened to
// whole 32-slot groups and clipped to the part's length; absent when none lies there.
std::optional<IndexRange> template_patch_group_span(IndexRange slots, const StaticTemplatePatch& patch);

// The 32-bit words one patch part occupies in tile memory (0 when it changes nothing).
std::uint64_t template_patch_storage_words_range(IndexRange slots, const StaticTemplatePatch& patch);

}  // namespace ryn_runtime::static_codegen
