// The allocator memory profile of an executable graph.

#include "ryn_runtime/memory_profile.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/schedule_tile_index.hpp"
#include "ryn_runtime/tile_memory.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime {

using ryn_compiler::Allocation;
using ryn_compiler::AllocationKind;
using ryn_compiler::KernelCommand;
using ryn_package::Binding;
using ryn_package::memory_profile::MemoryProfile;
using ryn_package::memory_profile::MemoryRegion;
using ryn_package::memory_profile::TileMemory;

namespace {

std::uint32_t saturating_end(std::uint32_t start, std::uint64_t size) {
  // The end is clamped to 0xFFFFFFFF instead of wrapping. For example, start 0xFFFFFFF0 with size
  // 0x100 gives 0xFFFFFFFF.
  const std::uint64_t end = std::uint64_t{start} + std::min<std::uint64_t>(size, 0xFFFFFFFF);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFF));
}

// A binding slice on a physical tile.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // Points at the binding's name inside the graph, so the interval is only usable while that graph
  // lives.
  const std::string* name = nullptr;
};

// Per physical tile, its binding intervals sorted by (start, end), and beside them the
// running maximum of their ends.
struct BindingIntervals {
  // Tile t's intervals occupy [offsets[t], offsets[t + 1]).
  std::vector<std::size_t> offsets;
  std::vector<Interval> intervals;
  // prefix_ends[i] is the largest end among the tile's intervals up to i. It never decreases
  // within a tile, which allows names() to stop early.
  std::vector<std::uint32_t> prefix_ends;

  // The names of the bindings overlapping [address, end), sorted, each once. Walks back
  // from the last interval starting below `end` and stops once no earlier one can reach
  // `address`.
  std::vector<std::string_view> names(std::uint16_t tile, std::uint32_t address, std::uint32_t end) const {
    std::vector<std::string_view> found;
    // A tile outside the table yields no names.
    if (std::size_t{tile} + 1 >= offsets.size()) return found;
    const std::size_t first = offsets[tile];
    auto begin = intervals.begin() + static_cast<std::ptrdiff_t>(first);
    auto stop = intervals.begin() + static_cast<std::ptrdiff_t>(offsets[tile + 1]);
    // `below` is one past the last interval of the tile whose start is below `end`.
    const std::size_t below = static_cast<std::size_t>(
        std::partition_point(begin, stop, [&](const Interval& i) { return i.start < end; }) - intervals.begin());
    for (std::size_t i = below; i-- > first;) {
      // For example, with address 100 and intervals [0,50), [40,120), [90,95) with prefix ends 50,
      // 120, 120, the walk skips [90,95), takes [40,120), and stops at [0,50) because its prefix
      // end is 50.
      if (prefix_ends[i] <= address) break;
      if (intervals[i].end <= address) continue;
      std::string_view name = *intervals[i].name;
      // A linear search removes duplicates, since a binding can have several overlapping slices.
      if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

BindingIntervals binding_intervals(const ExecutableGraph& graph) {
  constexpr std::size_t tiles = ryn_exchange::kQ450TileCount;
  // Slices in binding order; a slice on a tile outside the map names nothing.
  std::vector<std::pair<std::uint16_t, Interval>> slices;
  // Slices are collected in this list order, then in binding order within each list. Intervals are
  // keyed by physical tile.
  for (const auto* list : {&graph.host_weights, &graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const Binding& binding : *list) {
      for (const auto& slice : binding.slices) {
        if (slice.tile >= tiles) continue;
        slices.push_back({static_cast<std::uint16_t>(slice.tile),
                          Interval{slice.tile_address, saturating_end(slice.tile_address, slice.size), &binding.name}});
      }
    }
  }
  const auto lists = group_by_tile(slices.size(), tiles, [&](std::size_t i) { return slices[i].first; });
  BindingIntervals out;
  out.offsets = lists.offsets;
  out.intervals.resize(lists.items.size());
  for (std::size_t i = 0; i < lists.items.size(); ++i) out.intervals[i] = slices[lists.items[i]].second;
  out.prefix_ends.resize(out.intervals.size());
  // Each tile sorts and scans only its own disjoint range, so the parallel iterations do not
  // overlap.
  tbb::parallel_for(std::size_t{0}, tiles, [&](std::size_t t) {
    auto begin = out.intervals.begin() + static_cast<std::ptrdiff_t>(out.offsets[t]);
    auto end = out.intervals.begin() + static_cast<std::ptrdiff_t>(out.offsets[t + 1]);
    // The sort is stable, so identical intervals keep binding order.
    std::stable_sort(begin, end, [](const Interval& a, const Interval& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::uint32_t running = 0;
    for (std::size_t i = out.offsets[t]; i < out.offsets[t + 1]; ++i) {
      running = std::max(running, out.intervals[i].end);
      out.prefix_ends[i] = running;
    }
  });
  return out;
}

// Per logical tile, the commands writing each tensor there: (tensor, command) in
// schedule order, sorted by tensor afterwards so the first writer is found by search.
struct Writer {
  std::uint64_t tensor = 0;
  const KernelCommand* command = nullptr;
};

std::vector<std::vector<Writer>> tensor_writers(const ryn_compiler::Schedule& schedule) {
  // Writers are indexed by logical tile. A command whose tile is outside the schedule's tile count
  // is dropped.
  std::vector<std::vector<Writer>> writers(schedule.tile_count);
  for (const auto& phase : schedule.phases) {
    const auto* compute = phase.as_compute();
    if (!compute) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile < writers.size()) writers[command.tile].push_back({command.output.value, &command});
    }
  }
  return writers;
}

const std::string& kernel_label(const KernelCommand& command) {
  const std::string* label = command.metadata.get("label");
  // The "label" metadata wins; otherwise the operation name is used.
  return label ? *label : command.specialization.operation;
}

// "input to {}" when the staged tensor feeds a command of the tile in the next phase.
std::optional<std::string> staging_name(const ScheduleTileIndex& index, const Allocation& allocation) {
  const std::uint64_t phase = allocation.kind.phase;
  // The maximum value marks an allocation with no phase, so it gets no staging name.
  if (phase == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const auto& phases = index.schedule().phases;
  if (phase + 1 >= phases.size()) return std::nullopt;
  const auto* compute = phases[phase + 1].as_compute();
  if (!compute) return std::nullopt;
  // The first command on the allocation's tile in the next compute phase that reads the tensor
  // names the region.
  for (std::size_t i : index.commands(phase + 1, allocation.tile)) {
    const KernelCommand& command = compute->commands[i];
    if (std::find(command.inputs.begin(), command.inputs.end(), allocation.tensor) != command.inputs.end()) {
      return "input to " + kernel_label(command);
    }
  }
  return std::nullopt;
}

std::string region_name(const ScheduleTileIndex& index, const Allocation& allocation,
                        std::span<const std::string_view> binding_names, std::span<const Writer> writers) {
  // Names are chosen in this order: overlapping binding names joined by commas, then the tensor's
  // first writer, then a name from the allocation kind.
  if (!binding_names.empty()) return fmt::format("{}", fmt::join(binding_names, ", "));
  // partition_point needs writers sorted by tensor; allocator_memory_profile sorts each tile's
  // list first. The stable sort keeps the earliest writer of a tensor first.
  auto writer = std::partition_point(writers.begin(), writers.end(),
                                     [&](const Writer& w) { return w.tensor < allocation.tensor.value; });
  if (writer != writers.end() && writer->tensor == allocation.tensor.value) {
    return allocation_command_name(*writer->command);
  }
  const std::uint64_t tensor = allocation.tensor.value;
  switch (allocation.kind.tag) {
    case AllocationKind::Tag::Home:
      return fmt::format("tensor {} home", tensor);
    case AllocationKind::Tag::HomeAlias:
      return fmt::format("tensor {} alias of {}", tensor, allocation.kind.source.value);
    case AllocationKind::Tag::ExchangeStaging:
      if (auto name = staging_name(index, allocation)) return std::move(*name);
      return fmt::format("tensor {} staging for phase {}", tensor, allocation.kind.phase);
  }
  // This is reached only for a tag the switch does not list.
  return fmt::format("tensor {} home", tensor);
}

std::string_view category(AllocationKind::Tag tag) {
  switch (tag) {
    case AllocationKind::Tag::Home:
      return "home";
    case AllocationKind::Tag::HomeAlias:
      return "home_alias";
    case AllocationKind::Tag::ExchangeStaging:
      return "exchange_staging";
  }
  return "home";
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  const std::string* row = command.metadata.get("output_block_row");
  const std::string* column = command.metadata.get("output_block_column");
  // Only GEMM commands with both block coordinates get the block name. For example, row "2" and
  // column "3" give "GEMM accumulator block (2, 3)".
  if (command.specialization.operation.starts_with("gemm_") && row && column) {
    return fmt::format("GEMM accumulator block ({}, {})", *row, *column);
  }
  return "output of " + kernel_label(command);
}

std::expected<MemoryProfile, Error> allocator_memory_profile(const ExecutableGraph& graph) {
  const ryn_compiler::Schedule& schedule = graph.schedule;
  const auto topology = ryn_exchange::Topology::q450();
  std::vector<std::uint16_t> physical(schedule.tile_count);
  for (std::uint16_t t = 0; t < schedule.tile_count; ++t) {
    // Fails if any logical tile of the schedule has no physical tile in the Q450 topology.
    RYN_TRY_LET(tile, topology.physical(t));
    physical[t] = tile;
  }

  const BindingIntervals bindings = binding_intervals(graph);
  std::vector<std::vector<Writer>> writers = tensor_writers(schedule);
  const ScheduleTileIndex index(schedule);
  const auto allocations = group_by_tile(schedule.allocations.size(), schedule.tile_count,
                                         [&](std::size_t i) { return schedule.allocations[i].tile; });

  MemoryProfile profile{kTileMemoryBase, kTileMemorySize, std::vector<TileMemory>(schedule.tile_count)};
  // Each iteration touches only its own writers list and profile entry.
  tbb::parallel_for(std::size_t{0}, std::size_t{schedule.tile_count}, [&](std::size_t t) {
    auto& tile_writers = writers[t];
    std::stable_sort(tile_writers.begin(), tile_writers.end(),
                     [](const Writer& a, const Writer& b) { return a.tensor < b.tensor; });
    TileMemory& memory = profile.tiles[t];
    memory.logical_tile = static_cast<std::uint16_t>(t);
    memory.physical_tile = physical[t];
    const auto own = allocations.at(static_cast<std::uint16_t>(t));
    memory.regions.reserve(own.size());
    for (std::size_t i : own) {
      const Allocation& allocation = schedule.allocations[i];
      const auto names =
          bindings.names(physical[t], allocation.address, saturating_end(allocation.address, allocation.size));
      memory.regions.push_back(MemoryRegion{
          .address = allocation.address,
          .size = allocation.size,
          .category = std::string(category(allocation.kind.tag)),
          .name = region_name(index, allocation, names, tile_writers),
          .tensor = allocation.tensor.value,
          .live_from = allocation.live_from,
          .live_until = allocation.live_until,
      });
    }
    // Regions are ordered by address, then by live_from, then by live_until, so overlapping
    // allocations at one address appear in liveness order.
    std::stable_sort(memory.regions.begin(), memory.regions.end(), [](const MemoryRegion& a, const MemoryRegion& b) {
      if (a.address != b.address) return a.address < b.address;
      if (a.live_from != b.live_from) return a.live_from < b.live_from;
      return a.live_until < b.live_until;
    });
  });
  return profile;
}

}  // namespace ryn_runtime
