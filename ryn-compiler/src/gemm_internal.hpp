#pragma once
// What the two stages of the GEMM planner share: the checked, derived layout of one
// request and the placements made by the first stage.

#include <cstdint>
#include <expected>

#include "ryn_compiler/gemm.hpp"

namespace ryn_compiler::gemm_detail {

// The most bytes one exchange transfer carries (4148 four-byte words).
inline constexpr std::uint32_t kTransferBytes = 16592;
inline constexpr std::uint32_t kExchangeWindowAddress = 0x50000;
inline constexpr std::uint32_t kExchangeWindowBytes = 0x8000;
inline constexpr std::uint32_t kAccumulatorAddress = 0x80000;
// End of the tile's interleaved memory element holding accumulator and expanded weights.
inline constexpr std::uint32_t kInterleavedLimit = 0x88000;
inline constexpr std::uint32_t kMinimumShardRows = 12;

struct GemmLayout {
  BlockedGemmConfig config;
  std::uint32_t input_bytes = 0;
  std::uint32_t weight_bytes = 0;
  std::uint32_t output_bytes = 0;

  std::uint32_t column_grid = 0;
  std::uint32_t inner_grid = 0;
  std::uint32_t row_grid = 0;
  std::uint32_t base_rows = 0;
  std::uint32_t larger_row_shards = 0;
  std::uint32_t maximum_rows = 0;

  std::uint32_t right_block_bytes = 0;
  std::uint32_t expanded_right_block_bytes = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t exchange_slot_bytes = 0;
  std::uint16_t inner_batch_size = 0;
  std::uint32_t tile_data_end = 0;
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t right_exchange_address = 0;

  std::uint64_t output_block_count = 0;
  std::uint64_t left_count = 0;
  std::uint64_t right_count = 0;
  std::uint64_t output_tensor_base = 0;
  std::uint64_t scratch_tensor_base = 0;
  std::uint64_t expanded_right_tensor_base = 0;
  std::uint64_t evacuation_tensor_base = 0;

  // Balanced shards: the first larger_row_shards shards hold one row more.
  std::uint32_t shard_rows(std::uint32_t shard) const { return base_rows + (shard < larger_row_shards ? 1 : 0); }
  std::uint32_t shard_start(std::uint32_t shard) const {
    return base_rows * shard + (shard < larger_row_shards ? shard : larger_row_shards);
  }
};

// Checks of the request, sizes and fixed memory layout, in the planner's order.
std::expected<GemmLayout, CompileError> derive_layout(const BlockedGemmConfig& config);

// When the blocks' bytes exceed the tiles' data windows, so that placement must fail,
// the error placement would give, found by replaying its choices on cursors alone.
std::expected<void, CompileError> check_resident_data(const GemmLayout& layout);
// The outcome of `place_blocks` (its errors, or success), from the tiles' cursors alone.
std::expected<void, CompileError> replay_resident_placement(const GemmLayout& layout);

// Resident places of every left, right and output block, with their Home allocations.
std::expected<void, CompileError> place_blocks(const GemmLayout& layout, BlockedGemmPlan& plan);

// Waves of exchange and compute phases, kernel commands and the remaining allocations.
std::expected<void, CompileError> plan_waves(const GemmLayout& layout, BlockedGemmPlan& plan);

}  // namespace ryn_compiler::gemm_detail
