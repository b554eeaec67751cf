#pragma once
// Read access to lowered tile steps, shared by the code generators.

#include <cstdint>
#include <variant>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_runtime/static_codegen/compact_runs.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"

namespace ryn_runtime::static_codegen::detail {

// The exchange row of an exchange step, else null.
inline const std::vector<std::uint32_t>* exchange_row(const ryn_compiler::LoweredTileStep& step) {
  static const std::vector<std::uint32_t> kNoWords;
  const auto* exchange = step.as_exchange();
  if (!exchange) return nullptr;
  return exchange->row ? exchange->row.get() : &kNoWords;
}

// The kernel call of a compute step, else null.
inline const ryn_compiler::LoweredComputeCommand* compute_command(const ryn_compiler::LoweredTileStep& step) {
  const auto* compute = step.as_compute();
  return compute ? &compute->command : nullptr;
}

// The schedule phase of any step.
inline std::uint64_t step_phase(const ryn_compiler::LoweredTileStep& step) {
  if (const auto* exchange = step.as_exchange()) return exchange->phase;
  if (const auto* compute = step.as_compute()) return compute->command.phase;
  return step.as_idle_compute()->phase;
}

// An exchange row that is not the idle row (an empty row counts as active).
inline bool is_active_row(const std::vector<std::uint32_t>& row) {
  return row.empty() || row.front() != kIdleRowFirstWord;
}

// Whether `run` lies inside `program` and starts with an exchange step followed by a
// call of two inputs and no arguments, the operands the run routine passes. That the
// later pairs repeat that call is the run planner's finding, not checked again.
bool run_fits_steps(const ryn_compiler::LoweredTileProgram& program, const ExchangeComputeRun& run);

}  // namespace ryn_runtime::static_codegen::detail
