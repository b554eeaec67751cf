// Stand-in GEMM kernels: a plain triple loop over the blocked element orders (left
// blocks in 8-column panels, right blocks in 8-row by 16-column panels of interleaved
// columns, output blocks in 16-column panels of interleaved columns).

#include <bit>
#include <cstring>

#include "gemm_kernels.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim {

namespace {

// The column at position p of a group of 16.
std::uint32_t interleaved(std::uint32_t p) {
  const std::uint32_t pair = p >> 1;
  return 2 * (4 * (pair & 1) + (pair >> 1)) + (p & 1);
}

// Positions of (row, column) in the three orders; `position` inverts `interleaved`.
std::uint32_t position(std::uint32_t column) {
  for (std::uint32_t p = 0; p < 16; ++p) {
    if (interleaved(p) == column) return p;
  }
  return 0;
}
std::uint32_t left_index(std::uint32_t rows, std::uint32_t row, std::uint32_t k) {
  return (k / 8) * rows * 8 + row * 8 + k % 8;
}
std::uint32_t right_index(std::uint32_t inner, std::uint32_t k, std::uint32_t column) {
  const std::uint32_t panel = (column / 16) * (inner / 8) + k / 8;
  return panel * 128 + position(column % 16) * 8 + k % 8;
}
std::uint32_t output_index(std::uint32_t rows, std::uint32_t row, std::uint32_t column) {
  return (column / 16) * rows * 16 + row * 16 + position(column % 16);
}

float load(std::span<const std::uint8_t> bytes, std::uint32_t index) {
  return std::bit_cast<float>(ryn_support::load_le32(bytes.data() + 4 * index));
}

}  // namespace

bool gemm_f32_block(GemmBlockShape shape, bool init, std::span<const std::uint8_t> left,
                    std::span<const std::uint8_t> right, std::span<std::uint8_t> output) {
  const auto [rows, inner, columns] = shape;
  if (rows == 0 || inner == 0 || inner % 8 != 0 || columns == 0 || columns % 16 != 0) return false;
  if (left.size() != 4ull * rows * inner || right.size() != 4ull * inner * columns ||
      output.size() != 4ull * rows * columns) {
    return false;
  }
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < columns; ++j) {
      const std::uint32_t at = output_index(rows, i, j);
      float sum = init ? 0.0f : load(output, at);
      for (std::uint32_t k = 0; k < inner; ++k) {
        const float product = load(left, left_index(rows, i, k)) * load(right, right_index(inner, k, j));
        sum = init && k == 0 ? product : sum + product;
      }
      ryn_support::store_le32(output.data() + 4 * at, std::bit_cast<std::uint32_t>(sum));
    }
  }
  return true;
}

}  // namespace ryn_sim
