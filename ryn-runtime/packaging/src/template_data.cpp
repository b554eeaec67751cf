// Static template data: the placement and bytes of each tile's template records,
// shared words and patches.

#include "ryn_runtime/template_data.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ryn_runtime/static_codegen/template_records.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"

namespace ryn_runtime {

namespace {

using static_codegen::StaticTemplatePatch;
using static_codegen::StaticTemplatePatchValue;
using static_codegen::StaticTemplatePlan;
using static_codegen::StaticTemplateRecordWord;

std::uint64_t record_words(const StaticTemplatePlan& plan) {
  // The first record's length is the slot count used for every record of the plan. A plan without
  // records has 0.
  return plan.records.empty() ? 0 : plan.records.front().size();
}
// Slots of the primary half, never more than the record has.
std::uint64_t split_of(const StaticTemplatePlan& plan) {
  return std::min<std::uint64_t>(plan.record_split, record_words(plan));
}

std::array<IndexRange, 4> patch_parts(const StaticTemplatePlan& plan) {
  // The four ranges split each stored patch into parts that are placed and encoded separately.
  // patch_addresses keeps one address per part.
  return static_codegen::template_patch_ranges(record_words(plan), split_of(plan));
}

// Each template gives a primary and a secondary record half, its shared words, and four parts for
// every patch after the first. Each of these is placed as its own object.
enum class ObjectKind { RecordPrimary, RecordSecondary, Shared, Patch };

struct DataObject {
  // patch and part apply only to Patch objects. words is the size in 32-bit words and drives both
  // the sort order and the byte size.
  ObjectKind kind;
  std::size_t template_index = 0;
  std::size_t patch = 0;
  std::size_t part = 0;
  std::uint64_t words = 0;
};

std::expected<std::uint32_t, Error> resolve(const StaticTemplateRecordWord& word,
                                            const std::map<std::string, std::uint32_t>& symbols) {
  // Value words are used as they stand. A symbol word takes its address from symbols, and an
  // unknown name fails.
  if (const auto* value = word.as_value()) return value->word;
  const std::string& name = word.as_symbol()->name;
  const auto it = symbols.find(name);
  if (it == symbols.end()) return fail(fmt::format("static template references missing {}", name));
  return it->second;
}

std::expected<void, Error> append_resolved(std::vector<std::uint32_t>& out, std::span<const StaticTemplateRecordWord> words,
                                           const std::map<std::string, std::uint32_t>& symbols) {
  // Stops at the first word that fails to resolve, leaving out with the words resolved before it.
  for (const auto& word : words) {
    RYN_TRY_LET(value, resolve(word, symbols));
    out.push_back(value);
  }
  return {};
}

// One stored patch part: header (start offset, group count), a change mask per 32-slot
// group, one kind flag per change (1 for a delta), the deltas two to a word, then the
// new words.
std::expected<std::vector<std::uint32_t>, Error> encode_patch_part(IndexRange slots, std::uint64_t split,
                                                                   const StaticTemplatePatch& patch,
                                                                   const std::map<std::string, std::uint32_t>& symbols) {
  const auto span = static_codegen::template_patch_group_span(slots, patch);
  if (!span) return fail("nonempty static template patch has no group span");
  // The offset is measured from the start of the half the part lies in. With split 40, slots [48,
  // 80) and span start 2, offset is 48 - 40 + 2 = 10.
  const std::uint64_t half_start = slots.start >= split ? split : 0;
  RYN_TRY_LET(offset, ryn_support::narrow<std::uint16_t>(slots.start - half_start + span->start));
  // Offset and group count must each fit 16 bits because the header packs them into one word. A
  // span of 70 slots takes 3 groups.
  RYN_TRY_LET(groups, ryn_support::narrow<std::uint16_t>(ryn_support::ceil_div<std::uint64_t>(span->size(), 32)));

  // The patch's entries of each group, in the patch's order.
  std::vector<std::vector<const static_codegen::TemplatePatchEntry*>> by_group(groups);
  const std::uint64_t first = slots.start + span->start;
  const std::uint64_t limit = std::min(slots.start + span->end, slots.end);
  for (const auto& entry : patch) {
    // Only entries inside this part's span are stored. With first 100, slot 133 lands in group 1
    // at bit 1.
    if (entry.slot >= first && entry.slot < limit) by_group[(entry.slot - first) / 32].push_back(&entry);
  }

  std::vector<std::uint32_t> masks(groups, 0);
  std::vector<bool> flags;
  std::vector<std::int16_t> deltas;
  std::vector<const StaticTemplateRecordWord*> words;
  // Flags are appended in the same order as the deltas and words they describe, so the j-th flag
  // says whether the j-th change is a delta or a new word.
  for (std::size_t m = 0; m < by_group.size(); ++m) {
    for (const auto* entry : by_group[m]) {
      masks[m] |= std::uint32_t{1} << ((entry->slot - first) % 32);
      if (const auto* delta = std::get_if<StaticTemplatePatchValue::Delta>(&entry->value.change)) {
        flags.push_back(true);
        deltas.push_back(delta->delta);
      } else {
        flags.push_back(false);
        words.push_back(&std::get<StaticTemplatePatchValue::Word>(entry->value.change).word);
      }
    }
  }

  // The header word holds the offset in the low 16 bits and the group count in the high 16, so
  // offset 10 with 3 groups gives 0x0003000A.
  std::vector<std::uint32_t> out{std::uint32_t{offset} | std::uint32_t{groups} << 16};
  out.insert(out.end(), masks.begin(), masks.end());
  std::vector<std::uint32_t> flag_words(ryn_support::ceil_div<std::uint64_t>(flags.size(), 32), 0);
  // Flags go 32 to a word, starting from the least significant bit.
  for (std::size_t j = 0; j < flags.size(); ++j) flag_words[j / 32] |= std::uint32_t{flags[j]} << (j % 32);
  out.insert(out.end(), flag_words.begin(), flag_words.end());
  for (std::size_t j = 0; j < deltas.size(); j += 2) {
    // Casting to uint16 keeps the delta's two's-complement bits, so -1 is stored as 0xFFFF. An odd
    // last delta leaves the high half 0.
    const std::uint32_t low = static_cast<std::uint16_t>(deltas[j]);
    const std::uint32_t high = j + 1 < deltas.size() ? static_cast<std::uint16_t>(deltas[j + 1]) : 0;
    out.push_back(low | high << 16);
  }
  for (const auto* word : words) {
    RYN_TRY_LET(value, resolve(*word, symbols));
    out.push_back(value);
  }
  return out;
}

}  // namespace

std::expected<std::vector<TileRange>, Error> place_tile_template_data(std::vector<StaticTemplatePlan>& templates,
                                                                      std::span<const TileRange> host_runtime_ranges,
                                                                      TileRange program_reservation,
                                                                      TileRange support_reservation,
                                                                      const TemplateDataPlacer& place) {
  std::vector<DataObject> objects;
  for (std::size_t j = 0; j < templates.size(); ++j) {
    const StaticTemplatePlan& plan = templates[j];
    // Primary gets split_of slots and secondary gets the rest. The subtraction cannot underflow
    // because split_of never exceeds record_words.
    objects.push_back({ObjectKind::RecordPrimary, j, 0, 0, split_of(plan)});
    objects.push_back({ObjectKind::RecordSecondary, j, 0, 0, record_words(plan) - split_of(plan)});
    objects.push_back({ObjectKind::Shared, j, 0, 0, plan.shared.size()});
    // Every patch after the first, the one back to record 0 included.
    const auto parts = patch_parts(plan);
    for (std::size_t k = 1; k < plan.patches.size(); ++k) {
      for (std::size_t p = 0; p < parts.size(); ++p) {
        objects.push_back({ObjectKind::Patch, j, k, p,
                           static_codegen::template_patch_storage_words_range(parts[p], plan.patches[k])});
      }
    }
  }
  // Largest first; equal sizes keep list order so that addresses are reproducible.
  std::ranges::stable_sort(objects, std::greater<>{}, &DataObject::words);

  std::vector<TileRange> placed;
  std::vector<TileRange> reserved;
  std::vector<std::uint32_t> addresses;
  addresses.reserve(objects.size());
  for (const DataObject& object : objects) {
    RYN_TRY_LET(words, ryn_support::narrow<std::uint32_t>(object.words));
    // Sizes are in bytes, four per word. A zero-size object takes kTemplateDataPlaceholder and
    // reserves nothing.
    const auto size = ryn_support::checked_mul<std::uint32_t>(words, 4);
    if (!size) return fail("static template record size overflow");
    if (*size == 0) {
      addresses.push_back(kTemplateDataPlaceholder);
      continue;
    }
    // The reserved list is rebuilt for each object from the host runtime ranges, every range
    // placed so far and both reservations, so place sees every range already taken.
    reserved.assign(host_runtime_ranges.begin(), host_runtime_ranges.end());
    reserved.insert(reserved.end(), placed.begin(), placed.end());
    reserved.push_back(program_reservation);
    reserved.push_back(support_reservation);
    RYN_TRY_LET(base, place(*size, reserved));
    // A base whose end wraps 32 bits fails. The returned ranges are in placement order, so the
    // largest object comes first.
    const auto end = ryn_support::checked_add(base, *size);
    if (!end) return fail("static template record address overflow");
    placed.push_back(TileRange{base, *end});
    addresses.push_back(base);
  }

  // Every object has its place: only now do the templates take the addresses.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const DataObject& object = objects[i];
    const std::uint32_t address = addresses[i];
    StaticTemplatePlan& plan = templates[object.template_index];
    switch (object.kind) {
      case ObjectKind::RecordPrimary:
        // Every record instance gets the same primary address, and template_segments writes only
        // the first record's words there.
        plan.record_addresses.assign(plan.records.size(), address);
        break;
      case ObjectKind::RecordSecondary:
        plan.record_secondary_addresses.assign(plan.records.size(), address);
        break;
      case ObjectKind::Shared:
        plan.shared_address = address;
        break;
      case ObjectKind::Patch:
        // patch_addresses is indexed by patch number, with four slots each. Entry 0 is never
        // filled here because patch 0 has no objects.
        plan.patch_addresses.resize(plan.patches.size());
        plan.patch_addresses[object.patch].resize(4);
        plan.patch_addresses[object.patch][object.part] = address;
        break;
    }
  }
  return placed;
}

void log_largest_template_record_set(std::span<const ryn_compiler::LoweredTileProgram> programs,
                                     std::span<const TileExchangePlans> plans) {
  struct Largest {
    std::uint16_t tile = 0;
    const StaticTemplatePlan* plan = nullptr;
    std::uint64_t words = 0;
  };
  std::optional<Largest> largest;
  // Programs and plans are paired by index, so only the shorter length is walked, and
  // programs[i].tile is logged as the tile of plans[i].
  for (std::size_t i = 0; i < std::min(programs.size(), plans.size()); ++i) {
    for (const StaticTemplatePlan& plan : plans[i].templates) {
      std::uint64_t words = plan.shared.size();
      for (const auto& record : plan.records) words += record.size();
      // Because the comparison is >=, a later plan of equal size replaces an earlier one as the
      // largest.
      if (!largest || words >= largest->words) largest = Largest{programs[i].tile, &plan, words};
    }
  }
  if (!largest) return;

  std::uint64_t changed = 0;
  std::uint64_t narrow = 0;
  const auto& records = largest->plan->records;
  // Adjacent records are compared slot by slot over their common length. Among changed slots where
  // both sides are plain values, narrow counts those whose difference fits int16, as the patch
  // deltas do: 100 to 90 counts, while 0 to 70000 does not.
  for (std::size_t k = 1; k < records.size(); ++k) {
    const std::size_t common = std::min(records[k - 1].size(), records[k].size());
    for (std::size_t s = 0; s < common; ++s) {
      const auto& before = records[k - 1][s];
      const auto& after = records[k][s];
      if (before == after) continue;
      ++changed;
      if (before.as_value() && after.as_value()) {
        const std::int64_t delta = std::int64_t{after.as_value()->word} - std::int64_t{before.as_value()->word};
        narrow += std::in_range<std::int16_t>(delta) ? 1 : 0;
      }
    }
  }
  RYN_EVENT(ryn_support::log::Level::Info, kLogTarget, "largest static template record set",
            {"logical_tile", largest->tile}, {"template", largest->plan->name},
            {"instances", records.size()}, {"record_words", largest->words},
            {"adjacent_changed_words", changed}, {"narrow_delta_words", narrow});
}

TemplateStatistics template_statistics(std::span<const StaticTemplatePlan> templates) {
  TemplateStatistics statistics;
  for (const StaticTemplatePlan& plan : templates) {
    statistics.names.push_back(plan.name);
    // instances counts every record, but record_bytes counts only one record's width plus the
    // shared words and stored patch parts, since all instances share one stored record.
    statistics.instances += plan.records.size();
    std::uint64_t words = record_words(plan) + plan.shared.size();
    const auto parts = patch_parts(plan);
    for (std::size_t k = 1; k < plan.patches.size(); ++k) {
      for (const IndexRange& part : parts) {
        words += static_codegen::template_patch_storage_words_range(part, plan.patches[k]);
      }
    }
    statistics.record_bytes += 4 * words;
  }
  return statistics;
}

std::expected<std::vector<TileBytes>, Error> template_segments(std::span<const StaticTemplatePlan> templates,
                                                              const std::map<std::string, std::uint32_t>& symbols) {
  std::vector<TileBytes> segments;
  // Record data joins record data that ends right where it starts; patch parts stand
  // alone and nothing joins them.
  bool last_is_record_data = false;
  for (const StaticTemplatePlan& plan : templates) {
    const std::uint64_t split = split_of(plan);
    const std::span<const StaticTemplateRecordWord> record =
        plan.records.empty() ? std::span<const StaticTemplateRecordWord>() : plan.records.front();
    struct Piece {
      const std::vector<std::uint32_t>* addresses;
      std::uint32_t single;
      std::span<const StaticTemplateRecordWord> words;
    };
    // Pieces go in the order shared, primary, secondary, and empty ones are skipped. Record halves
    // need an address from place_tile_template_data, while the shared piece uses shared_address as
    // it is.
    const Piece pieces[] = {{nullptr, plan.shared_address, plan.shared},
                            {&plan.record_addresses, 0, record.first(split)},
                            {&plan.record_secondary_addresses, 0, record.subspan(split)}};
    for (const Piece& piece : pieces) {
      if (piece.words.empty()) continue;
      if (piece.addresses && piece.addresses->empty()) {
        return fail(fmt::format("static template {} has no record address", plan.name));
      }
      // Every entry of record_addresses holds the same address, so front is enough.
      const std::uint32_t address = piece.addresses ? piece.addresses->front() : piece.single;
      std::vector<std::uint32_t> words;
      RYN_TRY(append_resolved(words, piece.words, symbols));
      const auto bytes = words_to_bytes(words);
      if (last_is_record_data) {
        TileBytes& last = segments.back();
        // Joining needs an exact fit. Shared data of 4 words at 0x100 ends at 0x110, so a primary
        // half placed at 0x110 is appended to that segment rather than starting a new one.
        if (std::uint64_t{last.address} + last.bytes.size() == address) {
          last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      segments.push_back(TileBytes{address, bytes});
      last_is_record_data = true;
    }

    const auto parts = patch_parts(plan);
    for (std::size_t k = 1; k < plan.patches.size(); ++k) {
      const StaticTemplatePatch& patch = plan.patches[k];
      if (patch.empty()) continue;
      for (std::size_t p = 0; p < parts.size(); ++p) {
        // Empty patches and zero-size parts are skipped, like the objects that received
        // kTemplateDataPlaceholder instead of a real address.
        if (static_codegen::template_patch_storage_words_range(parts[p], patch) == 0) continue;
        if (k >= plan.patch_addresses.size() || p >= plan.patch_addresses[k].size()) {
          return fail(fmt::format("static template {} has no patch address", plan.name));
        }
        RYN_TRY_LET(words, encode_patch_part(parts[p], split, patch, symbols));
        // A patch part always starts a new segment and clears the flag, so following record data
        // is never appended onto patch bytes.
        segments.push_back(TileBytes{plan.patch_addresses[k][p], words_to_bytes(words)});
        last_is_record_data = false;
      }
    }
  }
  return segments;
}

}  // namespace ryn_runtime
