#pragma once
// Per-tile views of a schedule's phases, built once per schedule so that per-tile passes
// look up a tile's commands, sends and receives instead of scanning whole phases.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ryn_compiler/schedule.hpp"

namespace ryn_runtime {

class ScheduleTileIndex {
 public:
  // The schedule must outlive the index and stay unchanged.
  explicit ScheduleTileIndex(const ryn_compiler::Schedule& schedule);

  const ryn_compiler::Schedule& schedule() const { return *schedule_; }

  // Positions in the compute phase's command list of the commands on `tile`, in order;
  // empty for an exchange phase or a phase beyond the schedule.
  std::span<const std::size_t> commands(std::uint64_t phase, std::uint16_t tile) const;
  // Positions in the exchange phase's transfer list of the transfers from `tile`, and
  // of those to `tile`, in order; empty for a compute phase or one beyond the schedule.
  std::span<const std::size_t> sends(std::uint64_t phase, std::uint16_t tile) const;
  std::span<const std::size_t> receives(std::uint64_t phase, std::uint16_t tile) const;

  // Of a compute phase, the metadata entries other than "label" whose value is the same
  // in every command, in key order; empty for an exchange phase or a phase without
  // commands.
  std::span<const std::pair<std::string, std::string>> shared_metadata(std::uint64_t phase) const;

  // Items grouped by tile: tile t's items are items[offsets[t] .. offsets[t + 1]).
  struct TileLists {
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> items;
    std::span<const std::size_t> at(std::uint16_t tile) const;
  };

 private:
  struct PhaseLists {
    // Compute phases: commands. Exchange phases: sends.
    TileLists first;
    // Exchange phases: receives.
    TileLists second;
    std::vector<std::pair<std::string, std::string>> shared_metadata;
  };

  const PhaseLists* phase(std::uint64_t phase) const;

  const ryn_compiler::Schedule* schedule_;
  std::vector<PhaseLists> phases_;
};

// Groups `count` items by the tile `tile_of(i)` returns for item i, keeping item order
// within a tile; items whose tile is `tiles` or above are left out.
template <class TileOf>
ScheduleTileIndex::TileLists group_by_tile(std::size_t count, std::size_t tiles, TileOf tile_of) {
  ScheduleTileIndex::TileLists lists;
  lists.offsets.assign(tiles + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t tile = tile_of(i);
    if (tile < tiles) ++lists.offsets[tile + 1];
  }
  for (std::size_t t = 0; t < tiles; ++t) lists.offsets[t + 1] += lists.offsets[t];
  lists.items.resize(lists.offsets[tiles]);
  std::vector<std::size_t> cursor(lists.offsets.begin(), lists.offsets.end() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t tile = tile_of(i);
    if (tile < tiles) lists.items[cursor[tile]++] = i;
  }
  return lists;
}

}  // namespace ryn_runtime
