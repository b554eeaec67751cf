#pragma once
// The default GEMM (2048 cubed over 1,472 tiles) as the packaging input: the planner's
// schedule with host bindings "left" and "right" (inputs) and "output" (output), one
// slice per block at its home tile and address, file offsets consecutive in placement
// order. Built once per process.

#include <vector>

#include "ryn_compiler/gemm.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_runtime/blocked_data.hpp"
#include "ryn_runtime/executable_graph.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_runtime/tile_range.hpp"
#include "default_gemm.hpp"

namespace ryn_runtime::testing_gemm {

struct DefaultGemmGraph {
  ryn_compiler::BlockedGemmPlan plan;
  ExecutableGraph graph;
  // Per logical tile, the ranges of its allocations in allocation order.
  std::vector<std::vector<TileRange>> allocation_ranges;
};

inline const DefaultGemmGraph& default_gemm_graph() {
  static const DefaultGemmGraph gemm = [] {
    using blocked_data::block_binding;
    DefaultGemmGraph g;
    g.plan = static_codegen::testing_gemm::default_gemm_plan();
    g.graph.schedule = g.plan.schedule;
    g.graph.host_inputs = {block_binding("left", 2048, 2048, g.plan.left).value(),
                           block_binding("right", 2048, 2048, g.plan.right).value()};
    g.graph.host_outputs = {block_binding("output", 2048, 2048, g.plan.output).value()};
    g.allocation_ranges = allocation_ranges_by_tile(g.plan.schedule).value();
    return g;
  }();
  return gemm;
}

// The default GEMM's schedule lowered to one program per logical tile.
inline const std::vector<ryn_compiler::LoweredTileProgram>& default_gemm_programs() {
  return static_codegen::testing_gemm::default_gemm_tiles().programs;
}

}  // namespace ryn_runtime::testing_gemm
