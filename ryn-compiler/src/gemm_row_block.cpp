// The choice of rows per output block: the candidates for a shape and the cheapest of
// them.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "gemm_internal.hpp"

namespace ryn_compiler {
namespace {

using gemm_detail::kMinimumShardRows;
using gemm_detail::kTransferBytes;
// The accumulator window 0x80000..0x88000.
constexpr std::uint32_t kAccumulatorBytes = gemm_detail::kInterleavedLimit - gemm_detail::kAccumulatorAddress;

// Rounds the quotient up by adding b - 1 first, so ceil_div(10, 4) = 13 / 4 = 3. The divisor must
// be nonzero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Scans row counts r upward from kMinimumShardRows. For each r it keeps only the first r that
// gives a new shard count ceil(rows / r), so the list ascends and each entry marks the smallest
// row block for one shard count. The result is empty when any dimension is zero, when columns is
// not a multiple of block_dimension, or when upper is below kMinimumShardRows.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0) {
    return candidates;
  }
  // upper is the largest r for which two things hold: an r by inner_block_dimension input block
  // fits in one transfer, and an r by block_dimension output block fits in the accumulator window.
  std::uint32_t upper = std::min(kTransferBytes / (std::uint32_t{inner_block_dimension} * data_type.input_element_bytes()),
                                 kAccumulatorBytes / (std::uint32_t{block_dimension} * data_type.output_element_bytes()));
  std::uint64_t last_shards = 0;
  // Example with rows 10, if the bounds allow r from 3 to 10. r = 3 gives 4 shards and is kept. r
  // = 4 gives 3 shards and r = 5 gives 2; both are kept. r = 6 to 9 repeat 2 shards and are
  // skipped. r = 10 gives 1 shard and is kept.
  for (std::uint32_t r = kMinimumShardRows; r <= upper; ++r) {
    std::uint64_t shards = ceil_div(rows, r);
    // rows / shards is the smaller block of an even split. A shard count is rejected if that
    // smaller block would fall under the minimum, even when r itself meets it.
    if (rows / shards < kMinimumShardRows) continue;
    // Shard counts only fall as r grows, so a repeat is always of the last kept count.
    if (shards == last_shards) continue;
    last_shards = shards;
    // A kept r never exceeds rows. The first r giving one shard is rows itself. If r starts above
    // rows, then rows is below the minimum and the check above skips it. So the cast keeps the
    // value.
    candidates.push_back(static_cast<std::uint16_t>(r));
  }
  return candidates;
}

// Builds the estimate from the balanced split. Example: rows 100 and target 30 give 4 shards with
// the tallest holding 25 rows. Columns 64 with block 32 give 2 column blocks, so 8 blocks. With 3
// tiles that is 3 waves and 1 idle slot. With zero inner work units the cost is 25 * 3 = 75.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t target_rows,
                                                               std::uint16_t inner_work_units, std::uint16_t columns,
                                                               std::uint16_t block_dimension,
                                                               std::uint16_t tile_count) {
  // A zero row block or tile count is outside the estimate's domain; refuse it rather
  // than divide by it.
  if (block_dimension == 0 || target_rows == 0 || tile_count == 0) return std::nullopt;
  std::uint64_t shards = ceil_div(rows, target_rows);
  std::uint64_t tallest = ceil_div(rows, shards);
  std::uint64_t column_blocks = columns / block_dimension;
  std::uint64_t blocks = shards * column_blocks;
  std::uint64_t waves = ceil_div(blocks, tile_count);
  std::uint64_t idle_slots = waves * tile_count - blocks;
  // The first term is four fifths of the inner work over all blocks per tile, rounded up. The
  // second charges the tallest block once per wave.
  std::uint64_t cost = ceil_div(4 * std::uint64_t{inner_work_units} * blocks, 5 * std::uint64_t{tile_count}) +
                       tallest * waves;
  return GemmRowBlockCost{cost, waves, idle_slots};
}

// Candidates are visited in ascending order, and those above maximum_rows are dropped. The result
// is empty when no candidate survives. Otherwise it is the first one whose cost is strictly lowest
// under GemmRowBlockCost's comparison.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type, std::uint16_t inner_work_units, std::uint16_t maximum_rows) {
  std::optional<std::uint16_t> best;
  GemmRowBlockCost best_cost;
  for (std::uint16_t candidate :
       gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type)) {
    if (candidate > maximum_rows) continue;
    auto cost =
        gemm_row_block_cost_components(rows, candidate, inner_work_units, columns, block_dimension, tile_count);
    if (!cost) {
      // Candidates exist only for a nonzero block dimension.
      fmt::print(stderr, "GEMM row-block candidates have valid dimensions\n");
      std::abort();
    }
    // Strictly smaller only: among equal costs the smaller row block, met first, stays.
    if (!best || *cost < best_cost) {
      best = candidate;
      best_cost = *cost;
    }
  }
  return best;
}

std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(std::uint16_t rows,
                                                                std::uint16_t inner_block_dimension,
                                                                std::uint16_t columns, std::uint16_t block_dimension,
                                                                std::uint16_t tile_count, GemmDataType data_type,
                                                                std::uint16_t maximum_rows) {
  // Zero inner work units leave only the tallest-block-times-waves term in each cost.
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, 0, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type) {
  // 65535 is the largest std::uint16_t, so no candidate is excluded.
  return choose_gemm_row_block_for_max_rows(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                            data_type, 65535);
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::F32{});
}

}  // namespace ryn_compiler
