// The three code generation passes of packaging over one tile, the retained symbols and
// the support image patches.

#include "ryn_runtime/codegen_passes.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_runtime/static_codegen/emitter.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/checked.hpp"

namespace ryn_runtime {

// Every runtime routine and every distinct kernel that the tile's compute steps call gets the same
// preliminary address. This lets a first emission measure code size before real addresses exist.
static_codegen::SymbolTable preliminary_symbols(const ryn_compiler::LoweredTileProgram& program) {
  static_codegen::SymbolTable symbols;
  for (std::string_view routine : static_codegen::kRuntimeSymbols) {
    symbols.emplace(std::string(routine), kPreliminarySymbolAddress);
  }
  // A tile calls few distinct kernels, each many times.
  std::vector<std::string_view> operations;
  // A linear search over a short list keeps one kernel symbol per distinct operation.
  for (const auto& step : program.steps) {
    if (const auto* compute = step.as_compute()) {
      const std::string_view operation = compute->command.specialization.operation;
      if (std::ranges::find(operations, operation) != operations.end()) continue;
      operations.push_back(operation);
      symbols.emplace(static_codegen::kernel_symbol(operation), kPreliminarySymbolAddress);
    }
  }
  return symbols;
}

// Splits the tile's host plans into three phase ranges. Weights start at 0, inputs after the
// weights, and outputs after both; with 2 weights and 3 inputs, outputs start at phase 5.
std::expected<static_codegen::HostCode, Error> tile_host_code(const TileCodegenInputs& inputs, std::size_t position) {
  const HostPhaseCode& host = *inputs.host;
  const TileHostPlans& plans = inputs.host_plans[position];
  // The tile must have a physical tile even though its plans already name its phases.
  RYN_TRY(inputs.topology->physical(inputs.programs[position].tile));
  return static_codegen::HostCode{
      .weights = host_phase_calls(plans, 0, host.weights()),
      .inputs = host_phase_calls(plans, host.weight_count, host.inputs()),
      .outputs = host_phase_calls(plans, host.weight_count + host.input_count, host.outputs()),
  };
}

std::expected<std::vector<std::uint8_t>, Error> emit_program(const TileCodegenInputs& inputs, std::size_t position,
                                                             const static_codegen::SymbolTable& symbols,
                                                             std::uint32_t generated_base) {
  RYN_TRY_LET(host, tile_host_code(inputs, position));
  const TileExchangePlans& plans = inputs.exchange_plans[position];
  // Profile code is optional per position; a position past the end of the list is emitted without
  // profiling.
  const static_codegen::ProfileCode* profile =
      position < inputs.profile_code.size() ? &inputs.profile_code[position] : nullptr;
  return static_codegen::emit(inputs.programs[position], symbols, plans.addresses, plans.compute_runs, plans.templates,
                              host, profile, generated_base, inputs.invocations);
}

std::expected<std::uint32_t, Error> preliminary_program_size(const TileCodegenInputs& inputs, std::size_t position) {
  // Emits with preliminary symbols at base 0 and keeps only the byte count, which must fit 32
  // bits.
  RYN_TRY_LET(bytes, emit_program(inputs, position, preliminary_symbols(inputs.programs[position]), 0));
  RYN_TRY_LET(size, ryn_support::narrow<std::uint32_t>(bytes.size()));
  return size;
}

}  // namespace ryn_runtime
