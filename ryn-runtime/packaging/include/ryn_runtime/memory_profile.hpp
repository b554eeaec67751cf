#pragma once
// The allocator memory profile of an executable graph: every tile-memory allocation of
// the schedule, tile by tile, with a readable name and the phases it is live in.

#include <expected>
#include <string>

#include "ryn_compiler/schedule.hpp"
#include "ryn_package/memory_profile.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"

namespace ryn_runtime {

// One TileMemory per logical tile of the schedule (physical tiles from the Q450 map),
// one region per allocation of the tile, ordered by address, live_from, live_until.
// A region is named by the host bindings whose slices overlap it (slices on tiles
// outside the Q450 map are ignored), else by the command that first writes its tensor
// on the tile, else by the command its staged tensor feeds, else by its kind. The only
// failure is the tile map's, for a schedule of more tiles than the map has.
std::expected<ryn_package::memory_profile::MemoryProfile, Error> allocator_memory_profile(const ExecutableGraph& graph);

// The data a command writes: "GEMM accumulator block ({row}, {column})" for a "gemm_"
// kernel carrying "output_block_row" and "output_block_column", else "output of {}"
// with its "label" (its kernel name without one).
std::string allocation_command_name(const ryn_compiler::KernelCommand& command);

}  // namespace ryn_runtime
