#pragma once
// The default GEMM (2048 cubed over 1,472 tiles) as the packaging input: the planner's
// schedule with host bindings "left" and "right" (inputs) and "output" (output), one
// slice per block at its home tile and address, file offsets consecutive in placement
// order. Built once per process.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ryn_compiler/gemm.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/executable_graph.hpp"
#include "ryn_runtime/tile_range.hpp"
#include "../static_codegen/default_gemm.hpp"

namespace ryn_runtime::testing_gemm {

struct DefaultGemmGraph {
  ryn_compiler::BlockedGemmPlan plan;
  ExecutableGraph graph;
  // Per logical tile, the ranges of its allocations in allocation order.
  std::vector<std::vector<TileRange>> allocation_ranges;
};

inline ryn_package::Binding block_binding(std::string name, std::span<const ryn_compiler::BlockPlacement> blocks,
                                          const ryn_exchange::Topology& topology) {
  ryn_package::Binding binding{.name = std::move(name), .dtype = "f32", .shape = {2048, 2048}, .slices = {}};
  std::uint64_t offset = 0;
  for (const auto& block : blocks) {
    const std::uint64_t size = std::uint64_t{block.rows} * block.columns * 4;
    binding.slices.push_back({.tile = *topology.physical(block.tile),
                              .tile_address = block.address,
                              .file_offset = offset,
                              .size = size});
    offset += size;
  }
  return binding;
}

inline const DefaultGemmGraph& default_gemm_graph() {
  static const DefaultGemmGraph gemm = [] {
    const auto topology = ryn_exchange::Topology::q450();
    DefaultGemmGraph g;
    g.plan = static_codegen::testing_gemm::default_gemm_plan();
    g.graph.schedule = g.plan.schedule;
    g.graph.host_inputs = {block_binding("left", g.plan.left, topology), block_binding("right", g.plan.right, topology)};
    g.graph.host_outputs = {block_binding("output", g.plan.output, topology)};
    g.allocation_ranges.resize(g.plan.schedule.tile_count);
    for (const auto& allocation : g.plan.schedule.allocations) {
      g.allocation_ranges.at(allocation.tile).push_back(*allocation_range(allocation));
    }
    return g;
  }();
  return gemm;
}

// The default GEMM's schedule lowered to one program per logical tile.
inline const std::vector<ryn_compiler::LoweredTileProgram>& default_gemm_programs() {
  static const std::vector<ryn_compiler::LoweredTileProgram> programs = [] {
    auto lowered = default_gemm_graph().graph.schedule.lower_tile_programs(ryn_exchange::Topology::q450());
    if (!lowered) {
      fmt::print(stderr, "default GEMM does not lower: {}\n", lowered.error().display());
      std::abort();
    }
    return std::move(*lowered);
  }();
  return programs;
}

}  // namespace ryn_runtime::testing_gemm
