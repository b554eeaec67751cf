#pragma once
// Lowering of a schedule: every exchange phase into per-tile exchange programs (transfer
// groups, conflict colouring, time slots, rows from the exchange layer), and the whole
// schedule into one program per tile (Schedule::lower_tile_programs, schedule.hpp).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "ryn_compiler/error.hpp"
#include "ryn_compiler/schedule.hpp"
#include "ryn_exchange/plan.hpp"

namespace ryn_compiler {

// Instruction words shared, immutable, between the lowered phase and every step that
// runs them: one idle row per lowering, one program per tile and epoch.
using SharedWords = std::shared_ptr<const std::vector<std::uint32_t>>;

// Transfers of one phase that carry the same tensor and byte count from one tile.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  // Ascending, without repeats.
  std::vector<std::uint16_t> destinations;

  bool operator==(const PendingGroup&) const = default;
};

enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;
  TensorId tensor;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  // Patched rows, delayed into the group's time slot.
  ryn_exchange::Row sender{};
  // One per destination, in destination order.
  std::vector<ryn_exchange::Row> receivers;

  bool operator==(const LoweredExchangeGroup&) const = default;
};

struct ExchangeCost {
  std::uint32_t launches = 0;
  // The phase horizon.
  std::uint64_t estimated_cycles = 0;
  // Words of every group, counted once whatever its number of destinations.
  std::uint64_t payload_words = 0;

  bool operator==(const ExchangeCost&) const = default;
};

struct LoweredExchangeEpoch {
  // Slot by slot, within a slot in group order.
  std::vector<LoweredExchangeGroup> groups;
  // The finished program of every tile with a role in the phase, all ending at the horizon.
  std::map<std::uint16_t, SharedWords> tile_rows;
  ExchangeCost cost;
};

struct LoweredExchangePhase {
  std::uint64_t phase = 0;
  // One epoch when the phase has transfers, none otherwise.
  std::vector<LoweredExchangeEpoch> epochs;
  ExchangeCost cost;
};

// Refuses a transfer naming a tile outside the schedule (Exchange(Tile)), one sending
// to its own tile or nothing at all, and a second delivery of one tensor to one tile.
std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers, std::uint16_t tile_count);

// Groups keyed by (source, tensor, bytes) in order of first appearance.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// The colour of every group: groups sharing a tile, in any role, get different colours.
// Saturation first, then degree, then the lower source tile, the lower tensor number
// and the higher group number pick the next group to colour. Tiles must be below
// tile_count.
std::vector<std::uint32_t> color_groups(std::span<const PendingGroup> groups, std::uint16_t tile_count);

// ---- Per-tile programs ----------------------------------------------------------------

struct LoweredComputeCommand {
  OpId op;
  std::uint64_t phase = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  // The output's home address on the tile.
  std::uint32_t output_address = 0;
  // Per input: its staged copy when an exchange delivered it and it is still live, else its home.
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;

  bool operator==(const LoweredComputeCommand&) const = default;
};

// The tile's part in one epoch of an exchange phase: its program, or the idle row.
struct LoweredExchangeStep {
  std::uint64_t phase = 0;
  std::uint64_t epoch = 0;
  SharedWords row;
};

struct LoweredComputeStep {
  LoweredComputeCommand command;
};

// No kernel call on this tile in the compute phase.
struct LoweredIdleComputeStep {
  OpId op;
  std::uint64_t phase = 0;
};

struct LoweredTileStep {
  using Exchange = LoweredExchangeStep;
  using Compute = LoweredComputeStep;
  using IdleCompute = LoweredIdleComputeStep;

  std::variant<Exchange, Compute, IdleCompute> value;

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  const IdleCompute* as_idle_compute() const { return std::get_if<IdleCompute>(&value); }
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  // In phase order.
  std::vector<LoweredTileStep> steps;
};

}  // namespace ryn_compiler
