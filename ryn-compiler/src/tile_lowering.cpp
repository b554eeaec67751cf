// Lowering of a schedule to one program per tile: a step per phase, sharing the lowered
// exchange programs.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "log_target.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/try.hpp"

namespace ryn_compiler {
namespace {

// A compute command with the addresses of its output and inputs on its tile.
struct PlacedCommand {
  std::uint64_t phase = 0;
  const KernelCommand* command = nullptr;
  std::uint32_t output_address = 0;
  std::vector<std::uint32_t> input_addresses;
};

// Every command in phase order, taken up to the first phase that cannot be lowered, and
// the step counts every tile's program shares.
struct CollectedCommands {
  std::vector<PlacedCommand> placed;
  std::size_t exchange_steps = 0;
  std::size_t compute_phases = 0;
  std::optional<std::uint64_t> missing_exchange;
};

CollectedCommands collect_commands(std::span<const Phase> phases,
                                   std::span<const LoweredExchangePhase* const> by_phase) {
  CollectedCommands collected;
  for (std::uint64_t phase = 0; phase < phases.size() && !collected.missing_exchange; ++phase) {
    if (phases[phase].is_exchange()) {
      if (by_phase[phase] == nullptr) {
        collected.missing_exchange = phase;
      } else {
        collected.exchange_steps += by_phase[phase]->epochs.size();
      }
      continue;
    }
    ++collected.compute_phases;
    for (const KernelCommand& command : phases[phase].as_compute()->commands) {
      collected.placed.push_back({phase, &command, 0, {}});
    }
  }
  return collected;
}

// The addresses of every command, looked up on the pool; the error of the earliest
// command wins, as if looked up in order.
std::expected<void, CompileError> look_up_addresses(std::span<PlacedCommand> placed, const AllocationIndex& index,
                                                    std::uint16_t tile_count) {
  std::vector<std::optional<CompileError>> errors(placed.size());
  tbb::parallel_for(std::size_t{0}, placed.size(), [&](std::size_t i) {
    PlacedCommand& entry = placed[i];
    const KernelCommand& command = *entry.command;
    if (command.tile >= tile_count) {
      errors[i] = CompileError::graph(
          fmt::format("compute command tile {} exceeds tile count {}", command.tile, tile_count));
      return;
    }
    auto output_address = index.home_address(command.output, command.tile);
    if (!output_address) {
      errors[i] = std::move(output_address).error();
      return;
    }
    entry.output_address = *output_address;
    entry.input_addresses.reserve(command.inputs.size());
    for (TensorId input : command.inputs) {
      auto address = index.compute_input_address(input, command.tile, entry.phase);
      if (!address) {
        errors[i] = std::move(address).error();
        return;
      }
      entry.input_addresses.push_back(*address);
    }
  });
  for (std::optional<CompileError>& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return {};
}

// Each tile's commands, in phase order: tile t's are placed[order[n]] for n from
// first_command[t] up to first_command[t + 1].
struct CommandsByTile {
  std::vector<std::size_t> first_command;
  std::vector<std::size_t> order;
};

CommandsByTile commands_by_tile(std::span<const PlacedCommand> placed, std::uint16_t tile_count) {
  CommandsByTile by_tile;
  by_tile.first_command.assign(std::size_t{tile_count} + 1, 0);
  for (const PlacedCommand& entry : placed) ++by_tile.first_command[entry.command->tile + 1];
  for (std::size_t tile = 0; tile < tile_count; ++tile) by_tile.first_command[tile + 1] += by_tile.first_command[tile];
  by_tile.order.resize(placed.size());
  std::vector<std::size_t> next(by_tile.first_command.begin(), by_tile.first_command.end() - 1);
  for (std::size_t i = 0; i < placed.size(); ++i) by_tile.order[next[placed[i].command->tile]++] = i;
  return by_tile;
}

// What every tile's program is built from.
struct ProgramSources {
  std::span<const Phase> phases;
  std::span<const LoweredExchangePhase* const> by_phase;
  std::span<PlacedCommand> placed;
  const CollectedCommands& collected;
  const CommandsByTile& by_tile;
  // One idle row for every idle exchange step of the lowering.
  SharedWords idle_row;
};

// One step per exchange epoch and, per compute phase, the tile's commands or one idle step.
void build_tile_program(LoweredTileProgram& program, std::uint16_t tile, const ProgramSources& sources) {
  program.tile = tile;
  const std::size_t commands_end = sources.by_tile.first_command[std::size_t{tile} + 1];
  std::size_t next = sources.by_tile.first_command[tile];
  program.steps.reserve(sources.collected.exchange_steps + sources.collected.compute_phases + (commands_end - next));
  for (std::uint64_t phase = 0; phase < sources.phases.size(); ++phase) {
    if (sources.phases[phase].is_exchange()) {
      const LoweredExchangePhase& lowered = *sources.by_phase[phase];
      for (std::uint64_t epoch = 0; epoch < lowered.epochs.size(); ++epoch) {
        const auto& tile_rows = lowered.epochs[epoch].tile_rows;
        auto row = tile_rows.find(program.tile);
        program.steps.emplace_back().value.emplace<LoweredTileStep::Exchange>(
            phase, epoch, row == tile_rows.end() ? sources.idle_row : row->second);
      }
      continue;
    }
    const Phase::Compute& compute = *sources.phases[phase].as_compute();
    auto command_at = [&](std::size_t n) -> PlacedCommand& { return sources.placed[sources.by_tile.order[n]]; };
    if (next == commands_end || command_at(next).phase != phase) {
      program.steps.emplace_back().value.emplace<LoweredTileStep::IdleCompute>(compute.op, phase);
      continue;
    }
    for (; next != commands_end && command_at(next).phase == phase; ++next) {
      PlacedCommand& entry = command_at(next);
      const KernelCommand& command = *entry.command;
      // Built in place: the command is the bulk of a program's bytes.
      LoweredComputeCommand& lowered = program.steps.emplace_back().value.emplace<LoweredTileStep::Compute>().command;
      lowered.op = compute.op;
      lowered.phase = phase;
      lowered.output = command.output;
      lowered.inputs = command.inputs;
      lowered.output_address = entry.output_address;
      lowered.input_addresses = std::move(entry.input_addresses);
      lowered.arguments = command.arguments;
      lowered.specialization = command.specialization;
      lowered.metadata = command.metadata;
    }
  }
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const ryn_exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  RYN_TRY_LET(exchanges, lower_exchanges_with_index(topology, index));
  std::vector<const LoweredExchangePhase*> by_phase(phases.size(), nullptr);
  for (const LoweredExchangePhase& lowered : exchanges) {
    if (lowered.phase < by_phase.size()) by_phase[lowered.phase] = &lowered;
  }

  CollectedCommands collected = collect_commands(phases, by_phase);
  RYN_TRY(look_up_addresses(collected.placed, index, tile_count));
  if (collected.missing_exchange) {
    return std::unexpected(
        CompileError::graph(fmt::format("missing lowered exchange phase {}", *collected.missing_exchange)));
  }

  const CommandsByTile by_tile = commands_by_tile(collected.placed, tile_count);
  const ProgramSources sources{
      phases, by_phase, collected.placed, collected, by_tile,
      std::make_shared<const std::vector<std::uint32_t>>(ryn_exchange::kIdleRow.begin(), ryn_exchange::kIdleRow.end())};
  std::vector<LoweredTileProgram> programs(tile_count);
  tbb::parallel_for(std::size_t{0}, std::size_t{tile_count}, [&](std::size_t tile) {
    build_tile_program(programs[tile], static_cast<std::uint16_t>(tile), sources);
  });

  RYN_EVENT(ryn_support::log::Level::Info, kLogTarget, "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace ryn_compiler
