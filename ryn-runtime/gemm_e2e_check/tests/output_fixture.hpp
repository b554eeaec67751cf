#pragma once
// A small GEMM output for the check's tests: dimension 128 in row shards of 45, 45 and
// 38 rows by two 64-column blocks, as the planner lays out uneven shards, with its
// correct D2H bytes.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "check.hpp"
#include "ryn_runtime/blocked_data.hpp"

namespace ryn_gemm_e2e::testing {

inline constexpr std::uint16_t dimension = 128;

// The error text of a result, or "ok".
template <class T>
std::string error_text(const std::expected<T, ryn_runtime::Error>& result) {
  return result ? std::string("ok") : result.error().display();
}

inline std::vector<ryn_compiler::BlockPlacement> output_placements() {
  const std::uint16_t shard_rows[] = {45, 45, 38};
  std::vector<ryn_compiler::BlockPlacement> out;
  std::uint16_t row_start = 0;
  for (std::uint16_t shard = 0; shard < 3; ++shard) {
    for (std::uint16_t column = 0; column < 2; ++column) {
      const auto tile = static_cast<std::uint16_t>(7 * out.size() + 3);
      out.push_back({.tensor = {},
                     .tile = tile,
                     .address = 0x80000,
                     .block_row = shard,
                     .block_column = column,
                     .row_start = row_start,
                     .rows = shard_rows[shard],
                     .column_start = static_cast<std::uint16_t>(64 * column),
                     .columns = 64});
    }
    row_start = static_cast<std::uint16_t>(row_start + shard_rows[shard]);
  }
  return out;
}

inline std::vector<std::uint8_t> correct_output(const std::vector<ryn_compiler::BlockPlacement>& placements) {
  auto bytes = ryn_runtime::blocked_data::blocked_matrix(
      placements, ryn_runtime::blocked_data::BlockLayout::AmpC16,
      [](std::uint16_t row, std::uint16_t column) { return expected_value(dimension, row, column); });
  return bytes.value();
}

}  // namespace ryn_gemm_e2e::testing
