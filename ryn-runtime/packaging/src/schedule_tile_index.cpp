// Per-tile views of a schedule's phases.

#include "ryn_runtime/schedule_tile_index.hpp"

#include <algorithm>

#include <tbb/parallel_for.h>

namespace ryn_runtime {

using ryn_compiler::KernelCommand;
using ryn_compiler::Phase;

namespace {

// Entries other than "label" on which every command agrees, in key order.
std::vector<std::pair<std::string, std::string>> agreed_metadata(const std::vector<KernelCommand>& commands) {
  // Each non-label entry of the first command is kept only if every other command has the same key
  // with an equal value. No commands gives an empty list. A single command keeps all its non-label
  // entries because all_of over an empty range is true.
  std::vector<std::pair<std::string, std::string>> shared;
  if (commands.empty()) return shared;
  for (const auto& [key, value] : commands.front().metadata) {
    if (key == "label") continue;
    const bool everywhere = std::all_of(commands.begin() + 1, commands.end(), [&](const KernelCommand& command) {
      const std::string* other = command.metadata.get(key);
      return other != nullptr && *other == value;
    });
    if (everywhere) shared.emplace_back(key, value);
  }
  return shared;
}

}  // namespace

std::span<const std::size_t> ScheduleTileIndex::TileLists::at(std::uint16_t tile) const {
  // offsets has one more entry than there are tiles, and tile t owns items[offsets[t], offsets[t +
  // 1]). With offsets {0, 2, 2, 5}, tile 1 is empty and tile 2 gets items 2 to 4. A tile past the
  // last list gets an empty span.
  if (std::size_t{tile} + 1 >= offsets.size()) return {};
  return std::span(items).subspan(offsets[tile], offsets[tile + 1] - offsets[tile]);
}

ScheduleTileIndex::ScheduleTileIndex(const ryn_compiler::Schedule& schedule) : schedule_(&schedule) {
  phases_.resize(schedule.phases.size());
  // Each task writes only its own phases_[p], which the resize above has already created, so the
  // vector never reallocates while tasks run.
  tbb::parallel_for(std::size_t{0}, schedule.phases.size(), [&](std::size_t p) {
    const Phase& phase = schedule.phases[p];
    PhaseLists& lists = phases_[p];
    // Tiles outside the schedule's count still get lists, so that a malformed schedule
    // is described as it is rather than cut short.
    std::size_t tiles = schedule.tile_count;
    if (const auto* compute = phase.as_compute()) {
      // With tile_count 4 and a command on tile 6, tiles becomes 7 and lists exist for tiles 0 to
      // 6.
      for (const KernelCommand& command : compute->commands) tiles = std::max<std::size_t>(tiles, command.tile + 1u);
      lists.first =
          group_by_tile(compute->commands.size(), tiles, [&](std::size_t i) { return compute->commands[i].tile; });
      lists.shared_metadata = agreed_metadata(compute->commands);
    } else {
      const auto& transfers = phase.as_exchange()->transfers;
      for (const auto& transfer : transfers) {
        tiles = std::max<std::size_t>({tiles, transfer.source_tile + 1u, transfer.destination_tile + 1u});
      }
      // Exchange phases are grouped twice over the same transfer indices: by source tile into
      // first and by destination tile into second.
      lists.first = group_by_tile(transfers.size(), tiles, [&](std::size_t i) { return transfers[i].source_tile; });
      lists.second =
          group_by_tile(transfers.size(), tiles, [&](std::size_t i) { return transfers[i].destination_tile; });
    }
  });
}

const ScheduleTileIndex::PhaseLists* ScheduleTileIndex::phase(std::uint64_t phase) const {
  return phase < phases_.size() ? &phases_[phase] : nullptr;
}

std::span<const std::size_t> ScheduleTileIndex::commands(std::uint64_t phase, std::uint16_t tile) const {
  const PhaseLists* lists = this->phase(phase);
  // In a compute phase first holds commands, and in an exchange phase it holds sends. So this
  // method gives an empty span for exchange phases, and sends and receives give empty spans for
  // compute phases.
  if (!lists || schedule_->phases[phase].is_exchange()) return {};
  return lists->first.at(tile);
}

std::span<const std::size_t> ScheduleTileIndex::sends(std::uint64_t phase, std::uint16_t tile) const {
  const PhaseLists* lists = this->phase(phase);
  if (!lists || !schedule_->phases[phase].is_exchange()) return {};
  return lists->first.at(tile);
}

std::span<const std::size_t> ScheduleTileIndex::receives(std::uint64_t phase, std::uint16_t tile) const {
  const PhaseLists* lists = this->phase(phase);
  if (!lists || !schedule_->phases[phase].is_exchange()) return {};
  return lists->second.at(tile);
}

std::span<const std::pair<std::string, std::string>> ScheduleTileIndex::shared_metadata(std::uint64_t phase) const {
  const PhaseLists* lists = this->phase(phase);
  // Only compute phases fill shared_metadata, so an exchange phase yields an empty span.
  if (!lists) return {};
  return lists->shared_metadata;
}

}  // namespace ryn_runtime
