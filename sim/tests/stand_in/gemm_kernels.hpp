#pragma once
// Stand-in for the simulator's GEMM kernels (sim/src/gemm_kernels.hpp), with the same
// interface, used only until the kernels themselves are in the tree.

#include <cstdint>
#include <span>

namespace ryn_sim {

struct GemmBlockShape {
  std::uint32_t rows;
  std::uint32_t inner;
  std::uint32_t columns;
};

// left: rows x inner FP32 block, right: inner x columns, output: rows x columns, each
// exactly as it lies in tile memory (little-endian FP32 in the kernels' blocked element
// orders). init: output = left*right; else output += left*right. Products are added in
// k order without fused multiply-add. Returns false (and writes nothing) for a shape
// the kernels do not support or spans of the wrong size.
bool gemm_f32_block(GemmBlockShape shape, bool init, std::span<const std::uint8_t> left,
                    std::span<const std::uint8_t> right, std::span<std::uint8_t> output);

}  // namespace ryn_sim
