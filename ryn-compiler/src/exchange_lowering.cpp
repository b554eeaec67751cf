// Exchange lowering: the transfers of each exchange phase grouped into multicasts,
// coloured into slots, planned as sender and receiver rows with their addresses patched
// in, and merged into one exchange program per tile.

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

#include "log_target.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/text.hpp"
#include "ryn_support/try.hpp"

namespace ryn_compiler {
namespace {

using detail::LocationHash;
using detail::LocationKey;
using ryn_exchange::ExchangeError;
using ryn_exchange::Row;
using ryn_support::log::Level;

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
    RYN_TRY_LET(plan, topology.point_to_point(group.source, group.destinations[0], words));
    RYN_TRY_LET(physical, topology.physical(group.source));
    RYN_TRY_LET(receiver, ryn_exchange::finalize_point_receiver(plan.receiver, physical));
    return std::pair{plan.sender, std::vector<Row>{receiver}};
  }
  // Later slots start after every event of the earlier ones: the multicast form takes
  // any start offset, also for a single receiver.
  RYN_TRY_LET(plan, topology.multicast(group.source, group.destinations, words, 0));
  RYN_TRY(ryn_exchange::offset_plan(plan.sender, schedule_offset));
  for (Row& receiver : plan.receivers) {
    RYN_TRY(ryn_exchange::offset_plan(receiver, schedule_offset));
  }
  return std::pair{plan.sender, std::move(plan.receivers)};
}

// The cycle at which a receiver row, after selecting `sender_physical`, selects again (a
// selection holds from the last cycle of its XPIC delay); none when the row does not, and
// the window stays open until the receiver's next row selects.
std::optional<std::uint64_t> window_close(const Row& receiver, std::uint16_t sender_physical) {
  std::uint64_t cycle = 0;
  bool selected = false;
  for (std::uint32_t w : receiver) {
    const std::uint32_t advance = ryn_exchange::instruction_advance(w);
    if (ryn_exchange::format::DelayXpic.matches(w)) {
      if (selected) return cycle + advance - 1;
      selected = ryn_exchange::format::DelayXpic_operand.get(w) == sender_physical;
    }
    cycle += advance;
  }
  return std::nullopt;
}

// How much later a group must start so that none of its sender's words reaches a
// receiver while that receiver's window for one of the sender's earlier groups is open.
struct WindowClearance {
  std::uint32_t cycles = 0;
  // A window that never closes and that the group's words would reach.
  std::optional<std::uint16_t> open_receiver;
};

// A sender's words reach each receiver in the order they were sent, so only the first
// word of each send word counts, at the receivers its direction reaches.
std::expected<WindowClearance, ExchangeError> window_clearance(const ryn_exchange::Topology& topology,
                                                               const Row& sender, std::uint16_t sender_physical,
                                                               const PendingGroup& group,
                                                               std::span<const std::uint32_t> sent_before,
                                                               std::span<const LoweredExchangeGroup> lowered) {
  namespace format = ryn_exchange::format;
  WindowClearance clearance;
  for (std::uint32_t earlier : sent_before) {
    const LoweredExchangeGroup& opened = lowered[earlier];
    for (std::size_t k = 0; k < opened.receivers.size(); ++k) {
      const std::uint16_t receiver = opened.destination_tiles[k];
      RYN_TRY_LET(receiver_physical, topology.physical(receiver));
      const std::optional<std::uint64_t> close = window_close(opened.receivers[k], sender_physical);
      const std::int64_t mux = ryn_exchange::time_to_mux(sender_physical, receiver_physical);
      const std::uint32_t reached = ryn_exchange::direction(sender_physical, receiver_physical);
      std::uint64_t cycle = 0;
      for (std::uint32_t w : sender) {
        const std::uint64_t start = cycle;
        cycle += ryn_exchange::instruction_advance(w);
        const bool send = format::Send.matches(w);
        if (!send && !format::SendOff.matches(w)) continue;
        const std::uint32_t direction = send ? format::Send_direction.get(w) : format::SendOff_direction.get(w);
        if (direction != 3 && direction != reached) continue;
        if (!close) {
          // A receiver of this group selects the sender again as the first word arrives,
          // which closes the earlier window in time.
          if (std::binary_search(group.destinations.begin(), group.destinations.end(), receiver)) break;
          clearance.open_receiver = receiver;
          return clearance;
        }
        const std::int64_t early = static_cast<std::int64_t>(*close) - static_cast<std::int64_t>(start) - mux;
        if (early > 0) clearance.cycles = std::max(clearance.cycles, static_cast<std::uint32_t>(early));
      }
    }
  }
  return clearance;
}

// Per sending tile, the positions in the epoch's groups of the groups it sent so far.
using SentGroups = std::vector<std::vector<std::uint32_t>>;

// One phase's groups and the slots they are sent in, each slot a list of group indexes.
struct SlottedGroups {
  std::vector<PendingGroup> groups;
  std::vector<std::vector<std::uint32_t>> slots;
};

// Builders of one phase's exchange programs, one for each tile that takes part.
using ProgramBuilders = std::vector<std::optional<ryn_exchange::PlanProgramBuilder>>;

std::expected<void, ExchangeError> append_row(ProgramBuilders& builders, std::uint16_t tile, const Row& row) {
  if (!builders[tile]) builders[tile].emplace();
  return builders[tile]->append_scheduled_row(row);
}

void log_group_rows(const PendingGroup& group, std::span<const std::uint32_t> to, const Row& sender,
                    std::span<const Row> receivers) {
  if (!ryn_support::log::enabled(Level::Debug, kLogTarget)) return;
  std::vector<std::string> addresses;
  for (std::uint32_t a : to) addresses.push_back(ryn_support::hex_address(a));
  ryn_support::log::emit(Level::Debug, kLogTarget, "lowered multicast rows",
                         {{"source", group.source},
                          {"destinations", fmt::format("[{}]", fmt::join(group.destinations, ", "))},
                          {"destination_addresses", fmt::format("[{}]", fmt::join(addresses, ", "))},
                          {"sender", hex_words(sender)},
                          {"receivers", hex_rows(receivers)}});
}

struct PhaseLowering {
  const ryn_exchange::Topology& topology;
  const AllocationIndex& index;
  std::uint16_t tile_count;
  std::uint64_t phase;

  std::expected<LoweredExchangePhase, CompileError> run(std::span<const Transfer> transfers,
                                                        const LocationSet& available_staging) const;
  std::expected<SlottedGroups, CompileError> slot_groups(std::span<const Transfer> transfers,
                                                         const LocationSet& available_staging) const;
  std::expected<std::uint32_t, CompileError> lower_group(const PendingGroup& group, std::uint32_t schedule_offset,
                                                         const LocationSet& available_staging,
                                                         ProgramBuilders& builders, SentGroups& sent,
                                                         LoweredExchangeEpoch& epoch) const;
  std::expected<std::pair<Row, std::vector<Row>>, CompileError> group_rows_in_slot(
      const PendingGroup& group, std::uint32_t words, std::uint32_t schedule_offset, std::uint16_t source_physical,
      std::span<const std::uint32_t> sent_before, const LoweredExchangeEpoch& epoch) const;
  std::expected<void, CompileError> compose_programs(ProgramBuilders& builders, std::uint32_t horizon,
                                                     LoweredExchangeEpoch& epoch) const;
};

std::expected<LoweredExchangePhase, CompileError> PhaseLowering::run(std::span<const Transfer> transfers,
                                                                     const LocationSet& available_staging) const {
  RYN_TRY_LET(slotted, slot_groups(transfers, available_staging));
  LoweredExchangeEpoch epoch;
  epoch.groups.reserve(slotted.groups.size());
  epoch.cost.launches = slotted.slots.empty() ? 0 : 1;
  ProgramBuilders builders(tile_count);
  SentGroups sent(tile_count);

  std::uint32_t horizon = 0;
  for (const std::vector<std::uint32_t>& slot : slotted.slots) {
    std::uint32_t schedule_offset = 0;
    if (horizon != 0) {
      auto after = ryn_support::checked_add<std::uint32_t>(horizon, 1);
      if (!after) return std::unexpected(ExchangeError::schedule(ryn_exchange::ScheduleReason::PlanEventHorizonOverflow));
      schedule_offset = *after;
    }
    std::uint32_t slot_horizon = horizon;
    for (std::uint32_t group_index : slot) {
      RYN_TRY_LET(group_cycles, lower_group(slotted.groups[group_index], schedule_offset, available_staging,
                                            builders, sent, epoch));
      slot_horizon = std::max(slot_horizon, group_cycles);
    }
    horizon = slot_horizon;
  }

  epoch.cost.estimated_cycles = horizon;
  RYN_TRY(compose_programs(builders, horizon, epoch));

  LoweredExchangePhase lowered;
  lowered.phase = phase;
  if (!epoch.groups.empty()) {
    lowered.cost = epoch.cost;
    lowered.epochs.push_back(std::move(epoch));
  }
  return lowered;
}

// The phase's transfers grouped into multicasts, coloured, and the colour classes put in
// an order in which they can be sent.
std::expected<SlottedGroups, CompileError> PhaseLowering::slot_groups(std::span<const Transfer> transfers,
                                                                      const LocationSet& available_staging) const {
  RYN_TRY(validate_transfers(transfers, tile_count));
  SlottedGroups slotted;
  slotted.groups = group_transfers(transfers);
  const std::vector<std::uint32_t> colors = color_groups(slotted.groups, tile_count);

  std::uint32_t color_count = 0;
  for (std::uint32_t color : colors) color_count = std::max(color_count, color + 1);
  std::vector<std::vector<std::uint32_t>> classes(color_count);
  for (std::uint32_t group_index = 0; group_index < slotted.groups.size(); ++group_index) {
    classes[colors[group_index]].push_back(group_index);
  }

  RYN_TRY_LET(slots, order_slots(std::move(classes), slotted.groups, index, available_staging, phase));
  slotted.slots = std::move(slots);
  return slotted;
}

// One group in its slot: its rows planned and patched with the addresses, appended to the
// programs of its tiles and recorded in the epoch. Returns the cycles its events take.
std::expected<std::uint32_t, CompileError> PhaseLowering::lower_group(const PendingGroup& group,
                                                                      std::uint32_t schedule_offset,
                                                                      const LocationSet& available_staging,
                                                                      ProgramBuilders& builders,
                                                                      SentGroups& sent,
                                                                      LoweredExchangeEpoch& epoch) const {
  if (group.bytes % 4 != 0) {
    return std::unexpected(
        CompileError::graph(fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
  }
  const std::uint32_t words = group.bytes / 4;

  const bool held_before_phase = location_available(available_staging, index, group.tensor, group.source);
  RYN_TRY_LET(from, source_address(index, group, phase, held_before_phase));
  std::vector<std::uint32_t> to;
  to.reserve(group.destinations.size());
  for (std::uint16_t destination : group.destinations) {
    RYN_TRY_LET(address, destination_address(index, group.tensor, destination, phase));
    to.push_back(address);
  }

  RYN_TRY_LET(source_physical, topology.physical(group.source));
  RYN_TRY_LET(rows, group_rows_in_slot(group, words, schedule_offset, source_physical, sent[group.source], epoch));
  auto& [sender, receivers] = rows;
  RYN_TRY(ryn_exchange::patch_sender_address(sender, from));
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    RYN_TRY(ryn_exchange::patch_receiver_address(receivers[k], to[k]));
  }
  log_group_rows(group, to, sender, receivers);

  RYN_TRY(append_row(builders, group.source, sender));
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    RYN_TRY(append_row(builders, group.destinations[k], receivers[k]));
  }

  RYN_TRY_LET(group_cycles, ryn_exchange::plan_event_cycles(sender));
  for (const Row& receiver : receivers) {
    RYN_TRY_LET(cycles, ryn_exchange::plan_event_cycles(receiver));
    group_cycles = std::max(group_cycles, cycles);
  }
  epoch.cost.payload_words += words;

  sent[group.source].push_back(static_cast<std::uint32_t>(epoch.groups.size()));
  epoch.groups.push_back(LoweredExchangeGroup{group.source, group.destinations, group.tensor, group.bytes,
                                              ExchangeAddressing::Absolute, sender, std::move(receivers)});
  return group_cycles;
}

// The group's rows in its slot. A later slot's offset clears every event of the earlier
// slots in each tile's own time, but a sender's words reach a receiver up to 78 cycles
// before they are sent, and a window of 52 words or more stays open after its last word
// for twice the receiver's row number: a group whose words would reach a window its
// sender opened in an earlier slot starts just late enough, its receivers with it, that
// they arrive after the window closes. Groups that need no delay keep their rows.
std::expected<std::pair<Row, std::vector<Row>>, CompileError> PhaseLowering::group_rows_in_slot(
    const PendingGroup& group, std::uint32_t words, std::uint32_t schedule_offset, std::uint16_t source_physical,
    std::span<const std::uint32_t> sent_before, const LoweredExchangeEpoch& epoch) const {
  RYN_TRY_LET(rows, group_rows(topology, group, words, schedule_offset));
  if (sent_before.empty()) return rows;
  RYN_TRY_LET(clearance, window_clearance(topology, rows.first, source_physical, group, sent_before, epoch.groups));
  if (clearance.open_receiver) {
    return std::unexpected(
        CompileError::graph(fmt::format("exchange phase {} sends tile {}'s words into tile {}'s open receive window",
                                        phase, group.source, *clearance.open_receiver)));
  }
  if (clearance.cycles == 0) return rows;
  const auto delayed_offset = ryn_support::checked_add<std::uint32_t>(schedule_offset, clearance.cycles);
  if (!delayed_offset) {
    return std::unexpected(ExchangeError::schedule(ryn_exchange::ScheduleReason::PlanEventHorizonOverflow));
  }
  RYN_EVENT(Level::Debug, kLogTarget, "delayed exchange group past open receive windows", {"phase", phase},
            {"source", group.source}, {"tensor", group.tensor.value}, {"cycles", clearance.cycles});
  RYN_TRY_LET(delayed, group_rows(topology, group, words, *delayed_offset));
  return delayed;
}

// Each taking part tile's rows of the phase as one program running to the horizon.
std::expected<void, CompileError> PhaseLowering::compose_programs(ProgramBuilders& builders, std::uint32_t horizon,
                                                                  LoweredExchangeEpoch& epoch) const {
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    if (!builders[tile]) continue;
    RYN_TRY_LET(program, std::move(*builders[tile]).finish(horizon));
    epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), static_cast<std::uint16_t>(tile),
                                 std::make_shared<const std::vector<std::uint32_t>>(std::move(program)));
  }
  if (ryn_support::log::enabled(Level::Debug, kLogTarget)) {
    std::vector<std::string> programs;
    for (const auto& [tile, words] : epoch.tile_rows) programs.push_back(fmt::format("{}: {}", tile, hex_words(*words)));
    ryn_support::log::emit(Level::Debug, kLogTarget, "composed exchange programs",
                           {{"horizon", horizon}, {"tile_rows", fmt::format("{{{}}}", fmt::join(programs, ", "))}});
  }
  return {};
}

}  // namespace

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers, std::uint16_t tile_count) {
  // The first transfer delivering a tensor to a tile that an earlier one delivered it
  // to: every delivery but the first of each (tensor, tile), found by sorting.
  struct Delivery {
    std::uint64_t tensor;
    std::uint16_t tile;
    std::size_t position;
    auto operator<=>(const Delivery&) const = default;
  };
  std::vector<Delivery> deliveries;
  deliveries.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    deliveries.push_back({transfers[i].tensor.value, transfers[i].destination_tile, i});
  }
  std::sort(deliveries.begin(), deliveries.end());
  std::size_t first_repeat = transfers.size();
  for (std::size_t k = 1; k < deliveries.size(); ++k) {
    if (deliveries[k].tensor == deliveries[k - 1].tensor && deliveries[k].tile == deliveries[k - 1].tile) {
      first_repeat = std::min(first_repeat, deliveries[k].position);
    }
  }

  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    // Refused before any per-tile table is indexed by it.
    if (t.source_tile >= tile_count) return std::unexpected(CompileError(ExchangeError::tile(t.source_tile)));
    if (t.destination_tile >= tile_count) return std::unexpected(CompileError(ExchangeError::tile(t.destination_tile)));
    if (t.source_tile == t.destination_tile || t.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (i == first_repeat) {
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
  // Groups conflict exactly when they share a tile, whatever its role in either. The
  // groups on each tile, and then each group's neighbours, are kept as flat lists.
  std::vector<std::size_t> tile_start(std::size_t{tile_count} + 1, 0);
  for (const PendingGroup& group : groups) {
    ++tile_start[group.source + 1];
    for (std::uint16_t destination : group.destinations) ++tile_start[destination + 1];
  }
  for (std::size_t t = 0; t < tile_count; ++t) tile_start[t + 1] += tile_start[t];
  std::vector<std::uint32_t> on_tiles(tile_start.back());
  {
    std::vector<std::size_t> next(tile_start.begin(), tile_start.end() - 1);
    for (std::uint32_t g = 0; g < n; ++g) {
      on_tiles[next[groups[g].source]++] = g;
      for (std::uint16_t destination : groups[g].destinations) on_tiles[next[destination]++] = g;
    }
  }
  auto on_tile = [&](std::size_t t) {
    return std::span<const std::uint32_t>(on_tiles.data() + tile_start[t], on_tiles.data() + tile_start[t + 1]);
  };

  std::vector<std::size_t> neighbour_start(n + 1, 0);
  for (std::size_t t = 0; t < tile_count; ++t) {
    for (std::uint32_t g : on_tile(t)) neighbour_start[g + 1] += on_tile(t).size() - 1;
  }
  for (std::size_t g = 0; g < n; ++g) neighbour_start[g + 1] += neighbour_start[g];
  std::vector<std::uint32_t> neighbours(neighbour_start.back());
  std::vector<std::size_t> neighbour_end(neighbour_start.begin(), neighbour_start.end() - 1);
  for (std::size_t t = 0; t < tile_count; ++t) {
    for (std::uint32_t a : on_tile(t)) {
      for (std::uint32_t b : on_tile(t)) {
        if (a != b) neighbours[neighbour_end[a]++] = b;
      }
    }
  }
  // Each group's neighbours once.
  for (std::size_t g = 0; g < n; ++g) {
    auto first = neighbours.begin() + static_cast<std::ptrdiff_t>(neighbour_start[g]);
    auto last = neighbours.begin() + static_cast<std::ptrdiff_t>(neighbour_end[g]);
    std::sort(first, last);
    neighbour_end[g] = static_cast<std::size_t>(std::unique(first, last) - neighbours.begin());
  }
  auto degree = [&](std::uint32_t g) { return neighbour_end[g] - neighbour_start[g]; };

  constexpr std::uint32_t kUncoloured = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> colors(n, kUncoloured);
  // Per group, which colours its coloured neighbours hold, and how many distinct ones.
  std::vector<std::vector<bool>> saturation(n);
  std::vector<std::uint32_t> saturation_count(n, 0);
  // A group with the saturation it had when queued. Group a comes before group b for
  // the greater key: saturation, degree, lower source, lower tensor, higher group number.
  struct Queued {
    std::uint32_t saturation;
    std::uint32_t group;
  };
  auto before = [&](const Queued& a, const Queued& b) {
    if (a.saturation != b.saturation) return a.saturation > b.saturation;
    if (degree(a.group) != degree(b.group)) return degree(a.group) > degree(b.group);
    if (groups[a.group].source != groups[b.group].source) return groups[a.group].source < groups[b.group].source;
    if (groups[a.group].tensor != groups[b.group].tensor) return groups[a.group].tensor < groups[b.group].tensor;
    return a.group > b.group;
  };
  // A heap with the group to colour next on top. A group is queued again whenever its
  // saturation grows; its older entries, and those of coloured groups, are skipped.
  auto after = [&](const Queued& a, const Queued& b) { return before(b, a); };
  std::vector<Queued> queue;
  queue.reserve(n);
  for (std::uint32_t g = 0; g < n; ++g) queue.push_back({0, g});
  std::make_heap(queue.begin(), queue.end(), after);
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), after);
    const Queued top = queue.back();
    queue.pop_back();
    const std::uint32_t pick = top.group;
    if (colors[pick] != kUncoloured || top.saturation != saturation_count[pick]) continue;
    const std::vector<bool>& taken = saturation[pick];
    std::uint32_t color = 0;
    while (color < taken.size() && taken[color]) ++color;
    colors[pick] = color;
    for (std::size_t k = neighbour_start[pick]; k < neighbour_end[pick]; ++k) {
      const std::uint32_t neighbour = neighbours[k];
      if (colors[neighbour] != kUncoloured) continue;
      std::vector<bool>& seen = saturation[neighbour];
      if (seen.size() <= color) seen.resize(color + 1, false);
      if (!seen[color]) {
        seen[color] = true;
        queue.push_back({++saturation_count[neighbour], neighbour});
        std::push_heap(queue.begin(), queue.end(), after);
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
  if (ryn_support::log::enabled(Level::Debug, kLogTarget) || ryn_support::log::enabled(Level::Debug, "ryn_exchange")) {
    for (std::size_t k = 0; k < count && (k == 0 || results[k - 1]); ++k) lower_phase(k);
  } else {
    tbb::parallel_for(std::size_t{0}, count, lower_phase);
  }

  // The error of the earliest failing phase, as if lowered in order.
  std::vector<LoweredExchangePhase> lowered;
  lowered.reserve(count);
  std::uint64_t launches = 0;
  for (auto& result : results) {
    RYN_TRY_LET(phase, std::move(result));
    launches += phase.cost.launches;
    lowered.push_back(std::move(phase));
  }
  RYN_EVENT(Level::Info, kLogTarget, "lowered exchange schedule", {"phases", lowered.size()}, {"launches", launches});
  return lowered;
}

}  // namespace ryn_compiler
