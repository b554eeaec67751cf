#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/text.hpp"

namespace ryn_compiler {
namespace {

using detail::LocationHash;
using detail::LocationKey;
using ryn_exchange::ExchangeError;
using ryn_exchange::Row;
using ryn_support::log::Level;

constexpr const char* kTarget = "ryn_compiler";

using LocationSet = std::unordered_set<LocationKey, LocationHash>;

std::string hex_words(std::span<const std::uint32_t> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{:#010x}", words[i]);
  }
  out += "]";
  return out;
}

std::string hex_rows(std::span<const Row> rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const Row& row : rows) texts.push_back(hex_words(row));
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

// Readable from a tile: held in the set (staged earlier, or delivered earlier in this
// phase), or placed at home on the tile whatever the home placement's lifetime.
bool location_available(const LocationSet& set, const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
  if (set.contains(LocationKey{tensor.value, tile})) return true;
  for (const Allocation& a : index.at(tensor, tile)) {
    if (a.kind.has_home_address()) return true;
  }
  return false;
}

struct GroupKey {
  std::uint16_t source;
  std::uint64_t tensor;
  std::uint32_t bytes;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const {
    return LocationHash{}(LocationKey{key.tensor ^ (std::uint64_t{key.bytes} << 32), key.source});
  }
};

// The address a group sends from: the staging copy written in this phase (forwarding),
// a staging copy written earlier and live now, or the tensor's home. A tile that held
// the tensor before the phase sends what it held rather than waiting for a delivery.
std::expected<std::uint32_t, CompileError> source_address(const AllocationIndex& index, const PendingGroup& group,
                                                          std::uint64_t phase, bool held_before_phase) {
  const Allocation* same_phase = nullptr;
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  for (const Allocation& a : index.at(group.tensor, group.source)) {
    if (a.kind.tag == AllocationKind::Tag::ExchangeStaging) {
      if (a.kind.phase == phase) {
        if (same_phase == nullptr) same_phase = &a;
      } else if (a.kind.phase < phase && a.live_from <= phase && phase < a.live_until) {
        if (earlier == nullptr) earlier = &a;
      }
    } else if (home == nullptr) {
      home = &a;
    }
  }
  const Allocation* order[3] = {same_phase, earlier, home};
  if (held_before_phase) {
    order[0] = earlier;
    order[1] = home;
    order[2] = same_phase;
  }
  for (const Allocation* a : order) {
    if (a != nullptr) return a->address;
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source)));
}

std::expected<std::uint32_t, CompileError> destination_address(const AllocationIndex& index, TensorId tensor,
                                                               std::uint16_t tile, std::uint64_t phase) {
  for (const Allocation& a : index.at(tensor, tile)) {
    if (a.kind.tag == AllocationKind::Tag::ExchangeStaging && a.kind.phase == phase) return a.address;
  }
  return std::unexpected(
      CompileError::memory(fmt::format("missing staging allocation for tensor {} on tile {}", tensor.value, tile)));
}

// The colour classes in an order in which every group's source data is readable when
// its slot starts; a tile may forward in a later slot what it received in an earlier one.
std::expected<std::vector<std::vector<std::uint32_t>>, CompileError> order_slots(
    std::vector<std::vector<std::uint32_t>> classes, std::span<const PendingGroup> groups,
    const AllocationIndex& index, LocationSet available, std::uint64_t phase) {
  std::vector<std::vector<std::uint32_t>> slots;
  slots.reserve(classes.size());
  auto can_send = [&](std::uint32_t g) {
    return location_available(available, index, groups[g].tensor, groups[g].source);
  };
  while (!classes.empty()) {
    auto ready = std::find_if(classes.begin(), classes.end(),
                              [&](const std::vector<std::uint32_t>& c) { return std::all_of(c.begin(), c.end(), can_send); });
    if (ready == classes.end()) {
      std::vector<std::string> blocked;
      for (const auto& c : classes) {
        for (std::uint32_t g : c) {
          if (!can_send(g)) blocked.push_back(fmt::format("tensor {} on tile {}", groups[g].tensor.value, groups[g].source));
        }
      }
      return std::unexpected(CompileError::graph(fmt::format(
          "exchange phase {} staging dependencies contain a cycle or missing source: {}", phase, fmt::join(blocked, ", "))));
    }
    for (std::uint32_t g : *ready) {
      for (std::uint16_t destination : groups[g].destinations) {
        available.insert(LocationKey{groups[g].tensor.value, destination});
      }
    }
    slots.push_back(std::move(*ready));
    classes.erase(ready);
  }
  return slots;
}

// Sender and receiver rows of one group in its slot, before the address patches.
std::expected<std::pair<Row, std::vector<Row>>, ExchangeError> group_rows(const ryn_exchange::Topology& topology,
                                                                         const PendingGroup& group,
                                                                         std::uint32_t words,
                                                                         std::uint32_t schedule_offset) {
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    auto plan = topology.point_to_point(group.source, group.destinations[0], words);
    if (!plan) return std::unexpected(plan.error());
    auto physical = topology.physical(group.source);
    if (!physical) return std::unexpected(physical.error());
    auto receiver = ryn_exchange::finalize_point_receiver(plan->receiver, *physical);
    if (!receiver) return std::unexpected(receiver.error());
    return std::pair{plan->sender, std::vector<Row>{*receiver}};
  }
  // Later slots start after every event of the earlier ones: the multicast form takes
  // any start offset, also for a single receiver.
  auto plan = topology.multicast(group.source, group.destinations, words, 0);
  if (!plan) return std::unexpected(plan.error());
  if (auto shifted = ryn_exchange::offset_plan(plan->sender, schedule_offset); !shifted) {
    return std::unexpected(shifted.error());
  }
  for (Row& receiver : plan->receivers) {
    if (auto shifted = ryn_exchange::offset_plan(receiver, schedule_offset); !shifted) {
      return std::unexpected(shifted.error());
    }
  }
  return std::pair{plan->sender, std::move(plan->receivers)};
}

struct PhaseLowering {
  const ryn_exchange::Topology& topology;
  const AllocationIndex& index;
  std::uint16_t tile_count;
  std::uint64_t phase;

  std::expected<LoweredExchangePhase, CompileError> run(std::span<const Transfer> transfers,
                                                        const LocationSet& available_staging) const;
};

std::expected<LoweredExchangePhase, CompileError> PhaseLowering::run(std::span<const Transfer> transfers,
                                                                     const LocationSet& available_staging) const {
  if (auto valid = validate_transfers(transfers, tile_count); !valid) return std::unexpected(valid.error());
  const std::vector<PendingGroup> groups = group_transfers(transfers);
  const std::vector<std::uint32_t> colors = color_groups(groups, tile_count);

  std::uint32_t color_count = 0;
  for (std::uint32_t c : colors) color_count = std::max(color_count, c + 1);
  std::vector<std::vector<std::uint32_t>> classes(color_count);
  for (std::uint32_t g = 0; g < groups.size(); ++g) classes[colors[g]].push_back(g);

  auto slots = order_slots(std::move(classes), groups, index, available_staging, phase);
  if (!slots) return std::unexpected(slots.error());

  LoweredExchangeEpoch epoch;
  epoch.groups.reserve(groups.size());
  epoch.cost.launches = slots->empty() ? 0 : 1;
  std::vector<std::optional<ryn_exchange::PlanProgramBuilder>> builders(tile_count);
  auto append = [&](std::uint16_t tile, const Row& row) -> std::expected<void, ExchangeError> {
    if (!builders[tile]) builders[tile].emplace();
    return builders[tile]->append_scheduled_row(row);
  };

  std::uint32_t horizon = 0;
  for (const std::vector<std::uint32_t>& slot : *slots) {
    std::uint32_t schedule_offset = 0;
    if (horizon != 0) {
      auto after = ryn_support::checked_add<std::uint32_t>(horizon, 1);
      if (!after) return std::unexpected(ExchangeError::schedule(ryn_exchange::ScheduleReason::PlanEventHorizonOverflow));
      schedule_offset = *after;
    }
    std::uint32_t slot_horizon = horizon;
    for (std::uint32_t g : slot) {
      const PendingGroup& group = groups[g];
      if (group.bytes % 4 != 0) {
        return std::unexpected(
            CompileError::graph(fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
      }
      const std::uint32_t words = group.bytes / 4;

      const bool held_before_phase = location_available(available_staging, index, group.tensor, group.source);
      auto from = source_address(index, group, phase, held_before_phase);
      if (!from) return std::unexpected(from.error());
      std::vector<std::uint32_t> to;
      to.reserve(group.destinations.size());
      for (std::uint16_t destination : group.destinations) {
        auto address = destination_address(index, group.tensor, destination, phase);
        if (!address) return std::unexpected(address.error());
        to.push_back(*address);
      }

      auto rows = group_rows(topology, group, words, schedule_offset);
      if (!rows) return std::unexpected(rows.error());
      auto& [sender, receivers] = *rows;
      if (auto patched = ryn_exchange::patch_sender_address(sender, *from); !patched) {
        return std::unexpected(patched.error());
      }
      for (std::size_t k = 0; k < receivers.size(); ++k) {
        if (auto patched = ryn_exchange::patch_receiver_address(receivers[k], to[k]); !patched) {
          return std::unexpected(patched.error());
        }
      }
      if (ryn_support::log::enabled(Level::Debug, kTarget)) {
        std::vector<std::string> addresses;
        for (std::uint32_t a : to) addresses.push_back(ryn_support::hex_address(a));
        ryn_support::log::emit(Level::Debug, kTarget, "lowered multicast rows",
                               {{"source", group.source},
                                {"destinations", fmt::format("[{}]", fmt::join(group.destinations, ", "))},
                                {"destination_addresses", fmt::format("[{}]", fmt::join(addresses, ", "))},
                                {"sender", hex_words(sender)},
                                {"receivers", hex_rows(receivers)}});
      }

      if (auto merged = append(group.source, sender); !merged) return std::unexpected(merged.error());
      for (std::size_t k = 0; k < receivers.size(); ++k) {
        if (auto merged = append(group.destinations[k], receivers[k]); !merged) return std::unexpected(merged.error());
      }

      auto group_cycles = ryn_exchange::plan_event_cycles(sender);
      if (!group_cycles) return std::unexpected(group_cycles.error());
      for (const Row& receiver : receivers) {
        auto cycles = ryn_exchange::plan_event_cycles(receiver);
        if (!cycles) return std::unexpected(cycles.error());
        group_cycles = std::max(*group_cycles, *cycles);
      }
      slot_horizon = std::max(slot_horizon, *group_cycles);
      epoch.cost.payload_words += words;

      epoch.groups.push_back(LoweredExchangeGroup{group.source, group.destinations, group.tensor, group.bytes,
                                                  ExchangeAddressing::Absolute, sender, std::move(receivers)});
    }
    horizon = slot_horizon;
  }

  epoch.cost.estimated_cycles = horizon;
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    if (!builders[tile]) continue;
    auto program = std::move(*builders[tile]).finish(horizon);
    if (!program) return std::unexpected(program.error());
    epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), static_cast<std::uint16_t>(tile),
                                 std::make_shared<const std::vector<std::uint32_t>>(std::move(*program)));
  }
  if (ryn_support::log::enabled(Level::Debug, kTarget)) {
    std::vector<std::string> programs;
    for (const auto& [tile, words] : epoch.tile_rows) programs.push_back(fmt::format("{}: {}", tile, hex_words(*words)));
    ryn_support::log::emit(Level::Debug, kTarget, "composed exchange programs",
                           {{"horizon", horizon}, {"tile_rows", fmt::format("{{{}}}", fmt::join(programs, ", "))}});
  }

  LoweredExchangePhase lowered;
  lowered.phase = phase;
  if (!epoch.groups.empty()) {
    lowered.cost = epoch.cost;
    lowered.epochs.push_back(std::move(epoch));
  }
  return lowered;
}

}  // namespace

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers, std::uint16_t tile_count) {
  std::unordered_set<LocationKey, LocationHash> delivered;
  delivered.reserve(transfers.size());
  for (const Transfer& t : transfers) {
    // Refused before any per-tile table is indexed by it.
    if (t.source_tile >= tile_count) return std::unexpected(CompileError(ExchangeError::tile(t.source_tile)));
    if (t.destination_tile >= tile_count) return std::unexpected(CompileError(ExchangeError::tile(t.destination_tile)));
    if (t.source_tile == t.destination_tile || t.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!delivered.insert(LocationKey{t.tensor.value, t.destination_tile}).second) {
      return std::unexpected(CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> group_indices;
  for (const Transfer& t : transfers) {
    auto [it, inserted] = group_indices.try_emplace(GroupKey{t.source_tile, t.tensor.value, t.bytes}, groups.size());
    if (inserted) groups.push_back(PendingGroup{t.source_tile, t.tensor, t.bytes, {}});
    groups[it->second].destinations.push_back(t.destination_tile);
  }
  for (PendingGroup& g : groups) {
    std::sort(g.destinations.begin(), g.destinations.end());
    g.destinations.erase(std::unique(g.destinations.begin(), g.destinations.end()), g.destinations.end());
  }
  return groups;
}

std::vector<std::uint32_t> color_groups(std::span<const PendingGroup> groups, std::uint16_t tile_count) {
  const std::size_t n = groups.size();
  // Groups conflict exactly when they share a tile, whatever its role in either.
  std::vector<std::vector<std::uint32_t>> groups_by_tile(tile_count);
  for (std::uint32_t g = 0; g < n; ++g) {
    groups_by_tile[groups[g].source].push_back(g);
    for (std::uint16_t destination : groups[g].destinations) groups_by_tile[destination].push_back(g);
  }
  std::vector<std::vector<std::uint32_t>> adjacency(n);
  for (const std::vector<std::uint32_t>& on_tile : groups_by_tile) {
    for (std::size_t a = 0; a < on_tile.size(); ++a) {
      for (std::size_t b = a + 1; b < on_tile.size(); ++b) {
        adjacency[on_tile[a]].push_back(on_tile[b]);
        adjacency[on_tile[b]].push_back(on_tile[a]);
      }
    }
  }
  for (std::vector<std::uint32_t>& neighbours : adjacency) {
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
  }

  constexpr std::uint32_t kUncoloured = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> colors(n, kUncoloured);
  // Per group, which colours its coloured neighbours hold, and how many distinct ones.
  std::vector<std::vector<bool>> saturation(n);
  std::vector<std::uint32_t> saturation_count(n, 0);
  // True when group a comes before group b: the greater key (saturation, degree, lower
  // source, lower tensor, higher group number).
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (saturation_count[a] != saturation_count[b]) return saturation_count[a] > saturation_count[b];
    if (adjacency[a].size() != adjacency[b].size()) return adjacency[a].size() > adjacency[b].size();
    if (groups[a].source != groups[b].source) return groups[a].source < groups[b].source;
    if (groups[a].tensor != groups[b].tensor) return groups[a].tensor < groups[b].tensor;
    return a > b;
  };
  for (std::size_t step = 0; step < n; ++step) {
    std::uint32_t pick = kUncoloured;
    for (std::uint32_t g = 0; g < n; ++g) {
      if (colors[g] == kUncoloured && (pick == kUncoloured || before(g, pick))) pick = g;
    }
    const std::vector<bool>& taken = saturation[pick];
    std::uint32_t color = 0;
    while (color < taken.size() && taken[color]) ++color;
    colors[pick] = color;
    for (std::uint32_t neighbour : adjacency[pick]) {
      if (colors[neighbour] != kUncoloured) continue;
      std::vector<bool>& seen = saturation[neighbour];
      if (seen.size() <= color) seen.resize(color + 1, false);
      if (!seen[color]) {
        seen[color] = true;
        ++saturation_count[neighbour];
      }
    }
  }
  return colors;
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> Schedule::lower_exchanges_with_index(
    const ryn_exchange::Topology& topology, const AllocationIndex& allocation_index) const {
  if (topology.tile_count() < tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }

  // Staging windows: a staging copy becomes readable the phase after the one writing it
  // (or at its live_from, when later) and stops at its live_until.
  const std::uint64_t phase_count = phases.size();
  std::vector<std::vector<LocationKey>> staging_additions(phase_count + 1);
  std::vector<std::vector<LocationKey>> staging_removals(phase_count + 1);
  for (const Allocation& a : allocations) {
    if (a.kind.tag != AllocationKind::Tag::ExchangeStaging) continue;
    const std::uint64_t after_write = a.kind.phase == kEndMarker ? kEndMarker : a.kind.phase + 1;
    const std::uint64_t available_from = std::max(a.live_from, after_write);
    if (available_from >= a.live_until || available_from >= phase_count) continue;
    const LocationKey location{a.tensor.value, a.tile};
    staging_additions[available_from].push_back(location);
    if (a.live_until <= phase_count) staging_removals[a.live_until].push_back(location);
  }

  // The staging each exchange phase finds readable, taken in phase order; with it the
  // phases lower independently of each other.
  std::unordered_map<LocationKey, std::uint32_t, LocationHash> available_staging_counts;
  LocationSet available_staging;
  std::vector<std::uint64_t> exchange_phases;
  std::vector<LocationSet> available_before;
  for (std::uint64_t i = 0; i < phase_count; ++i) {
    for (const LocationKey& location : staging_removals[i]) {
      auto it = available_staging_counts.find(location);
      if (it != available_staging_counts.end() && --it->second == 0) {
        available_staging_counts.erase(it);
        available_staging.erase(location);
      }
    }
    for (const LocationKey& location : staging_additions[i]) {
      ++available_staging_counts[location];
      available_staging.insert(location);
    }
    if (!phases[i].is_exchange()) continue;
    exchange_phases.push_back(i);
    available_before.push_back(available_staging);
  }

  const std::size_t count = exchange_phases.size();
  std::vector<std::expected<LoweredExchangePhase, CompileError>> results(count);
  auto lower_phase = [&](std::size_t k) {
    const PhaseLowering phase{topology, allocation_index, tile_count, exchange_phases[k]};
    results[k] = phase.run(phases[exchange_phases[k]].as_exchange()->transfers, available_before[k]);
  };
  // Debug events (the plans' own included) come in phase order only from one phase after
  // another; the results are the same either way.
  if (ryn_support::log::enabled(Level::Debug, kTarget) || ryn_support::log::enabled(Level::Debug, "ryn_exchange")) {
    for (std::size_t k = 0; k < count && (k == 0 || results[k - 1]); ++k) lower_phase(k);
  } else {
    tbb::parallel_for(std::size_t{0}, count, lower_phase);
  }

  // The error of the earliest failing phase, as if lowered in order.
  std::vector<LoweredExchangePhase> lowered;
  lowered.reserve(count);
  std::uint64_t launches = 0;
  for (auto& result : results) {
    if (!result) return std::unexpected(std::move(result).error());
    launches += result->cost.launches;
    lowered.push_back(std::move(*result));
  }
  RYN_EVENT(Level::Info, kTarget, "lowered exchange schedule", {"phases", lowered.size()}, {"launches", launches});
  return lowered;
}

}  // namespace ryn_compiler
