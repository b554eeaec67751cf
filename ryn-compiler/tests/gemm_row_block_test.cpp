// Tests of the choice of rows per output block.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_compiler/gemm.hpp"

namespace ryn_compiler {
namespace {

// Checks that the row-block chooser returns the expected rows per block for each shape, or no
// value when nothing fits, and that the cost triple of each chosen block has the expected three
// numbers. The second test checks the candidate list the chooser draws from, and checks that any
// zero size gives no candidates and no cost triple. The expected triples fit this arithmetic: row
// blocks times column blocks are spread in rounds over the tiles, giving rows times rounds, then
// rounds, then empty tile slots in the last round. For example, 2048 rows in blocks of 45 gives 46
// row blocks; 46 × 32 column blocks is 1472 blocks, which is one round and no empty slots, so the
// triple is {45, 1, 0}.
TEST(GemmRowBlock, ChoosesTheCheapestCandidate) {
  struct Case {
    std::uint16_t rows, inner_block, columns, block, tiles;
    GemmDataType type;
    std::uint16_t inner_work_units, maximum_rows;
    std::optional<std::uint16_t> expected;
    GemmRowBlockCost cost;
  };
  // One F32 value is shared by most cases, so only the F16 row spells out its type.
  const GemmDataType f32 = GemmDataType::F32{};
  const std::vector<Case> cases = {
      {2048, 64, 2048, 64, 1472, f32, 0, 65535, 45, {45, 1, 0}},
      {1024, 64, 1024, 64, 1472, f32, 0, 65535, 13, {13, 1, 208}},
      {4096, 64, 4096, 64, 1472, f32, 0, 65535, 60, {180, 3, 0}},
      {2048, 64, 2048, 64, 1472, f32, 0, 40, 15, {45, 3, 32}},
      {2048, 64, 2048, 64, 1472, f32, 32, 65535, 45, {71, 1, 0}},
      {24, 64, 64, 64, 1472, f32, 0, 65535, 12, {12, 1, 1470}},
      {2048, 16, 2048, 32, 1472, GemmDataType::F16{}, 0, 65535, 90, {90, 1, 0}},
      {2048, 64, 100, 64, 1472, f32, 0, 65535, std::nullopt, {}},
      {11, 64, 64, 64, 1472, f32, 0, 65535, std::nullopt, {}},
      {2048, 64, 2048, 64, 0, f32, 0, 65535, std::nullopt, {}},
      {2048, 64, 2048, 64, 1472, f32, 0, 11, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // With a cap of 40 rows the choice is 15. 2048/15 rounds up to 137 row blocks, and 137 × 32 is
    // 4384 blocks, so three rounds over 1472 tiles leave 32 empty slots. The triple is {45, 3,
    // 32}.
    auto chosen = choose_gemm_row_block_with_inner_jobs(c.rows, c.inner_block, c.columns, c.block, c.tiles, c.type,
                                                        c.inner_work_units, c.maximum_rows);
    EXPECT_EQ(chosen, c.expected) << c.rows << " rows, " << c.columns << " columns";
    // The cost is checked only for cases that choose a block. The nullopt rows keep an empty
    // triple that is never compared.
    if (chosen) {
      EXPECT_EQ(gemm_row_block_cost_components(c.rows, *chosen, c.inner_work_units, c.columns, c.block, c.tiles),
                c.cost)
          << c.rows << " rows";
    }
  }
  // The wrappers fill in F32, no row maximum and no inner work.
  EXPECT_EQ(choose_gemm_row_block(2048, 64, 2048, 64, 1472), 45);
  EXPECT_EQ(choose_gemm_row_block_for(2048, 64, 2048, 64, 1472, f32), 45);
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(2048, 64, 2048, 64, 1472, f32, 40), 15);
}

// 2048/63 rounds up to 33 row blocks and 2048/64 gives 32, so each row count keeps its own number
// of row blocks. 51, 55, 58, 60 and 62 are absent from the list.
TEST(GemmRowBlock, CandidatesKeepTheSmallestRowBlockPerShardCount) {
  std::vector<std::uint16_t> expected;
  for (std::uint16_t r = 13; r <= 50; ++r) expected.push_back(r);
  for (std::uint16_t r : {52, 53, 54, 56, 57, 59, 61, 63, 64}) expected.push_back(r);
  EXPECT_EQ(gemm_row_block_candidates_for(2048, 64, 2048, 64, 1472, GemmDataType::F32{}), expected);
  EXPECT_EQ(gemm_row_block_candidates_for(24, 64, 64, 64, 1472, GemmDataType::F32{}),
            (std::vector<std::uint16_t>{12, 24}));
  EXPECT_EQ(gemm_row_block_cost_components(2048, 64, 0, 2048, 64, 1472), (GemmRowBlockCost{64, 1, 448}));
  // 13 rows gives 158 row blocks, 158 × 32 is 5056 blocks, and four rounds give 5888 slots,
  // leaving 832 empty. The first field is 13 × 4 = 52.
  EXPECT_EQ(gemm_row_block_cost_components(2048, 13, 0, 2048, 64, 1472), (GemmRowBlockCost{52, 4, 832}));
  EXPECT_EQ(gemm_row_block_cost_components(2048, 13, 0, 2048, 0, 1472), std::nullopt);
  // Outside the estimate's domain: no triple instead of a division by zero.
  EXPECT_EQ(gemm_row_block_cost_components(2048, 0, 0, 2048, 64, 1472), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(2048, 13, 0, 2048, 64, 0), std::nullopt);
  // Each pass zeroes one of the five sizes in turn, and each must leave the candidate list empty.
  for (std::uint16_t zero_field = 0; zero_field < 5; ++zero_field) {
    std::uint16_t v[5] = {2048, 64, 2048, 64, 1472};
    v[zero_field] = 0;
    EXPECT_TRUE(gemm_row_block_candidates_for(v[0], v[1], v[2], v[3], v[4], GemmDataType::F32{}).empty());
  }
}

}  // namespace
}  // namespace ryn_compiler
