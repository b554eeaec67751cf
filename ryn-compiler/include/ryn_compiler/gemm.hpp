#pragma once
// The blocked GEMM planner: output = left x right cut into blocks, every block given a
// fixed place in one tile's memory, and a schedule of waves of exchange and compute
// phases in which every tile computes one output block by a run of kernel calls.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "ryn_compiler/error.hpp"
#include "ryn_compiler/schedule.hpp"

namespace ryn_compiler {

// Element types of operands and output.
struct GemmDataType {
  // FP16 operands and output.
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  // FP16 left operand and output, FP8 weights that each tile expands to FP16 before use.
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  // FP8 operands with a two-byte output; the scales add up to the product scale.
  struct F8F143 {
    std::int8_t input_scale = 0;
    std::int8_t weight_scale = 0;
    bool operator==(const F8F143&) const = default;
  };
  // FP32 operands and output.
  struct F32 {
    bool operator==(const F32&) const = default;
  };

  std::variant<F16, F16F8Weights, F8F143, F32> value = F32{};

  constexpr GemmDataType() = default;
  constexpr GemmDataType(F16 v) : value(v) {}           // NOLINT
  constexpr GemmDataType(F16F8Weights v) : value(v) {}  // NOLINT
  constexpr GemmDataType(F8F143 v) : value(v) {}        // NOLINT
  constexpr GemmDataType(F32 v) : value(v) {}           // NOLINT

  // Sizes the left operand.
  std::uint32_t input_element_bytes() const;
  // Sizes the right operand as stored and exchanged.
  std::uint32_t weight_element_bytes() const;
  // Sizes the output, the accumulator and the FP16 copy of expanded weights.
  std::uint32_t output_element_bytes() const;
  // The granule the inner block dimension must be a multiple of.
  std::uint16_t inner_micro_dimension() const;
  bool expands_weights() const;
  std::int8_t weight_scale() const;
  // The sum of the two FP8 scales; none for the other types.
  std::optional<std::int16_t> product_scale() const;
  bool accepts_block_dimension(std::uint16_t block_dimension) const;
  // "gemm_f32_init_large_rows" and its fifteen siblings.
  std::string_view kernel_operation(bool initialize, bool small_rows) const;

  bool operator==(const GemmDataType&) const = default;
};

struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  // Target rows per row shard.
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  // The resident-data window [data_base, data_limit).
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type;
  bool retain_profile_metadata = false;

  bool operator==(const BlockedGemmConfig&) const = default;
};

// Where one block lives and what part of its matrix it covers.
struct BlockPlacement {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  bool operator==(const BlockPlacement&) const = default;
};

struct BlockedGemmPlan {
  Schedule schedule;
  // Row shard slowest, inner block fastest.
  std::vector<BlockPlacement> left;
  // Inner block slowest, column block fastest.
  std::vector<BlockPlacement> right;
  // Position = output index (row shard x column blocks + column block); the tile is the
  // block's home tile and the address where the finished block ends up.
  std::vector<BlockPlacement> output;
};

std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(const BlockedGemmConfig& config);

// The smallest multiple of `alignment` (nonzero) not below `value`.
constexpr std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Estimated cost of a row block, compared field by field.
struct GemmRowBlockCost {
  std::uint64_t cost = 0;
  std::uint64_t waves = 0;
  std::uint64_t idle_slots = 0;

  auto operator<=>(const GemmRowBlockCost&) const = default;
};

// The row block with the cheapest estimated cost for an FP32 GEMM; none when no row
// block keeps a left block within one exchange transfer and an output block within the
// accumulator with at least 12 rows in every shard.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type);
std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(std::uint16_t rows,
                                                                std::uint16_t inner_block_dimension,
                                                                std::uint16_t columns, std::uint16_t block_dimension,
                                                                std::uint16_t tile_count, GemmDataType data_type,
                                                                std::uint16_t maximum_rows);
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type, std::uint16_t inner_work_units, std::uint16_t maximum_rows);

// For every achievable shard count whose balanced shards all hold at least 12 rows, the
// smallest row block giving it, ascending.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type);

// None when block_dimension, target_rows or tile_count is 0.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t target_rows,
                                                               std::uint16_t inner_work_units, std::uint16_t columns,
                                                               std::uint16_t block_dimension,
                                                               std::uint16_t tile_count);

}  // namespace ryn_compiler
