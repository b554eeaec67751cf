// Block coordinates, element orders, blocked images and blocked matrices.

#include "ryn_runtime/blocked_data.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ryn_exchange/topology.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_runtime::blocked_data {
namespace {

using ryn_compiler::BlockPlacement;

// The error text of a result, or "ok".
template <class T>
std::string error_text(const std::expected<T, ryn_runtime::Error>& result) {
  // Lets a test compare a result with a wanted error text in one EXPECT_EQ; a result that wrongly
  // succeeds shows as "ok" in the failure instead of error() being called on a value.
  return result ? std::string("ok") : result.error().display();
}

// The bijection test derives each layout's fit rule from its enum value (up to 2, 3 to 5, above),
// so this list decides which layouts that test covers.
constexpr BlockLayout all_layouts[] = {BlockLayout::AmpA8,    BlockLayout::AmpA16,    BlockLayout::AmpA32,
                                       BlockLayout::AmpB8x16, BlockLayout::AmpB16x16, BlockLayout::AmpB32x16,
                                       BlockLayout::AmpC16,   BlockLayout::AmpC16F16};

std::string describe(ElementPosition p) { return fmt::format("({}, {})", p.row, p.column); }

// Hand-traced points. For AmpA8 with 3 rows and 16 columns a panel holds 3 x 8 = 24 elements, so
// linear 24 starts panel 1 at (0, 8) and 47, its last element, is row 2, column 8 + 7 = 15.
TEST(BlockCoordinates, WorkedOrders) {
  struct Case {
    BlockLayout layout;
    std::uint16_t rows, columns;
    std::vector<std::pair<std::uint16_t, ElementPosition>> points;  // linear -> (row, column)
  };
  const Case cases[] = {
      // Row-major panels of 8 columns.
      {BlockLayout::AmpA8, 3, 16,
       {{0, {0, 0}}, {7, {0, 7}}, {8, {1, 0}}, {15, {1, 7}}, {16, {2, 0}}, {23, {2, 7}}, {24, {0, 8}},
        {31, {0, 15}}, {47, {2, 15}}}},
      // One row: linear index = column.
      {BlockLayout::AmpA8, 1, 32, {{0, {0, 0}}, {9, {0, 9}}, {17, {0, 17}}, {31, {0, 31}}}},
      // Load channels of 8 rows in column interleave order; two inner groups, then the
      // next column group.
      {BlockLayout::AmpB8x16, 16, 32,
       {{0, {0, 0}}, {7, {7, 0}}, {8, {0, 1}}, {15, {7, 1}}, {16, {0, 8}}, {24, {0, 9}}, {32, {0, 2}},
        {120, {0, 15}}, {127, {7, 15}}, {128, {8, 0}}, {136, {8, 1}}, {255, {15, 15}}, {256, {0, 16}},
        {383, {7, 31}}, {511, {15, 31}}}},
      // A single inner group: panel k is column group k.
      {BlockLayout::AmpB8x16, 8, 48, {{127, {7, 15}}, {128, {0, 16}}, {256, {0, 32}}, {383, {7, 47}}}},
      // Rows of 16 interleaved columns, then the next panel of 16 columns.
      {BlockLayout::AmpC16, 2, 32,
       {{0, {0, 0}}, {1, {0, 1}}, {2, {0, 8}}, {3, {0, 9}}, {4, {0, 2}}, {5, {0, 3}}, {6, {0, 10}},
        {7, {0, 11}}, {8, {0, 4}}, {9, {0, 5}}, {10, {0, 12}}, {11, {0, 13}}, {12, {0, 6}}, {13, {0, 7}},
        {14, {0, 14}}, {15, {0, 15}}, {16, {1, 0}}, {18, {1, 8}}, {31, {1, 15}}, {32, {0, 16}},
        {34, {0, 24}}, {63, {1, 31}}}},
  };
  for (const Case& c : cases) {
    for (auto [linear, want] : c.points) {
      // For AmpB8x16 with 16 rows an inner group is 8 x 16 = 128 elements; inside it linear / 8
      // picks the interleaved column and linear % 8 the row, so 24 gives column_interleave(3) = 9,
      // 128 starts rows 8..15, and 256 the next 16 columns.
      auto got = block_coordinates(c.layout, c.rows, c.columns, linear);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, want) << "layout " << int(c.layout) << " linear " << linear << ": " << describe(*got);
    }
  }
  // Column pairs alternate between 0..7 and 8..15; AmpC16 rows follow this table, so linear 34 in
  // a 2 x 32 block is panel 1, position 2, column 16 + 8 = 24.
  const std::uint16_t interleave[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  for (std::uint16_t p = 0; p < 16; ++p) EXPECT_EQ(column_interleave(p), interleave[p]);
}

// Every layout is one-to-one over the blocks it suits, and starts at the block's corner.
TEST(BlockOrder, EveryLayoutIsABijectionOverSuitableShapes) {
  // 45 rows suit no row-grouped layout, (1, 64) is a single row, and (64, 16) and (96, 32) are
  // narrow, so each layout fits some shapes and not others.
  const std::pair<std::uint16_t, std::uint16_t> shapes[] = {{1, 64},  {3, 32},  {8, 16},  {12, 64}, {32, 64},
                                                            {45, 64}, {64, 64}, {96, 32}, {64, 16}, {16, 128}};
  for (BlockLayout layout : all_layouts) {
    int suited = 0;
    for (auto [rows, columns] : shapes) {
      const auto n = static_cast<unsigned>(layout);
      // For n up to 2, columns must be a multiple of 8 << n (8, 16, 32); for 3 to 5, rows a
      // multiple of 8 << (n - 3) and columns of 16; otherwise columns of 16. (96, 32) suits n = 5
      // since 96 = 3 x 32.
      const bool fits = n <= 2   ? columns % (8u << n) == 0
                        : n <= 5 ? rows % (8u << (n - 3)) == 0 && columns % 16 == 0
                                 : columns % 16 == 0;
      if (!fits) continue;
      ++suited;
      auto order = block_order(layout, rows, columns);
      ASSERT_TRUE(order) << order.error().display();
      // A count of rows x columns, every position in range and no duplicates in the set together
      // make the order a bijection onto the block.
      ASSERT_EQ(order->positions.size(), std::size_t{rows} * columns);
      std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
      for (ElementPosition p : order->positions) {
        EXPECT_LT(p.row, rows);
        EXPECT_LT(p.column, columns);
        seen.emplace(p.row, p.column);
      }
      EXPECT_EQ(seen.size(), order->positions.size()) << "layout " << n << " " << rows << "x" << columns;
      EXPECT_EQ(order->positions.front(), (ElementPosition{0, 0}));
      EXPECT_EQ(order->max_row, rows - 1);
      EXPECT_EQ(order->max_column, columns - 1);
      if (layout == BlockLayout::AmpC16F16) {
        EXPECT_EQ(order->positions, block_order(BlockLayout::AmpC16, rows, columns)->positions);
      }
    }
    // At least three suited shapes per layout, so no layout passes by fitting almost none of the
    // list.
    EXPECT_GE(suited, 3) << "layout " << int(layout);
  }
}

// Each case breaks the arithmetic one way: rows short of one inner group (4 < 8, 16 < 32), a
// zero-row panel, or 8192 x 8 = 256 x 256 = 65536 elements, a count that does not fit 16 bits.
TEST(BlockOrder, ArithmeticFaultsAreErrors) {
  struct Case {
    BlockLayout layout;
    std::uint16_t rows, columns;
    const char* error;
  };
  const Case cases[] = {
      {BlockLayout::AmpB8x16, 4, 16, "blocked layout division by zero"},  // fewer rows than e: no inner group
      {BlockLayout::AmpB32x16, 16, 16, "blocked layout division by zero"},
      {BlockLayout::AmpA8, 0, 8, "blocked layout division by zero"},     // empty panel
      {BlockLayout::AmpA8, 8192, 8, "blocked layout index overflow"},    // rows x 8 leaves 16 bits
      {BlockLayout::AmpC16, 256, 256, "blocked layout index overflow"},  // 65536 elements
  };
  for (const Case& c : cases) {
    auto coordinates = block_coordinates(c.layout, c.rows, c.columns, 0);
    auto order = block_order(c.layout, c.rows, c.columns);
    // For the 256 x 256 case only the whole order is required to fail; block_coordinates at index
    // 0 is not checked there.
    if (c.rows != 256) {
      ASSERT_FALSE(coordinates);
      EXPECT_EQ(coordinates.error().display(), c.error);
    }
    // An empty block has no element to place, so its order is empty rather than a fault.
    if (std::size_t{c.rows} * c.columns == 0) {
      EXPECT_TRUE(order && order->positions.empty());
      continue;
    }
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().display(), c.error);
  }
}

// Fills the fields these tests vary; the first member stays default and the two fields between
// address and row_start are zero.
BlockPlacement placement(std::uint16_t tile, std::uint32_t address, std::uint16_t row_start, std::uint16_t rows,
                         std::uint16_t column_start, std::uint16_t columns) {
  return BlockPlacement{{}, tile, address, 0, 0, row_start, rows, column_start, columns};
}

// Encodes the position in the value, e.g. (2, 15) gives 2015, distinct for columns below 1000.
float code(std::uint16_t row, std::uint16_t column) { return static_cast<float>(row * 1000 + column); }

// The blocked image of each operand of a small plan, read back through the slices of its
// binding, gives every matrix element exactly once at its own place.
TEST(BlockedMatrix, ImageReadsBackThroughItsBindingSlices) {
  using namespace ryn_compiler;
  const BlockedGemmConfig config{64, 64, 128, 64, 64, 64, 1472, 0xA0000, 0xE8000, GemmDataType::F32{}, true};
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->output.size(), 2u);
  struct Operand {
    const char* name;
    const std::vector<BlockPlacement>& placements;
    BlockLayout layout;
    std::uint16_t rows, columns;
  };
  const Operand operands[] = {{"left", plan->left, BlockLayout::AmpA8, 64, 64},
                              {"right", plan->right, BlockLayout::AmpB8x16, 64, 128},
                              {"output", plan->output, BlockLayout::AmpC16, 64, 128}};
  for (const Operand& operand : operands) {
    // Each placement's elements are written as 4-byte little-endian floats of code(row, column),
    // blocks back to back; the checks below confirm this through the binding.
    auto image = blocked_matrix(operand.placements, operand.layout, code);
    auto binding = block_binding(operand.name, operand.rows, operand.columns, operand.placements);
    ASSERT_TRUE(image && binding) << operand.name;
    EXPECT_EQ(binding->name, operand.name);
    EXPECT_EQ(binding->dtype, "f32");
    EXPECT_EQ(binding->shape, (std::vector<std::uint32_t>{operand.rows, operand.columns}));
    ASSERT_EQ(binding->slices.size(), operand.placements.size());
    EXPECT_EQ(image->size(), 4u * operand.rows * operand.columns);

    std::set<std::pair<int, int>> seen;
    std::uint64_t next_offset = 0;
    // Slice k describes placement k: it starts where slice k - 1 ended and names the physical tile
    // the q450 map gives for the logical one.
    for (std::size_t k = 0; k < binding->slices.size(); ++k) {
      const auto& slice = binding->slices[k];
      const BlockPlacement& p = operand.placements[k];
      EXPECT_EQ(slice.file_offset, next_offset);
      EXPECT_EQ(slice.size, 4u * p.rows * p.columns);
      EXPECT_EQ(slice.tile, ryn_exchange::q450_logical_to_physical(p.tile));
      EXPECT_EQ(slice.tile_address, p.address);
      next_offset = slice.file_offset + slice.size;
      // block_coordinates gives the element's place inside the block; adding the block's start
      // gives its matrix position, whose code the stored word must equal.
      for (std::uint16_t linear = 0; linear < p.rows * p.columns; ++linear) {
        auto at = block_coordinates(operand.layout, p.rows, p.columns, linear);
        ASSERT_TRUE(at);
        const int row = p.row_start + at->row, column = p.column_start + at->column;
        const std::uint32_t word = ryn_support::load_le32(image->data() + slice.file_offset + 4u * linear);
        ASSERT_EQ(std::bit_cast<float>(word), code(row, column)) << operand.name << " block " << k;
        seen.emplace(row, column);
      }
    }
    EXPECT_EQ(next_offset, image->size());
    // With every word matching its own code, a set as large as the matrix shows no element missing
    // or written by two blocks.
    EXPECT_EQ(seen.size(), std::size_t{operand.rows} * operand.columns) << operand.name;
  }
}

// Blocks of one shape share one order; byte offsets run on without gaps.
TEST(BlockedImage, BuildsOneOrderPerShape) {
  const BlockPlacement blocks[] = {placement(0, 0xA0000, 0, 45, 0, 64), placement(1, 0xA0000, 0, 45, 64, 64),
                                   placement(2, 0xA0000, 45, 19, 0, 64), placement(3, 0xA0000, 0, 45, 128, 64)};
  auto image = blocked_image(blocks, BlockLayout::AmpC16);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->blocks.size(), 4u);
  // order points to a block's element order, so these checks compare which order object each block
  // uses, not only its contents.
  EXPECT_EQ(image->blocks[0].order, image->blocks[1].order);
  EXPECT_NE(image->blocks[1].order, image->blocks[2].order);
  EXPECT_EQ(image->blocks[0].order, image->blocks[3].order);
  // Block 2 starts after 2 x 45 rows of 64 floats, 23040 bytes; block 3 after 109 rows at 27904;
  // the image ends at 154 rows, 39424 bytes.
  EXPECT_EQ(image->blocks[2].byte_offset, 2u * 45 * 64 * 4);
  EXPECT_EQ(image->blocks[3].byte_offset, (2u * 45 + 19) * 64 * 4);
  EXPECT_EQ(image->bytes, (3u * 45 + 19) * 64 * 4);
  EXPECT_EQ(image->blocks[3].column_start, 128);
}

TEST(BlockedMatrix, EmptyAndFaultyPlacements) {
  // With no placements the binding still reports the matrix shape, and the image is empty rather
  // than an error.
  auto none = block_binding("output", 64, 128, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->slices.empty());
  EXPECT_EQ(none->shape, (std::vector<std::uint32_t>{64, 128}));
  EXPECT_TRUE(blocked_matrix(std::span<const BlockPlacement>{}, BlockLayout::AmpA8, code)->empty());

  // The last row of a block would lie past row 65535.
  const BlockPlacement high[] = {placement(0, 0xA0000, 65500, 64, 0, 64)};
  // Rows 65500 to 65563 pass 65535, so the whole image fails.
  EXPECT_EQ(error_text(blocked_matrix(high, BlockLayout::AmpC16, code)), "blocked layout index overflow");
  // Columns 65520 to 65535 end exactly on the 16-bit limit and are accepted.
  const BlockPlacement wide[] = {placement(0, 0xA0000, 0, 8, 65535 - 15, 16)};
  EXPECT_TRUE(blocked_matrix(wide, BlockLayout::AmpC16, code));

  const BlockPlacement off_map[] = {placement(1472, 0xA0000, 0, 8, 0, 16)};
  EXPECT_EQ(error_text(block_binding("left", 8, 16, off_map)), "logical tile 1472 is out of range");
  const BlockPlacement big[] = {placement(0, 0xA0000, 0, 64, 0, 64), placement(1, 0xA0000, 64, 64, 0, 64)};
  // A slice size, then a running offset, beyond 64 bits.
  for (std::uint64_t element_bytes : {UINT64_MAX / 4096 + 1, UINT64_MAX / 4096}) {
    // Each block has 4096 elements: with the first value 4096 x element_bytes passes UINT64_MAX;
    // with the second a slice is UINT64_MAX - 4095 bytes, which fits, but the second slice's
    // offset plus size does not.
    auto overflow = block_binding_typed("left", 128, 64, big, "u8", element_bytes);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().display(), "block binding size overflow");
  }
  auto typed = block_binding_typed("left", 128, 64, big, "f16", 2);
  ASSERT_TRUE(typed);
  // At 2 bytes the first slice is 4096 x 2 = 8192 bytes, so the second starts there.
  EXPECT_EQ(typed->slices[1].file_offset, 8192u);
  EXPECT_EQ(typed->dtype, "f16");
}

}  // namespace
}  // namespace ryn_runtime::blocked_data
