#include <memory>
#include <vector>

#include <fmt/format.h>

#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_support/log.hpp"

namespace ryn_compiler {

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const ryn_exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  auto exchanges = lower_exchanges_with_index(topology, index);
  if (!exchanges) return std::unexpected(exchanges.error());
  std::vector<const LoweredExchangePhase*> by_phase(phases.size(), nullptr);
  for (const LoweredExchangePhase& lowered : *exchanges) {
    if (lowered.phase < by_phase.size()) by_phase[lowered.phase] = &lowered;
  }

  // One idle row for every idle exchange step of the lowering.
  const SharedWords idle_row =
      std::make_shared<const std::vector<std::uint32_t>>(ryn_exchange::kIdleRow.begin(), ryn_exchange::kIdleRow.end());

  // Each tile gets one step per exchange epoch and at least one per compute phase.
  std::size_t exchange_steps = 0;
  for (const LoweredExchangePhase& lowered : *exchanges) exchange_steps += lowered.epochs.size();
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(exchange_steps + (phases.size() - exchanges->size()));
  }

  std::vector<bool> active(tile_count);
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (phases[p].is_exchange()) {
      const LoweredExchangePhase* lowered = by_phase[p];
      if (lowered == nullptr) {
        return std::unexpected(CompileError::graph(fmt::format("missing lowered exchange phase {}", p)));
      }
      for (std::uint64_t e = 0; e < lowered->epochs.size(); ++e) {
        const auto& tile_rows = lowered->epochs[e].tile_rows;
        auto next = tile_rows.begin();
        for (LoweredTileProgram& program : programs) {
          // Both run in tile order, so one pass pairs each tile with its program.
          SharedWords row = idle_row;
          if (next != tile_rows.end() && next->first == program.tile) {
            row = next->second;
            ++next;
          }
          program.steps.emplace_back().value.emplace<LoweredTileStep::Exchange>(p, e, std::move(row));
        }
      }
      continue;
    }

    const Phase::Compute& compute = *phases[p].as_compute();
    std::fill(active.begin(), active.end(), false);
    for (const KernelCommand& command : compute.commands) {
      if (command.tile >= tile_count) {
        return std::unexpected(CompileError::graph(
            fmt::format("compute command tile {} exceeds tile count {}", command.tile, tile_count)));
      }
      active[command.tile] = true;
      auto output_address = index.home_address(command.output, command.tile);
      if (!output_address) return std::unexpected(output_address.error());
      std::vector<std::uint32_t> input_addresses;
      input_addresses.reserve(command.inputs.size());
      for (TensorId input : command.inputs) {
        auto address = index.compute_input_address(input, command.tile, p);
        if (!address) return std::unexpected(address.error());
        input_addresses.push_back(*address);
      }
      // Built in place: the command is the bulk of a program's bytes.
      LoweredComputeCommand& lowered =
          programs[command.tile].steps.emplace_back().value.emplace<LoweredTileStep::Compute>().command;
      lowered.op = compute.op;
      lowered.phase = p;
      lowered.output = command.output;
      lowered.inputs = command.inputs;
      lowered.output_address = *output_address;
      lowered.input_addresses = std::move(input_addresses);
      lowered.arguments = command.arguments;
      lowered.specialization = command.specialization;
      lowered.metadata = command.metadata;
    }
    for (LoweredTileProgram& program : programs) {
      if (!active[program.tile]) program.steps.emplace_back().value.emplace<LoweredTileStep::IdleCompute>(compute.op, p);
    }
  }

  RYN_EVENT(ryn_support::log::Level::Info, "ryn_compiler", "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace ryn_compiler
