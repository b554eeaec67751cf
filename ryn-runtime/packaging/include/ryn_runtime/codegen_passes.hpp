#pragma once
// The three code generation passes of graph packaging over one tile: the preliminary
// pass (placeholder symbols, base 0) that sizes the control program before anything is
// placed, the re-emit against the preliminary linked image once host runtime and
// static data are placed, and the final emit against the final image at the program's
// real base. The program's length must come out the same in all three.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/exchange_plans.hpp"
#include "ryn_runtime/host_plans.hpp"
#include "ryn_runtime/static_codegen/tile_code.hpp"
#include "ryn_runtime/tile_memory.hpp"

namespace ryn_runtime {

// Every symbol of the preliminary pass points at the entry stub.
inline constexpr std::uint32_t kPreliminarySymbolAddress = kEntryStubAddress;

// What the passes read of every tile (indexed by program position) and of the graph.
struct TileCodegenInputs {
  std::span<const ryn_compiler::LoweredTileProgram> programs;
  std::span<const TileHostPlans> host_plans;
  std::span<const TileExchangePlans> exchange_plans;
  // Empty, or one entry per program.
  std::span<const static_codegen::ProfileCode> profile_code;
  const ryn_exchange::Topology* topology = nullptr;
  const HostPhaseCode* host = nullptr;
  std::uint32_t invocations = 1;
};

// The eight runtime routines and the kernel symbol of every Compute step, all at
// 0x4C010.
static_codegen::SymbolTable preliminary_symbols(const ryn_compiler::LoweredTileProgram& program);

// The tile's host phase calls from its host plans as they are now: weights, inputs and
// outputs, each handed over as one dense list.
std::expected<static_codegen::HostCode, Error> tile_host_code(const TileCodegenInputs& inputs, std::size_t position);

// The byte length of the tile's program emitted with preliminary symbols at base 0.
std::expected<std::uint32_t, Error> preliminary_program_size(const TileCodegenInputs& inputs, std::size_t position);

// The tile's program with `symbols`, word k at `generated_base` + 4k.
std::expected<std::vector<std::uint8_t>, Error> emit_program(const TileCodegenInputs& inputs, std::size_t position,
                                                             const static_codegen::SymbolTable& symbols,
                                                             std::uint32_t generated_base);

}  // namespace ryn_runtime
