// Lowering of a schedule to one program per tile: a step per phase, sharing the lowered
// exchange programs.

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "log_target.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/try.hpp"

namespace ryn_compiler {

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const ryn_exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  RYN_TRY_LET(exchanges, lower_exchanges_with_index(topology, index));
  std::vector<const LoweredExchangePhase*> by_phase(phases.size(), nullptr);
  for (const LoweredExchangePhase& lowered : exchanges) {
    if (lowered.phase < by_phase.size()) by_phase[lowered.phase] = &lowered;
  }

  // One idle row for every idle exchange step of the lowering.
  const SharedWords idle_row =
      std::make_shared<const std::vector<std::uint32_t>>(ryn_exchange::kIdleRow.begin(), ryn_exchange::kIdleRow.end());

  // Every command in phase order, each with its addresses, taken up to the first phase
  // that cannot be lowered. The addresses are looked up on the pool; the error of the
  // earliest command wins, as if looked up in order.
  struct PlacedCommand {
    std::uint64_t phase = 0;
    const KernelCommand* command = nullptr;
    std::uint32_t output_address = 0;
    std::vector<std::uint32_t> input_addresses;
  };
  std::vector<PlacedCommand> placed;
  std::size_t exchange_steps = 0;
  std::size_t compute_phases = 0;
  std::optional<std::uint64_t> missing_exchange;
  for (std::uint64_t p = 0; p < phases.size() && !missing_exchange; ++p) {
    if (phases[p].is_exchange()) {
      if (by_phase[p] == nullptr) {
        missing_exchange = p;
      } else {
        exchange_steps += by_phase[p]->epochs.size();
      }
      continue;
    }
    ++compute_phases;
    for (const KernelCommand& command : phases[p].as_compute()->commands) placed.push_back({p, &command, 0, {}});
  }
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
  if (missing_exchange) {
    return std::unexpected(CompileError::graph(fmt::format("missing lowered exchange phase {}", *missing_exchange)));
  }

  // Each tile's commands, in phase order.
  std::vector<std::size_t> first_command(std::size_t{tile_count} + 1, 0);
  for (const PlacedCommand& entry : placed) ++first_command[entry.command->tile + 1];
  for (std::size_t t = 0; t < tile_count; ++t) first_command[t + 1] += first_command[t];
  std::vector<std::size_t> by_tile(placed.size());
  {
    std::vector<std::size_t> next(first_command.begin(), first_command.end() - 1);
    for (std::size_t i = 0; i < placed.size(); ++i) by_tile[next[placed[i].command->tile]++] = i;
  }

  // Each tile gets one step per exchange epoch and, per compute phase, its commands or
  // one idle step.
  std::vector<LoweredTileProgram> programs(tile_count);
  tbb::parallel_for(std::size_t{0}, std::size_t{tile_count}, [&](std::size_t tile) {
    LoweredTileProgram& program = programs[tile];
    program.tile = static_cast<std::uint16_t>(tile);
    const std::size_t commands_end = first_command[tile + 1];
    std::size_t next = first_command[tile];
    program.steps.reserve(exchange_steps + compute_phases + (commands_end - next));
    for (std::uint64_t p = 0; p < phases.size(); ++p) {
      if (phases[p].is_exchange()) {
        const LoweredExchangePhase& lowered = *by_phase[p];
        for (std::uint64_t e = 0; e < lowered.epochs.size(); ++e) {
          const auto& tile_rows = lowered.epochs[e].tile_rows;
          auto row = tile_rows.find(program.tile);
          program.steps.emplace_back().value.emplace<LoweredTileStep::Exchange>(
              p, e, row == tile_rows.end() ? idle_row : row->second);
        }
        continue;
      }
      const Phase::Compute& compute = *phases[p].as_compute();
      if (next == commands_end || placed[by_tile[next]].phase != p) {
        program.steps.emplace_back().value.emplace<LoweredTileStep::IdleCompute>(compute.op, p);
        continue;
      }
      for (; next != commands_end && placed[by_tile[next]].phase == p; ++next) {
        PlacedCommand& entry = placed[by_tile[next]];
        const KernelCommand& command = *entry.command;
        // Built in place: the command is the bulk of a program's bytes.
        LoweredComputeCommand& lowered =
            program.steps.emplace_back().value.emplace<LoweredTileStep::Compute>().command;
        lowered.op = compute.op;
        lowered.phase = p;
        lowered.output = command.output;
        lowered.inputs = command.inputs;
        lowered.output_address = entry.output_address;
        lowered.input_addresses = std::move(entry.input_addresses);
        lowered.arguments = command.arguments;
        lowered.specialization = command.specialization;
        lowered.metadata = command.metadata;
      }
    }
  });

  RYN_EVENT(ryn_support::log::Level::Info, kLogTarget, "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace ryn_compiler
