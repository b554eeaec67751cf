// Free-region search in one tile's memory, and the check of a finished placement list:
// every alias backed, no two live placements overlapping.

#include "ryn_compiler/allocation.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

namespace ryn_compiler {
namespace {

// A half-open byte range [start, end) on one tile, already clipped to the search window.
struct Range {
  std::uint32_t start;
  std::uint32_t end;
};

// One past the placement's last byte, summed in 64 bits and clamped to 0xFFFFFFFF so it cannot
// wrap: address 0xFFFFFF00 with size 0x200 gives 0xFFFFFFFF, not 0xFF.
std::uint32_t saturated_end(const Allocation& a) {
  std::uint64_t end = std::uint64_t{a.address} + a.size;
  return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(end);
}

// Every rejected argument of the search gets this same message, so a caller cannot tell which
// check refused the request.
CompileError invalid_constraint() { return CompileError::memory("invalid allocation constraint"); }

}  // namespace

// Collects the occupied ranges that share a phase with the request, merges them, and takes their
// complement inside the window as free gaps. Low placement then returns the first aligned fit from
// the bottom, and High the highest aligned fit from the top.
std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                            std::uint16_t tile, std::uint32_t size,
                                                            std::uint64_t live_from, std::uint64_t live_until,
                                                            const MemoryConstraint& constraint) {
  const std::uint32_t base = constraint.base;
  const std::uint32_t limit = constraint.limit;
  const std::uint32_t alignment = constraint.alignment;
  if (size == 0) return std::unexpected(invalid_constraint());
  // An empty lifetime would share no phase with any placement, so it is refused rather than
  // answered with the window base.
  if (live_from >= live_until) return std::unexpected(invalid_constraint());
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return std::unexpected(invalid_constraint());
  // This check must come before the next one, which computes limit - base and would wrap if base
  // exceeded limit.
  if (base >= limit) return std::unexpected(invalid_constraint());
  if (size > limit - base) return std::unexpected(invalid_constraint());

  // Occupied ranges of placements that share a phase with the request, kind and size
  // aside; an address record strictly inside the requested range counts as well.
  std::vector<Range> occupied;
  for (const Allocation& a : allocations) {
    // Half-open lifetimes intersect only when each one starts before the other ends, so a
    // placement ending at live_from never blocks the request.
    if (a.tile != tile || !(live_from < a.live_until && a.live_from < live_until)) continue;
    // Clipping to the window drops placements that lie wholly outside it (start >= end). A
    // placement at 0x90000..0xA8000 with base 0xA0000 counts only as 0xA0000..0xA8000.
    std::uint32_t start = std::max(a.address, base);
    std::uint32_t end = std::min(saturated_end(a), limit);
    if (start < end) occupied.push_back({start, end});
  }
  // Sorting by start puts the ranges in address order, which the single-pass merge below relies
  // on.
  std::sort(occupied.begin(), occupied.end(),
            [](const Range& x, const Range& y) { return std::pair(x.start, x.end) < std::pair(y.start, y.end); });

  std::vector<Range> merged;
  for (const Range& r : occupied) {
    // The <= also joins ranges that merely touch: [0x100,0x200) and [0x200,0x280) become
    // [0x100,0x280), so no zero-width gap is produced.
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }

  std::vector<Range> gaps;
  // The cursor walks up from base and only ever moves forward. With no occupied ranges, the whole
  // window becomes one gap.
  std::uint32_t cursor = base;
  for (const Range& r : merged) {
    if (cursor < r.start) gaps.push_back({cursor, r.start});
    cursor = std::max(cursor, r.end);
  }
  if (cursor < limit) gaps.push_back({cursor, limit});

  const std::uint32_t low_mask = alignment - 1;
  if (constraint.placement == MemoryPlacement::Low) {
    for (const Range& gap : gaps) {
      // Rounds the gap start up to the alignment in 64 bits. With alignment 0x40, a gap starting
      // at 0xA0010 yields candidate 0xA0040, which is accepted only if candidate + size stays
      // within the gap.
      std::uint64_t candidate = (std::uint64_t{gap.start} + low_mask) & ~std::uint64_t{low_mask};
      std::uint64_t end = candidate + size;
      if (end <= 0xFFFFFFFFull && end <= gap.end) return static_cast<std::uint32_t>(candidate);
    }
  } else {
    for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
      if (it->end - it->start < size) continue;
      // Rounding the highest fitting start down can drop below the gap. For gap [0x1010,0x1050),
      // size 0x40 and alignment 0x40, 0x1010 rounds to 0x1000, so this gap is skipped.
      std::uint32_t candidate = (it->end - size) & ~low_mask;
      if (candidate >= it->start) return candidate;
    }
  }

  // Builds the failure report. Live bytes are the window minus all free bytes, and the largest gap
  // shows fragmentation: free bytes can exceed size while no single gap holds it.
  std::uint64_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
  for (const Range& gap : gaps) {
    free_bytes += gap.end - gap.start;
    largest_gap = std::max(largest_gap, gap.end - gap.start);
  }
  std::uint64_t window = limit - base;
  std::uint64_t live_bytes = window > free_bytes ? window - free_bytes : 0;
  return std::unexpected(
      CompileError::memory(fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap",
                                       size, tile, base, limit, live_bytes, largest_gap)));
}

namespace {

using detail::LocationHash;
using detail::LocationKey;

// "0x{address}..0x{end}@{from}..{until} {kind}", the end saturated.
std::string describe_placement(const Allocation& a) {
  return fmt::format("0x{:x}..0x{:x}@{}..{} {}", a.address, saturated_end(a), a.live_from, a.live_until,
                     a.kind.debug());
}

// The first three kernel commands that write or read the tensor, as "phase:operation:role".
// Built only for a message, so a plain scan is fine.
std::string describe_users(const Schedule& schedule, TensorId tensor) {
  // Phases are scanned in order and the scan stops at three users, so only the earliest commands
  // are named.
  std::vector<std::string> users;
  for (std::size_t p = 0; p < schedule.phases.size() && users.size() < 3; ++p) {
    const Phase::Compute* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (users.size() == 3) break;
      bool uses = command.output == tensor ||
                  std::find(command.inputs.begin(), command.inputs.end(), tensor) != command.inputs.end();
      if (uses) {
        users.push_back(fmt::format("{}:{}:{}", p, command.specialization.operation, command.specialization.role));
      }
    }
  }
  return fmt::format("{}", fmt::join(users, ", "));
}

// The local list holds the source's Home or HomeAlias placements on the alias's tile, or stays
// empty when there are none (null). The global list holds every placement of the source on any
// tile, staging included.
CompileError unbacked_alias(const Schedule& schedule, const Allocation& alias,
                            const std::vector<std::uint64_t>* local_positions) {
  std::vector<std::string> local;
  if (local_positions != nullptr) {
    for (std::uint64_t position : *local_positions) local.push_back(describe_placement(schedule.allocations[position]));
  }
  std::vector<std::string> global;
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor == alias.kind.source) global.push_back(fmt::format("tile{}:{}", a.tile, describe_placement(a)));
  }
  return CompileError::memory(fmt::format(
      "tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} (local: {}; global: {})",
      alias.tensor.value, alias.address, saturated_end(alias), alias.live_from, alias.live_until, alias.tile,
      alias.kind.source.value, fmt::join(local, ", "), fmt::join(global, ", ")));
}

CompileError overlap(const Schedule& schedule, const Allocation& a, const Allocation& other) {
  return CompileError::memory(fmt::format(
      "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} and "
      "0x{:x}..0x{:x} at phases {}..{}",
      a.tensor.value, a.kind.debug(), describe_users(schedule, a.tensor), other.tensor.value, other.kind.debug(),
      describe_users(schedule, other.tensor), a.tile, a.address, saturated_end(a), a.live_from, a.live_until,
      other.address, saturated_end(other), other.live_from, other.live_until));
}

struct SweepEvent {
  std::uint64_t phase;
  bool is_start;
  std::uint64_t position;

  // By phase, end events first; list order among events of one phase and kind keeps the
  // reported pair deterministic.
  bool operator<(const SweepEvent& other) const {
    if (phase != other.phase) return phase < other.phase;
    // At equal phases, end events sort before start events. A placement live 2..5 therefore leaves
    // the active set before one live 5..9 at the same address enters it, matching the half-open
    // lifetimes.
    if (is_start != other.is_start) return !is_start;
    return position < other.position;
  }
};

// Sweeps the placements at `positions`, all on one tile, in phase order: every placement
// coming live must not overlap its neighbours by address among those live.
std::expected<void, CompileError> sweep_tile(const Schedule& schedule, std::span<const std::uint64_t> positions) {
  const std::vector<Allocation>& allocations = schedule.allocations;
  std::vector<SweepEvent> events;
  events.reserve(2 * positions.size());
  for (std::uint64_t position : positions) {
    const Allocation& a = allocations[position];
    events.push_back({a.live_from, true, position});
    // Placements that live to kEndMarker get no end event and stay active for the rest of the
    // sweep.
    if (a.live_until != kEndMarker) events.push_back({a.live_until, false, position});
  }
  std::sort(events.begin(), events.end());
  // The live placements by (address, position); a tile has few live at once.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> active;
  for (const SweepEvent& event : events) {
    const Allocation& a = allocations[event.position];
    const std::pair<std::uint32_t, std::uint64_t> key{a.address, event.position};
    // The active set is kept sorted and pairwise disjoint. Because of that, only the nearest
    // neighbour below and the nearest at or above the new placement can overlap it.
    auto upper = std::lower_bound(active.begin(), active.end(), key);
    if (!event.is_start) {
      // The placement's start event has already inserted it, so the guard only keeps an absent key
      // from erasing a neighbour.
      if (upper != active.end() && *upper == key) active.erase(upper);
      continue;
    }
    std::uint64_t end = std::uint64_t{a.address} + a.size;
    if (upper != active.begin()) {
      const Allocation& lower = allocations[std::prev(upper)->second];
      if (std::uint64_t{lower.address} + lower.size > a.address) return std::unexpected(overlap(schedule, a, lower));
    }
    if (upper != active.end()) {
      const Allocation& above = allocations[upper->second];
      if (above.address < end) return std::unexpected(overlap(schedule, a, above));
    }
    active.insert(upper, key);
  }
  return {};
}

}  // namespace

std::expected<void, CompileError> Schedule::validate_allocations() const {
  std::vector<std::vector<std::uint64_t>> by_tile(tile_count);
  // Indexes every Home and HomeAlias placement by (tensor, tile), address records included, so an
  // alias may also be backed by another alias.
  std::unordered_map<LocationKey, std::vector<std::uint64_t>, LocationHash> homes;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (a.kind.has_home_address()) homes[LocationKey{a.tensor.value, a.tile}].push_back(i);
  }

  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    // Checked first because by_tile is indexed by tile below. The first failing placement in list
    // order is the one reported.
    if (a.tile >= tile_count) {
      return std::unexpected(CompileError::memory(fmt::format(
          "tensor {} is allocated on tile {}, outside the {}-tile schedule", a.tensor.value, a.tile, tile_count)));
    }
    std::uint64_t end = std::uint64_t{a.address} + a.size;
    if (end > 0xFFFFFFFFull) {
      return std::unexpected(CompileError::memory(
          fmt::format("tensor {} allocation address overflows on tile {}", a.tensor.value, a.tile)));
    }
    // Address records still pass the tile and overflow checks, but need no backing and take no
    // part in the overlap sweep.
    if (!a.holds_bytes()) continue;
    // Aliases are kept out of the sweep because they share their source's bytes and would
    // otherwise be reported as overlapping it.
    if (a.kind.tag != AllocationKind::Tag::HomeAlias) {
      by_tile[a.tile].push_back(i);
      continue;
    }
    auto it = homes.find(LocationKey{a.kind.source.value, a.tile});
    bool backed = false;
    if (it != homes.end()) {
      for (std::uint64_t position : it->second) {
        const Allocation& source = allocations[position];
        // Backing needs both containment in bytes and containment in lifetime. A source at 0x1000
        // with size 0x400 and live 3..10 backs an alias at 0x1100 with size 0x100 and live 4..8,
        // but not one live 4..11.
        if (source.address <= a.address && end <= saturated_end(source) && source.live_from <= a.live_from &&
            a.live_until <= source.live_until) {
          backed = true;
          break;
        }
      }
    }
    if (!backed) return std::unexpected(unbacked_alias(*this, a, it == homes.end() ? nullptr : &it->second));
  }

  // Tiles are swept on the pool; the fault of the first faulty tile is the one reported,
  // as if swept in tile order.
  std::vector<std::optional<CompileError>> faults(tile_count);
  // Each task reads only its own tile's positions and writes only its own faults slot, so the
  // tasks need no lock.
  tbb::parallel_for(std::size_t{0}, std::size_t{tile_count}, [&](std::size_t tile) {
    if (auto swept = sweep_tile(*this, by_tile[tile]); !swept) faults[tile] = std::move(swept).error();
  });
  // Scanning the faults in tile order makes the reported error independent of the order in which
  // tasks finish.
  for (std::optional<CompileError>& fault : faults) {
    if (fault) return std::unexpected(std::move(*fault));
  }
  return {};
}

}  // namespace ryn_compiler
