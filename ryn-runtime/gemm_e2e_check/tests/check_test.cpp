// The operand formulas, the reference value, the mismatch search and the diagnostic
// block setting; the SRAM diagnosis is in sram_test.cpp.

#include "check.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include "output_fixture.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_gemm_e2e {
namespace {

using testing::correct_output;
using testing::dimension;
using testing::error_text;
using testing::output_placements;


std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(Operands, WorkedValues) {
  EXPECT_EQ(left_value(0, 0), -3.0f);
  EXPECT_EQ(left_value(6, 0), 3.0f);
  EXPECT_EQ(left_value(0, 1), 0.0f);
  EXPECT_EQ(left_value(1, 2), -3.0f);
  EXPECT_EQ(right_value(0, 0), -2.0f);
  EXPECT_EQ(right_value(0, 4), 2.0f);
  EXPECT_EQ(right_value(1, 0), 0.0f);
  // Exact for every 16-bit index, with no overflow to report.
  EXPECT_EQ(left_value(65535, 65535), static_cast<float>((65535 + 3 * 65535) % 7 - 3));
  EXPECT_EQ(right_value(65535, 65535), static_cast<float>((2 * 65535 + 65535) % 5 - 2));

  EXPECT_EQ(bits(expected_value(64, 0, 0)), bits(-1.0f));
  EXPECT_EQ(bits(expected_value(64, 7, 5)), bits(-1.0f));
  EXPECT_EQ(bits(expected_value(2048, 0, 0)), bits(8.0f));
  // A sum that ends at zero is positive zero, although it starts at negative zero.
  EXPECT_EQ(bits(expected_value(64, 0, 3)), 0u);
  EXPECT_EQ(bits(expected_value(0, 5, 5)), 0x80000000u);
}

TEST(FindMismatch, CorrectOutputAndWrongElementsAtTheirMatrixPosition) {
  const auto placements = output_placements();
  auto output = correct_output(placements);
  EXPECT_EQ(find_mismatch(dimension, output, placements).value(), std::nullopt);

  // The last element of the last block is matrix element (127, 127), not a position
  // inside its block.
  auto last = output;
  ryn_support::store_le32(&last[last.size() - 4], bits(1234.0f));
  EXPECT_EQ(find_mismatch(dimension, last, placements).value(),
            (GemmMismatch{127, 127, bits(1234.0f), bits(expected_value(dimension, 127, 127))}));

  // Negative zero where the reference is positive zero differs in its bits: element
  // (0, 3) of a 64-square GEMM sums to +0 and lies at linear index 5 of its block.
  const ryn_compiler::BlockPlacement square[] = {{{}, 0, 0x80000, 0, 0, 0, 64, 0, 64}};
  auto zero = ryn_runtime::blocked_data::blocked_matrix(
                  square, ryn_runtime::blocked_data::BlockLayout::AmpC16,
                  [](std::uint16_t row, std::uint16_t column) { return expected_value(64, row, column); })
                  .value();
  ASSERT_EQ(ryn_support::load_le32(&zero[4 * 5]), 0u);
  EXPECT_EQ(find_mismatch(64, zero, square).value(), std::nullopt);
  ryn_support::store_le32(&zero[4 * 5], 0x80000000u);
  EXPECT_EQ(find_mismatch(64, zero, square).value(), (GemmMismatch{0, 3, 0x80000000u, 0}));

  // Placements that reach past the output are refused, not read.
  output.resize(output.size() - 4);
  EXPECT_EQ(error_text(find_mismatch(dimension, output, placements)), "GEMM output placements exceed the output");
}

TEST(DiagnosticBlock, ParsesRowAndColumnInsideTheGrid) {
  struct Case {
    const char* value;
    std::expected<GemmBlock, std::string> block;
  };
  auto fails = [](const char* text) { return std::unexpected(std::string(text)); };
  const Case cases[] = {
      {"0,0", GemmBlock{0, 0}},
      {"31,31", GemmBlock{31, 31}},
      {"+3,0x1f", GemmBlock{3, 31}},
      {"0x+2,007", GemmBlock{2, 7}},
      {"5", fails("RYN_GEMM_SRAM_CHECK_BLOCK must be ROW,COLUMN")},
      {"", fails("RYN_GEMM_SRAM_CHECK_BLOCK must be ROW,COLUMN")},
      {"1,2,3", fails("diagnostic block column must be a u16: invalid digit found in string")},
      {",1", fails("diagnostic block row must be a u16: cannot parse integer from empty string")},
      {"1,", fails("diagnostic block column must be a u16: cannot parse integer from empty string")},
      {"0x,1", fails("diagnostic block row must be a u16: cannot parse integer from empty string")},
      {"65536,0", fails("diagnostic block row must be a u16: number too large to fit in target type")},
      {"0,0x10000", fails("diagnostic block column must be a u16: number too large to fit in target type")},
      {"-1,0", fails("diagnostic block row must be a u16: invalid digit found in string")},
      {" 1,0", fails("diagnostic block row must be a u16: invalid digit found in string")},
      {"1, 0", fails("diagnostic block column must be a u16: invalid digit found in string")},
      {"0X1,0", fails("diagnostic block row must be a u16: invalid digit found in string")},
      {"x,99999", fails("diagnostic block row must be a u16: invalid digit found in string")},
      {"32,0", fails("diagnostic block is outside the GEMM grid")},
      {"0,32", fails("diagnostic block is outside the GEMM grid")},
  };
  for (const Case& c : cases) {
    auto got = parse_diagnostic_block(2048, c.value);
    if (c.block) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().display();
      EXPECT_EQ(*got, *c.block) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().display(), c.block.error()) << c.value;
    }
  }
  // Below 64 the grid is empty.
  EXPECT_EQ(error_text(parse_diagnostic_block(63, "0,0")), "diagnostic block is outside the GEMM grid");
}

TEST(DiagnosticBlock, ReadsTheEnvironment) {
  const char* name = "RYN_GEMM_SRAM_CHECK_BLOCK";
  unsetenv(name);
  EXPECT_EQ(diagnostic_block(2048).value(), std::nullopt);
  setenv(name, "3,0x4", 1);
  EXPECT_EQ(diagnostic_block(2048).value(), (GemmBlock{3, 4}));
  // Not UTF-8: as if unset.
  setenv(name, "3,\xff", 1);
  EXPECT_EQ(diagnostic_block(2048).value(), std::nullopt);
  setenv(name, "3;4", 1);
  EXPECT_EQ(error_text(diagnostic_block(2048)), "RYN_GEMM_SRAM_CHECK_BLOCK must be ROW,COLUMN");
  unsetenv(name);
}

}  // namespace
}  // namespace ryn_gemm_e2e
