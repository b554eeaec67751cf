#pragma once
// The static program emitter: one tile's lowered program becomes the tile's static
// control program, the words its static runtime enters after start-up.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/static_codegen/compact_runs.hpp"
#include "ryn_runtime/static_codegen/template_plan.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"

namespace ryn_runtime::static_codegen {

// The tile's static control program as little-endian bytes, word k meant for tile
// address `generated_base` + 4k.
//
// `plan_addresses` holds the plan address of every exchange step in step order (those
// inside compact runs and template instances included); `compute_runs` and `templates`
// are in step order; `profile` is null without cycle sampling. The program runs the
// host weights once, then `invocations` times the host inputs, the steps and the host
// outputs, and ends by jumping to `ryn_stack_static_complete`.
//
// The length of the result depends only on the steps, runs, templates, profile code,
// invocation count and host phase grouping, never on an address or symbol value.
std::expected<std::vector<std::uint8_t>, Error> emit(const ryn_compiler::LoweredTileProgram& program,
                                                     const SymbolTable& symbols,
                                                     std::span<const std::uint32_t> plan_addresses,
                                                     std::span<const ExchangeComputeRun> compute_runs,
                                                     std::span<const StaticTemplatePlan> templates,
                                                     const HostCode& host, const ProfileCode* profile,
                                                     std::uint32_t generated_base, std::uint32_t invocations);

}  // namespace ryn_runtime::static_codegen
