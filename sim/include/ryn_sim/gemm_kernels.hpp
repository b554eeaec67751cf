#pragma once
// The FP32 GEMM kernels of the simulated tiles, and the element orders in which their
// blocks lie in tile memory.
//
// A tile's GEMM kernel multiplies a left block (rows x inner) by a right block (inner x
// columns) into an output block (rows x columns). None of the three is row-major: each
// lies in the order the tile's kernels load it. The orders here are the device's own
// definition; the simulator does not borrow the host's block layout code, so a host that
// lays a block out wrongly gets a wrong result from the simulated device.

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
//
// Supported shapes: rows >= 1, inner a positive multiple of 8, columns 64. Every output
// element of an init call is ((a0*b0) + a1*b1) + ..., starting from the first product,
// which gives the same bits, signed zeros included, as a sum started at -0.0; an
// accumulate call adds a0*b0, a1*b1, ... to the element in that order. All inputs are
// read before the output is written, so overlapping spans give one defined result.
bool gemm_f32_block(GemmBlockShape shape, bool init, std::span<const std::uint8_t> left,
                    std::span<const std::uint8_t> right, std::span<std::uint8_t> output);

// The multiply-adds of one kernel call on a supported shape (rows x inner x columns);
// 0 for a shape the kernels refuse.
std::uint64_t gemm_multiply_adds(GemmBlockShape shape);

// Where the element at linear index `linear` of a block (its position in storage order,
// at byte offset 4 x linear) sits in the block, as block-relative row and column.
namespace gemm_order {

struct Coordinates {
  std::uint32_t row;
  std::uint32_t column;
  bool operator==(const Coordinates&) const = default;
};

// Column interleave of a group of 16 columns: storage position p holds column
// interleave(p), i.e. 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15. Pairs of
// neighbouring columns alternate between the lower and the upper half of the group.
constexpr std::uint32_t column_interleave(std::uint32_t position) {
  const std::uint32_t pair = (position >> 1) & 7;
  return 2 * (4 * (pair & 1) + (pair >> 1)) + (position & 1);
}

// Left blocks (AmpA8): vertical panels of 8 columns spanning all rows, left to right;
// row-major inside a panel, 8 elements per row.
constexpr Coordinates left_a8(std::uint32_t rows, std::uint32_t linear) {
  const std::uint32_t panel_elements = rows * 8;
  const std::uint32_t panel = linear / panel_elements;
  const std::uint32_t offset = linear % panel_elements;
  return {offset / 8, panel * 8 + offset % 8};
}

// Right blocks (AmpB8x16; rows a multiple of 8, columns of 16): panels of 8 rows x 16
// columns, ordered by column group (16 columns) and inside it by inner group (8 rows);
// inside a panel, 16 load channels of 8 consecutive rows each, the channels holding the
// panel's columns in column interleave order.
constexpr Coordinates right_b8x16(std::uint32_t rows, std::uint32_t linear) {
  const std::uint32_t panel = linear / 128;
  const std::uint32_t offset = linear % 128;
  const std::uint32_t inner_groups = rows / 8;
  const std::uint32_t column_group = panel / inner_groups;
  const std::uint32_t inner_group = panel % inner_groups;
  const std::uint32_t channel = offset / 8;
  return {inner_group * 8 + offset % 8, column_group * 16 + column_interleave(channel)};
}

// Output blocks (AmpC16): vertical panels of 16 columns spanning all rows, left to right;
// row-major inside a panel, the 16 positions of a row in column interleave order.
constexpr Coordinates output_c16(std::uint32_t rows, std::uint32_t linear) {
  const std::uint32_t panel_elements = rows * 16;
  const std::uint32_t panel = linear / panel_elements;
  const std::uint32_t offset = linear % panel_elements;
  return {offset / 16, panel * 16 + column_interleave(offset % 16)};
}

}  // namespace gemm_order

// The kernel implementations behind gemm_f32_block: all give identical bits; the fastest
// one the processor runs is chosen once. Exposed so that tests and benchmarks reach each.
namespace gemm_detail {

enum class KernelPath : std::uint8_t { portable, avx2, avx512 };

bool path_available(KernelPath path);
KernelPath chosen_path();
const char* path_name(KernelPath path);
// gemm_f32_block on one implementation; false as well when the path is not available.
bool gemm_f32_block_on(KernelPath path, GemmBlockShape shape, bool init, std::span<const std::uint8_t> left,
                       std::span<const std::uint8_t> right, std::span<std::uint8_t> output);

}  // namespace gemm_detail

}  // namespace ryn_sim
