#pragma once
// The default GEMM (2048 cubed over 1,472 tiles) as an executable graph with the host
// bindings "left", "right" (inputs) and "output" (output) over its block placements,
// lowered to per-tile programs. Built once per process.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ryn_compiler/gemm.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/executable_graph.hpp"

namespace ryn_runtime::testing_gemm {

struct DefaultGemmGraph {
  ExecutableGraph graph;
  std::vector<ryn_compiler::LoweredTileProgram> programs;
};

// One slice per placement, back to back in the host bytes, on the placement's physical tile.
inline ryn_package::Binding block_binding(std::string name, const std::vector<ryn_compiler::BlockPlacement>& blocks) {
  const auto topology = ryn_exchange::Topology::q450();
  ryn_package::Binding binding{.name = std::move(name), .dtype = "f32", .shape = {2048, 2048}, .slices = {}};
  std::uint64_t offset = 0;
  for (const auto& block : blocks) {
    const std::uint64_t size = std::uint64_t{block.rows} * block.columns * 4;
    binding.slices.push_back({.tile = topology.physical(block.tile).value(),
                              .tile_address = block.address,
                              .file_offset = offset,
                              .size = size});
    offset += size;
  }
  return binding;
}

inline const DefaultGemmGraph& default_gemm_graph() {
  static const DefaultGemmGraph gemm = [] {
    using namespace ryn_compiler;
    const BlockedGemmConfig config{2048, 2048, 2048, 64, 64, 45, 1472, 0xA0000, 0xE8000, GemmDataType::F32{}, true};
    auto plan = plan_blocked_gemm(config);
    if (!plan) {
      fmt::print(stderr, "default GEMM does not plan: {}\n", plan.error().display());
      std::abort();
    }
    auto programs = plan->schedule.lower_tile_programs(ryn_exchange::Topology::q450());
    if (!programs) {
      fmt::print(stderr, "default GEMM does not lower: {}\n", programs.error().display());
      std::abort();
    }
    DefaultGemmGraph g;
    g.graph.host_inputs = {block_binding("left", plan->left), block_binding("right", plan->right)};
    g.graph.host_outputs = {block_binding("output", plan->output)};
    g.graph.schedule = std::move(plan->schedule);
    g.programs = std::move(*programs);
    return g;
  }();
  return gemm;
}

}  // namespace ryn_runtime::testing_gemm
