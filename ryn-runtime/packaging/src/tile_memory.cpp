// The tile memory map and the placement operations on it.

#include "ryn_runtime/tile_memory.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "ryn_exchange/topology.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {
namespace {

// Works out where code, static data and host runtime data can live in one tile's memory. Most
// placement routines first build a reserved list. It holds the bootloader and exchange windows,
// the plan region up to runtime_end, sometimes the accumulator window, the tile's allocation
// ranges and any extra ranges. The routine sorts that list by start and sweeps a cursor upward to
// collect the gaps between the ranges. Placement then takes the first gap that fits, or packs
// objects into the gaps by best fit. The support image reservation treats the program reservation
// as reserved, so program_reservation_for_tile must run before it. Sums and rounded ends are kept
// in 64 bits so that an end of 2^32 does not wrap.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Packed objects, and the gaps that pack_data_objects_for_tile builds, start at multiples of this.
constexpr std::uint32_t kObjectAlignment = 8;
// Low runtime candidates are tried at this spacing counted from the start of the area, not from
// address 0.
constexpr std::uint32_t kLowRuntimeStep = 32;

Error message(std::string text) { return Error::message(std::move(text)); }

// A range whose end may reach 2^32 after rounding up.
struct WideRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // The defaulted comparison orders by start, then end, which is the order every sweep below
  // relies on.
  auto operator<=>(const WideRange&) const = default;
};

// Sorts by start, then end, and joins ranges that overlap or touch.
std::vector<TileRange> merge_ranges(std::vector<TileRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<TileRange> merged;
  merged.reserve(ranges.size());
  for (const TileRange& range : ranges) {
    // Because the input is sorted, only the last merged range can meet the next one. Touching
    // counts: [0x10, 0x20) and [0x20, 0x30) become [0x10, 0x30). An empty input gives an empty
    // result.
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// The reserved list of the static data sweeps, sorted by start, then end.
std::vector<TileRange> data_reserved(std::span<const TileRange> allocation_ranges, std::uint32_t runtime_end,
                                     bool reserve_accumulators, std::span<const TileRange> additional_reserved) {
  std::vector<TileRange> reserved;
  reserved.reserve(4 + allocation_ranges.size() + additional_reserved.size());
  reserved.push_back(kBootloaderArea);
  reserved.push_back(kExchangeWindow);
  // The plan region runs from its fixed base to the caller's runtime_end. When runtime_end is not
  // above that base, the range is empty but still listed.
  reserved.push_back({kPlanRegionBase, runtime_end});
  // data_region_base_for_tile never asks for the accumulator window. pack_data_objects_for_tile
  // asks for it only when interleaving is not allowed.
  if (reserve_accumulators) reserved.push_back(kAccumulatorWindow);
  reserved.insert(reserved.end(), allocation_ranges.begin(), allocation_ranges.end());
  reserved.insert(reserved.end(), additional_reserved.begin(), additional_reserved.end());
  // Empty and overlapping ranges stay in the list. The sweeps skip them or absorb them through
  // their cursor.
  std::sort(reserved.begin(), reserved.end());
  return reserved;
}

}  // namespace

std::vector<TileRange> executable_regions_for_tile(std::span<const TileRange> allocation_ranges,
                                                   std::uint32_t runtime_end,
                                                   std::span<const TileRange> additional_reserved) {
  // Unlike the data list, this one always includes the accumulator window, and each range is
  // widened to whole executable elements. A region therefore never shares an element with reserved
  // bytes.
  std::vector<WideRange> reserved;
  reserved.reserve(4 + allocation_ranges.size() + additional_reserved.size());
  auto reserve = [&](TileRange range) {
    // An empty range takes nothing, wherever it lies; a range starting at or above the
    // end of the code range cannot cut a region, so it is left out before sorting.
    if (range.end <= range.start) return;
    // The start rounds down and the end rounds up. With an element of 0x4000 bytes, [0x61000,
    // 0x62010) would reserve [0x60000, 0x64000). The rounded end can reach 2^32, which is why it
    // is held in a WideRange.
    WideRange wide{align_down(range.start, kExecutableElement), align_up(range.end, kExecutableElement)};
    if (wide.start < kCodeRange.end) reserved.push_back(wide);
  };
  reserve(kBootloaderArea);
  reserve(kExchangeWindow);
  reserve(kAccumulatorWindow);
  reserve({kPlanRegionBase, runtime_end});
  for (const TileRange& range : allocation_ranges) reserve(range);
  for (const TileRange& range : additional_reserved) reserve(range);
  std::sort(reserved.begin(), reserved.end());

  std::vector<TileRange> regions;
  // The sweep starts at the bootloader area's end, rounded up to an element. No region is ever
  // produced below that point.
  std::uint64_t cursor = align_up(kBootloaderArea.end, kExecutableElement);
  for (const WideRange& range : reserved) {
    // A range lying wholly below the cursor, such as one nested inside an earlier, longer range,
    // adds nothing.
    if (cursor >= range.end) continue;
    // The space between the cursor and the next widened start becomes a region, and its start is
    // an element boundary.
    if (cursor < range.start) {
      regions.push_back({static_cast<std::uint32_t>(cursor),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(range.start, kCodeRange.end))});
    }
    // max keeps the cursor from moving back when a range ends inside an earlier, longer one.
    cursor = align_up(std::max(cursor, range.end), kExecutableElement);
  }
  // The space above the last reserved range, up to the code range's end, is the final region. The
  // result is ascending and disjoint.
  if (cursor < kCodeRange.end) regions.push_back({static_cast<std::uint32_t>(cursor), kCodeRange.end});
  return regions;
}

std::expected<std::uint32_t, Error> executable_region_base_for_tile(std::span<const TileRange> allocation_ranges,
                                                                    std::optional<std::uint16_t> tile,
                                                                    std::uint32_t runtime_end,
                                                                    std::uint32_t required_size,
                                                                    std::span<const TileRange> additional_reserved) {
  // Regions come back ascending, so the first one that fits is the lowest address. This is a first
  // fit, not a best fit.
  const auto regions = executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // In 64 bits: a request near 4 GiB keeps its real size instead of wrapping to 0.
  const std::uint64_t size = align_up(required_size, kExecutableElement);
  std::uint64_t free = 0;
  std::uint64_t largest = 0;
  for (const TileRange& region : regions) {
    // A required_size of 0 rounds to 0 and takes the first region, as long as one exists.
    if (region.size() >= size) return region.start;
    free += region.size();
    largest = std::max<std::uint64_t>(largest, region.size());
  }
  // When nothing fits, free and largest cover every region. A missing tile labels the message as
  // common.
  return std::unexpected(
      message(fmt::format("no {}tile-memory interval can hold {} bytes of executable code: {} executable bytes free, "
                          "{}-byte largest gap",
                          tile ? fmt::format("tile {} ", *tile) : std::string("common "), size, free, largest)));
}

std::expected<std::uint32_t, Error> data_region_base_for_tile(std::span<const TileRange> allocation_ranges,
                                                              std::uint16_t tile, std::uint32_t runtime_end,
                                                              std::uint32_t required_size, std::uint32_t alignment,
                                                              std::span<const TileRange> additional_reserved) {
  // has_single_bit also rejects an alignment of 0, along with any value that is not a power of
  // two.
  if (required_size == 0 || !std::has_single_bit(alignment)) {
    return std::unexpected(message("data region size must be nonzero and alignment must be a power of two"));
  }
  // The accumulator window is left out of this list, so static data may be placed inside it.
  const auto reserved = data_reserved(allocation_ranges, runtime_end, false, additional_reserved);
  std::uint64_t cursor = align_up(kTileMemoryBase, alignment);
  std::uint64_t free = 0;
  std::uint64_t largest = 0;
  auto count_gap = [&](std::uint64_t gap) {
    // free saturates at 2^32 - 1 instead of wrapping.
    free = std::min(free + gap, kU32Max);
    largest = std::max(largest, gap);
  };
  for (const TileRange& range : reserved) {
    // Ranges wholly behind the cursor, and ranges that start at or past the end of tile memory,
    // are skipped. A range that straddles that end is still a barrier.
    if (cursor >= range.end || range.start >= kTileMemoryEnd) continue;
    count_gap(range.start > cursor ? range.start - cursor : 0);
    // Take cursor 0x1000, alignment 0x100, size 0x100, and reserved ranges [0x1080, 0x2000) then
    // [0x2400, ...). The candidate end 0x1100 passes 0x1080, so the cursor moves to 0x2000. The
    // next candidate end, 0x2100, fits below 0x2400, so 0x2000 is returned.
    const std::uint64_t candidate_end = cursor + required_size;
    // After rounding, the cursor can sit at 2^32. The end is therefore checked against 32 bits
    // before any cast.
    if (candidate_end > kU32Max) return std::unexpected(message("data region address overflow"));
    if (candidate_end <= range.start) return static_cast<std::uint32_t>(cursor);
    cursor = align_up(std::max<std::uint64_t>(cursor, range.end), alignment);
  }
  count_gap(kTileMemoryEnd > cursor ? kTileMemoryEnd - cursor : 0);
  // The tail gap, up to the end of tile memory, is tried last.
  if (cursor + required_size <= kTileMemoryEnd) return static_cast<std::uint32_t>(cursor);
  return std::unexpected(message(fmt::format(
      "no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, {}-byte largest gap",
      required_size, tile, free, largest)));
}

std::expected<std::uint32_t, Error> allocate_low_runtime_range(const ryn_compiler::Schedule& schedule,
                                                               std::uint32_t size,
                                                               const std::set<std::uint16_t>& physical_tiles,
                                                               std::span<const TileRange> reserved) {
  // One error value serves every case where no candidate can be shown to be free.
  const Error unavailable = message("no exchange-window range is available for host runtime data");
  // Candidates step by 32 bytes from the start of the area; the last one lies just
  // below its end. A size beyond the area fits at no candidate, and the first
  // candidate whose end passes 32 bits reports the overflow.
  const std::uint64_t last_candidate =
      kLowRuntimeArea.start + (kLowRuntimeArea.size() - 1) / kLowRuntimeStep * kLowRuntimeStep;
  if (size > kLowRuntimeArea.size()) {
    if (last_candidate + size > kU32Max) return std::unexpected(message("low runtime allocation overflow"));
    return std::unexpected(unavailable);
  }

  const auto topology = ryn_exchange::Topology::q450();
  // The vector is indexed by physical tile id, with a flag for each of the 65,536 possible ids, so
  // checking membership is a direct lookup.
  std::vector<bool> chosen(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, false);
  for (std::uint16_t tile : physical_tiles) chosen[tile] = true;

  // Everything that can block some candidate: [c, c + size) lies inside the area, and
  // overlaps [start, end) when start < c + size and c < end.
  std::vector<WideRange> blocking;
  auto block = [&](std::uint64_t start, std::uint64_t end) {
    // A range that misses the area cannot overlap any candidate, since every candidate lies inside
    // the area. Such ranges are dropped.
    if (start < kLowRuntimeArea.end && end > kLowRuntimeArea.start) blocking.push_back({start, end});
  };
  for (const ryn_compiler::Allocation& allocation : schedule.allocations) {
    // Allocations name logical tiles. The q450 topology maps them to the physical ids that
    // physical_tiles holds.
    const auto physical = topology.physical(allocation.tile);
    // An allocation off the tile map leaves no candidate provably free.
    if (!physical) return std::unexpected(unavailable);
    // Only Home allocations on chosen tiles block a candidate. Other kinds and other tiles are
    // ignored.
    if (allocation.kind.tag != ryn_compiler::AllocationKind::Tag::Home || !chosen[*physical]) continue;
    // The allocation's end is summed in 64 bits and clamped to 2^32 - 1.
    block(allocation.address, std::min<std::uint64_t>(std::uint64_t{allocation.address} + allocation.size, kU32Max));
  }
  for (const TileRange& range : reserved) block(range.start, range.end);
  std::sort(blocking.begin(), blocking.end());

  // One sweep: the ranges starting before the candidate's end only ever grow, so the
  // largest end among them tells both whether the candidate is blocked and the next
  // candidate worth trying.
  std::uint64_t candidate = kLowRuntimeArea.start;
  // blocked_until is the largest end among the ranges absorbed so far. Since candidates only rise,
  // no range needs to be looked at twice.
  std::uint64_t blocked_until = 0;
  std::size_t next = 0;
  while (candidate + size <= kLowRuntimeArea.end) {
    while (next < blocking.size() && blocking[next].start < candidate + size) {
      blocked_until = std::max(blocked_until, blocking[next].end);
      ++next;
    }
    // Ranges not yet absorbed start at or after candidate + size, so they cannot overlap the
    // candidate. If no absorbed range ends after the candidate, the candidate is free.
    if (blocked_until <= candidate) return static_cast<std::uint32_t>(candidate);
    // Jump to the first step at or above blocked_until, counted from the area start. With start S,
    // size 0x40 and one range [S+0x10, S+0x55), candidate S is blocked and S+0x60 is returned
    // next. Every jump moves forward, so the loop ends.
    candidate = kLowRuntimeArea.start + align_up(blocked_until - kLowRuntimeArea.start, kLowRuntimeStep);
  }
  return std::unexpected(unavailable);
}

std::expected<PackedObjects, Error> pack_objects_in_gaps(std::uint16_t tile, std::span<const TileRange> objects,
                                                         std::span<const TileRange> gaps,
                                                         std::string_view description) {
  // Largest first; equal sizes keep their list order so packages are reproducible.
  std::vector<std::size_t> order(objects.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return objects[a].size() > objects[b].size(); });

  // This is a working copy in which a gap's start moves up as objects are placed in it. The order
  // of the gaps matters only when choosing between equal remainders.
  std::vector<TileRange> free_gaps(gaps.begin(), gaps.end());
  PackedObjects packed;
  std::vector<TileRange> placed;
  placed.reserve(objects.size());
  for (std::size_t index : order) {
    const TileRange object = objects[index];
    const std::uint64_t size = object.size();
    // best equal to the gap count means no gap has been chosen yet.
    std::size_t best = free_gaps.size();
    std::uint64_t best_remainder = 0;
    std::uint64_t best_address = 0;
    for (std::size_t g = 0; g < free_gaps.size(); ++g) {
      const std::uint64_t address = align_up(free_gaps[g].start, kObjectAlignment);
      if (address + size > free_gaps[g].end) continue;
      const std::uint64_t remainder = free_gaps[g].end - (address + size);
      // Best fit: the gap with the fewest bytes left after the object wins, and on an equal
      // remainder the earlier gap stays. For gaps [0x100, 0x180) and [0x204, 0x300) and a
      // 0x70-byte object, the first gap leaves 0x10. The second, starting at 0x208, leaves 0x88,
      // so 0x100 is chosen.
      if (best == free_gaps.size() || remainder < best_remainder) {
        best = g;
        best_remainder = remainder;
        best_address = address;
      }
    }
    // The figures describe the gaps as they stand after the larger objects were placed. free can
    // therefore exceed the object's size even though no single gap holds it.
    if (best == free_gaps.size()) {
      std::uint64_t free = 0;
      std::uint64_t largest = 0;
      for (const TileRange& gap : free_gaps) {
        free += gap.size();
        largest = std::max<std::uint64_t>(largest, gap.size());
      }
      return std::unexpected(
          message(fmt::format("no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, "
                              "{}-byte largest gap",
                              size, description, tile, free, largest)));
    }
    // The bytes skipped for alignment in front of the object are given up.
    const auto address = static_cast<std::uint32_t>(best_address);
    const auto end = static_cast<std::uint32_t>(best_address + size);
    free_gaps[best].start = end;
    // The key is the object's original start, so of two objects with the same start, only the
    // later placement is kept.
    packed.relocations.insert_or_assign(object.start, address);
    placed.push_back({address, end});
  }
  // The placed ranges come back merged, so abutting objects form one range.
  packed.ranges = merge_ranges(std::move(placed));
  return packed;
}

std::expected<PackedObjects, Error> pack_data_objects_for_tile(std::span<const TileRange> allocation_ranges,
                                                               std::uint16_t tile, std::uint32_t runtime_end,
                                                               std::span<const TileRange> objects,
                                                               bool allow_interleaved,
                                                               std::span<const TileRange> additional_reserved) {
  // When interleaving is allowed, the accumulator window is left open to data.
  const auto reserved = data_reserved(allocation_ranges, runtime_end, !allow_interleaved, additional_reserved);
  std::vector<TileRange> gaps;
  std::uint64_t cursor = kTileMemoryBase;
  for (const TileRange& range : reserved) {
    if (cursor >= range.end || range.start >= kTileMemoryEnd) continue;
    // A gap's start is rounded up to 8 bytes, while its end is the next reserved start as it
    // stands. A gap with nothing left after rounding is dropped.
    const std::uint64_t gap_start = align_up(cursor, kObjectAlignment);
    if (gap_start < range.start) gaps.push_back({static_cast<std::uint32_t>(gap_start), range.start});
    // max keeps the cursor from moving back when a range ends inside an earlier, longer one.
    cursor = std::max<std::uint64_t>(cursor, range.end);
  }
  const std::uint64_t gap_start = align_up(cursor, kObjectAlignment);
  if (gap_start < kTileMemoryEnd) gaps.push_back({static_cast<std::uint32_t>(gap_start), kTileMemoryEnd});
  return pack_objects_in_gaps(tile, objects, gaps, "static data");
}

std::expected<PackedExecutableObjects, Error> pack_executable_objects_for_tile(
    std::span<const TileRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const TileRange> objects, std::span<const TileRange> additional_reserved,
    std::span<const TileRange> additional_available) {
  auto gaps = executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // The caller's available ranges are appended after the regions, so they lose best-fit ties to
  // the regions.
  gaps.insert(gaps.end(), additional_available.begin(), additional_available.end());
  RYN_TRY_LET(packed, pack_objects_in_gaps(tile, objects, gaps, "static executable"));

  std::vector<TileRange> elements;
  elements.reserve(packed.ranges.size());
  // Each merged range is widened to whole elements. Widening can make neighbours touch or overlap,
  // hence the second merge. Exact byte ranges and element ranges are returned separately.
  for (const TileRange& range : packed.ranges) {
    const std::uint64_t end = align_up(range.end, kExecutableElement);
    // A rounded-up end can reach 2^32.
    if (end > kU32Max) return std::unexpected(message("executable element address overflow"));
    elements.push_back({align_down(range.start, kExecutableElement), static_cast<std::uint32_t>(end)});
  }
  return PackedExecutableObjects{std::move(packed.relocations), std::move(packed.ranges),
                                 merge_ranges(std::move(elements))};
}

std::expected<TileRange, Error> program_reservation_for_tile(std::span<const TileRange> allocation_ranges,
                                                             std::uint16_t tile, std::uint32_t runtime_end,
                                                             std::uint32_t program_size) {
  // No extra ranges are reserved, so the program takes the lowest executable region that holds it.
  RYN_TRY_LET(base, executable_region_base_for_tile(allocation_ranges, tile, runtime_end, program_size, {}));
  // The reservation covers whole elements, so its end can lie above base + program_size.
  const std::uint64_t end = std::uint64_t{base} + align_up(program_size, kExecutableElement);
  if (end > kU32Max) return std::unexpected(message("generated program reservation overflow"));
  return TileRange{base, static_cast<std::uint32_t>(end)};
}

std::expected<TileRange, Error> support_image_reservation_for_tile(std::span<const TileRange> allocation_ranges,
                                                                   std::uint16_t tile, std::uint32_t runtime_end,
                                                                   TileRange program_reservation,
                                                                   std::uint64_t image_bytes) {
  RYN_TRY_LET(length, ryn_support::narrow<std::uint32_t>(image_bytes));
  // The program reservation is treated as reserved, so the image cannot land in the program's
  // elements.
  const TileRange reserved[] = {program_reservation};
  RYN_TRY_LET(base, executable_region_base_for_tile(allocation_ranges, tile, runtime_end, length, reserved));
  const std::uint64_t end = std::uint64_t{base} + align_up(length, kExecutableElement);
  if (end > kU32Max) return std::unexpected(message("support image reservation overflow"));
  return TileRange{base, static_cast<std::uint32_t>(end)};
}

std::expected<std::vector<TileRange>, Error> image_regions_for_tile(std::span<const TileRange> allocation_ranges,
                                                                    std::uint32_t runtime_end,
                                                                    std::uint32_t program_base,
                                                                    std::uint64_t program_bytes,
                                                                    std::span<const TileRange> host_runtime_ranges,
                                                                    std::span<const TileRange> template_record_ranges) {
  RYN_TRY_LET(length, ryn_support::narrow<std::uint32_t>(program_bytes));
  // The program range is exact bytes here. executable_regions_for_tile widens it to whole
  // elements.
  const auto program_end = ryn_support::checked_add(program_base, length);
  if (!program_end) return std::unexpected(message("generated program address overflow"));
  std::vector<TileRange> reserved;
  reserved.reserve(host_runtime_ranges.size() + template_record_ranges.size() + 1);
  reserved.insert(reserved.end(), host_runtime_ranges.begin(), host_runtime_ranges.end());
  reserved.insert(reserved.end(), template_record_ranges.begin(), template_record_ranges.end());
  reserved.push_back({program_base, *program_end});
  // The result is the executable space still free after the host runtime ranges, template records
  // and the program are taken out.
  return executable_regions_for_tile(allocation_ranges, runtime_end, reserved);
}

}  // namespace ryn_runtime
