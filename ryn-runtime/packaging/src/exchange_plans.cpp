// Device exchange plans: each tile's distinct exchange rows in its plan region, its
// compact runs and its static templates.

#include "ryn_runtime/exchange_plans.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "log_target.hpp"
#include "on_pool.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_runtime/static_codegen/template_planner.hpp"
#include "ryn_runtime/tile_range.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/text.hpp"

namespace ryn_runtime {

namespace {

using ryn_compiler::LoweredTileProgram;
using static_codegen::StaticPlanPatch;
using RowView = std::span<const std::uint32_t>;

// Words up to and including the first return word; the whole row when it has none.
std::size_t cut_length(RowView row) {
  const auto it = std::find(row.begin(), row.end(), ryn_exchange::kReturnWord);
  return it == row.end() ? row.size() : static_cast<std::size_t>(it - row.begin()) + 1;
}

// Rows are compared whole.
struct RowEqual {
  bool operator()(RowView a, RowView b) const { return std::ranges::equal(a, b); }
};

// Where a template step sits: region, instance and phase relative to the instance.
struct TemplatePhase {
  std::size_t region = 0;
  std::size_t instance = 0;
  std::uint64_t relative = 0;
};

// (region, relative phase, epoch): the steps of all instances that run the same template
// exchange step.
using TemplateKey = std::tuple<std::size_t, std::uint64_t, std::uint64_t>;

struct TemplateSlots {
  // Per instance, the index of its prepared step.
  std::vector<std::optional<std::size_t>> steps;
  bool dynamic = false;
  // The longest instance row, in words (dynamic keys only).
  std::size_t length = 0;
  std::optional<std::uint32_t> address;
};

struct PreparedExchange {
  // The cut row of an ordinary step, a view of the program's words.
  RowView shared;
  // The normalised, cut copy of a template step's row.
  std::vector<std::uint32_t> normalized;
  bool owned = false;
  // (word index, send word before normalisation) of a template step with a send word.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> sender;
  TemplateSlots* slots = nullptr;

  RowView row() const { return owned ? RowView(normalized) : shared; }
};

// Phase → template position; a later region or instance naming a phase replaces an
// earlier one. Phases past `last_phase` have no exchange step and are not listed, so a
// wide range costs nothing.
std::unordered_map<std::uint64_t, TemplatePhase> template_phases(std::span<const StaticTemplateRegion> regions,
                                                                 std::uint64_t last_phase) {
  std::unordered_map<std::uint64_t, TemplatePhase> phases;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const auto& instances = regions[r].phase_instances;
    for (std::size_t k = 0; k < instances.size(); ++k) {
      for (std::uint64_t p = instances[k].start; p < instances[k].end && p <= last_phase; ++p) {
        phases.insert_or_assign(p, TemplatePhase{r, k, p - instances[k].start});
      }
    }
  }
  return phases;
}

// Stores rows from 0x58000 upward, each at the next multiple of 8.
struct PlanRegion {
  std::uint32_t cursor = kPlanRegionBase;
  std::vector<StoredPlanRow> rows;

  std::expected<std::uint32_t, Error> store(RowView row, std::size_t padded_length) {
    RYN_TRY_LET(bytes, ryn_support::narrow<std::uint32_t>(std::uint64_t{padded_length} * 4));
    const std::uint64_t address = align_up(cursor, 8);
    const std::uint64_t end = address + bytes;
    if (end > std::numeric_limits<std::uint32_t>::max()) return fail("exchange plan address overflow");
    std::vector<std::uint32_t> words(padded_length, 0);
    std::ranges::copy(row, words.begin());
    rows.push_back(StoredPlanRow{static_cast<std::uint32_t>(address), std::move(words)});
    cursor = static_cast<std::uint32_t>(end);
    return static_cast<std::uint32_t>(address);
  }
};

// The tile's exchange steps in step order, each with its cut row, and the keys of its
// template steps. Prepared template steps point at their key's slots; moving the map
// keeps its nodes where they are.
struct PreparedExchanges {
  std::vector<PreparedExchange> steps;
  std::map<TemplateKey, TemplateSlots> keys;
};

// Cuts every row; template steps get a normalised copy and a key.
PreparedExchanges prepare_exchanges(const LoweredTileProgram& program,
                                    std::span<const StaticTemplateRegion> template_regions,
                                    std::uint64_t exchange_count) {
  const bool templated = !template_regions.empty();
  std::uint64_t last_phase = 0;
  if (templated) {
    for (const auto& step : program.steps) {
      if (const auto* exchange = step.as_exchange()) last_phase = std::max(last_phase, exchange->phase);
    }
  }
  const auto phases = template_phases(template_regions, last_phase);

  PreparedExchanges prepared;
  prepared.steps.reserve(exchange_count);
  std::unordered_map<std::uint64_t, std::uint64_t> epochs;
  for (const auto& step : program.steps) {
    const auto* exchange = step.as_exchange();
    if (!exchange) continue;
    const RowView source = exchange->row ? RowView(*exchange->row) : RowView();
    PreparedExchange& entry = prepared.steps.emplace_back();
    const auto where = templated ? phases.find(exchange->phase) : phases.end();
    if (where == phases.end()) {
      entry.shared = source.first(cut_length(source));
      continue;
    }
    const std::uint64_t epoch = epochs[exchange->phase]++;
    const TemplatePhase& t = where->second;
    entry.owned = true;
    entry.normalized.assign(source.begin(), source.end());
    entry.sender = ryn_exchange::normalize_sender_instruction(entry.normalized);
    entry.normalized.resize(cut_length(entry.normalized));
    TemplateSlots& slots = prepared.keys[TemplateKey{t.region, t.relative, epoch}];
    slots.steps.resize(template_regions[t.region].phase_instances.size());
    slots.steps[t.instance] = prepared.steps.size() - 1;
    entry.slots = &slots;
  }
  return prepared;
}

// A template step whose instances disagree on the row stores one padded row for all.
std::expected<void, Error> size_template_rows(PreparedExchanges& prepared) {
  for (auto& [key, slots] : prepared.keys) {
    if (std::ranges::any_of(slots.steps, [](const auto& s) { return !s.has_value(); })) {
      return fail("template exchange sequence is incomplete");
    }
    const RowView first = prepared.steps[*slots.steps.front()].row();
    for (const auto& s : slots.steps) {
      const RowView row = prepared.steps[*s].row();
      slots.dynamic = slots.dynamic || !std::ranges::equal(row, first);
      slots.length = std::max(slots.length, row.size());
    }
  }
  return {};
}

// The stored rows and each exchange step's plan address; with templates, also each
// step's row and send-word patch for the template planner.
struct PlacedRows {
  PlanRegion region;
  std::vector<std::uint32_t> addresses;
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::optional<StaticPlanPatch>> patches;
};

// Stores the rows in step order: equal rows once, a dynamic template step's row once
// for all its instances.
std::expected<PlacedRows, Error> place_plan_rows(std::span<PreparedExchange> prepared, bool templated,
                                                 std::uint64_t exchange_count) {
  PlacedRows placed;
  std::unordered_map<RowView, std::uint32_t, WordListHash, RowEqual> stored;
  stored.reserve(exchange_count);
  placed.addresses.reserve(exchange_count);
  if (templated) {
    placed.rows.reserve(exchange_count);
    placed.patches.reserve(exchange_count);
  }
  for (PreparedExchange& entry : prepared) {
    const RowView row = entry.row();
    std::uint32_t address = 0;
    if (entry.slots && entry.slots->dynamic) {
      if (!entry.slots->address) {
        RYN_TRY_LET(stored_at, placed.region.store(row, entry.slots->length));
        entry.slots->address = stored_at;
      }
      address = *entry.slots->address;
    } else if (auto found = stored.find(row); found != stored.end()) {
      address = found->second;
    } else {
      RYN_TRY_LET(stored_at, placed.region.store(row, row.size()));
      stored.emplace(RowView(placed.region.rows.back().words), stored_at);
      address = stored_at;
    }
    placed.addresses.push_back(address);
    if (!templated) continue;

    std::optional<StaticPlanPatch> patch;
    if (entry.sender) {
      const auto [index, word] = *entry.sender;
      const std::uint64_t word_address = std::uint64_t{address} + 4 * index;
      if (word_address > std::numeric_limits<std::uint32_t>::max()) return fail("exchange plan patch address overflow");
      RYN_TRY_LET(offset, ryn_support::narrow<std::uint16_t>(index));
      patch = StaticPlanPatch{static_cast<std::uint32_t>(word_address), offset, word};
    }
    placed.patches.push_back(patch);
    placed.rows.emplace_back(row.begin(), row.end());
  }
  return placed;
}

}  // namespace

std::expected<TileExchangePlans, Error> plan_tile_exchanges(const LoweredTileProgram& program,
                                                            std::span<const StaticTemplateRegion> template_regions,
                                                            std::uint64_t exchange_count,
                                                            std::span<const static_codegen::ProfileCode> profile_code,
                                                            std::uint32_t invocations) {
  const bool templated = !template_regions.empty();
  // The count only sizes the lists; it never reserves beyond the program.
  exchange_count = std::min<std::uint64_t>(exchange_count, program.steps.size());

  PreparedExchanges prepared = prepare_exchanges(program, template_regions, exchange_count);
  RYN_TRY(size_template_rows(prepared));
  RYN_TRY_LET(placed, place_plan_rows(prepared.steps, templated, exchange_count));

  TileExchangePlans plans;
  plans.addresses = std::move(placed.addresses);
  const bool runs_enabled = profile_code.empty() && !templated;
  RYN_TRY_LET(runs, static_codegen::plan_exchange_compute_runs(program, plans.addresses, placed.region.cursor,
                                                              runs_enabled));
  // Without regions the template planner has nothing to plan; the lists it would check
  // are built above one entry per exchange step by construction.
  if (templated) {
    RYN_TRY_LET(templates, static_codegen::plan_static_templates(program, plans.addresses, placed.rows,
                                                                  placed.patches, template_regions, 0,
                                                                  invocations >= 2));
    plans.templates = std::move(templates.templates);
  }
  plans.rows = std::move(placed.region.rows);
  plans.compute_runs = std::move(runs.runs);
  plans.end = runs.cursor;
  return plans;
}

std::expected<std::vector<TileExchangePlans>, Error> plan_exchanges(
    std::span<const LoweredTileProgram> programs, std::span<const StaticTemplateRegion> template_regions,
    std::uint64_t exchange_count, std::span<const static_codegen::ProfileCode> profile_code,
    std::uint32_t invocations) {
  RYN_TRY_LET(plans, on_pool<TileExchangePlans>(programs.size(), [&](std::size_t i) {
                return plan_tile_exchanges(programs[i], template_regions, exchange_count, profile_code, invocations);
              }));
  std::uint32_t minimum = kPlanRegionBase;
  std::uint32_t maximum = kPlanRegionBase;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    minimum = i == 0 ? plans[i].end : std::min(minimum, plans[i].end);
    maximum = i == 0 ? plans[i].end : std::max(maximum, plans[i].end);
  }
  RYN_EVENT(ryn_support::log::Level::Debug, kLogTarget, "deduplicated device exchange plans",
            {"minimum_plan_end", ryn_support::hex_address(minimum)},
            {"maximum_plan_end", ryn_support::hex_address(maximum)});
  return plans;
}

}  // namespace ryn_runtime
