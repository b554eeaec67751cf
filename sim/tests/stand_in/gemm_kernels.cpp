// Stand-in GEMM kernels: the blocks unpacked from their blocked element orders (left
// blocks in 8-column panels, right blocks in 8-row by 16-column panels of interleaved
// columns, output blocks in 16-column panels of interleaved columns), a plain loop
// that adds each element's products in inner order, and the output packed back.

#include <bit>
#include <vector>

#include "gemm_kernels.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim {

namespace {

// The position of column `c` within its group of 16 (pairs alternate between the
// lower and the upper eight columns).
std::uint32_t position(std::uint32_t c) {
  const std::uint32_t logical_pair = c >> 1;
  const std::uint32_t pair = (logical_pair & 3) << 1 | logical_pair >> 2;
  return pair << 1 | (c & 1);
}
std::uint32_t left_index(std::uint32_t rows, std::uint32_t row, std::uint32_t k) {
  return (k / 8) * rows * 8 + row * 8 + k % 8;
}
std::uint32_t right_index(std::uint32_t inner, std::uint32_t k, std::uint32_t column) {
  return ((column / 16) * (inner / 8) + k / 8) * 128 + position(column % 16) * 8 + k % 8;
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
  thread_local std::vector<float> a, b, c;
  a.resize(std::size_t{rows} * inner);
  b.resize(std::size_t{inner} * columns);
  c.resize(std::size_t{rows} * columns);
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t k = 0; k < inner; ++k) a[i * inner + k] = load(left, left_index(rows, i, k));
  }
  for (std::uint32_t k = 0; k < inner; ++k) {
    for (std::uint32_t j = 0; j < columns; ++j) b[k * columns + j] = load(right, right_index(inner, k, j));
  }
  for (std::uint32_t i = 0; i < rows; ++i) {
    float* out = &c[std::size_t{i} * columns];
    for (std::uint32_t j = 0; j < columns; ++j) out[j] = init ? 0.0f : load(output, output_index(rows, i, j));
    for (std::uint32_t k = 0; k < inner; ++k) {
      const float aik = a[std::size_t{i} * inner + k];
      const float* bk = &b[std::size_t{k} * columns];
      if (init && k == 0) {
        for (std::uint32_t j = 0; j < columns; ++j) out[j] = aik * bk[j];
      } else {
        for (std::uint32_t j = 0; j < columns; ++j) out[j] = out[j] + aik * bk[j];
      }
    }
  }
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t j = 0; j < columns; ++j) {
      ryn_support::store_le32(output.data() + 4 * output_index(rows, i, j),
                              std::bit_cast<std::uint32_t>(c[std::size_t{i} * columns + j]));
    }
  }
  return true;
}

}  // namespace ryn_sim
