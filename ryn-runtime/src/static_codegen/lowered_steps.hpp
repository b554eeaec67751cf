#pragma once
// Read access to lowered tile steps, shared by the code generators.

#include <cstdint>
#include <variant>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"

namespace ryn_runtime::static_codegen::detail {

// The exchange row of an exchange step, else null.
inline const std::vector<std::uint32_t>* exchange_row(const ryn_compiler::LoweredTileStep& step) {
  // TODO adapt to the compiler's step type
  return nullptr;
}

// The kernel call of a compute step, else null.
inline const ryn_compiler::LoweredComputeCommand* compute_command(const ryn_compiler::LoweredTileStep& step) {
  return nullptr;
}

// An exchange row that is not the idle row (an empty row counts as active).
inline bool is_active_row(const std::vector<std::uint32_t>& row) {
  return row.empty() || row.front() != kIdleRowFirstWord;
}

}  // namespace ryn_runtime::static_codegen::detail
