// The simulated tiles' GEMM kernels against a plain triple loop on row-major matrices,
// bit for bit, and the three block element orders they read and write.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_sim/gemm_kernels.hpp"

namespace ryn_sim {
namespace {

using gemm_detail::KernelPath;
using gemm_order::Coordinates;

// ---- Element orders ----

enum class Order { left, right, output };

// Maps an element's linear index inside a block to its row and column by handing the block's row
// count to one of the three gemm_order functions, one per Order. Every test and the blocked and
// unblocked helpers go through here, so the three orders are reached in one way. Any value outside
// the three enumerators gets the default Coordinates.
Coordinates coordinates(Order order, std::uint32_t rows, std::uint32_t linear) {
  switch (order) {
    case Order::left:
      return gemm_order::left_a8(rows, linear);
    case Order::right:
      return gemm_order::right_b8x16(rows, linear);
    case Order::output:
      return gemm_order::output_c16(rows, linear);
  }
  return {};
}

// Pins hand-listed runs of consecutive linear indices to the elements they must reach, so that
// each order's layout is stated by example and not only by round trips.
TEST(GemmOrder, FollowsTheWorkedOrders) {
  struct Run {
    Order order;
    std::uint32_t rows;
    std::uint32_t first_linear;
    // Consecutive linear indices from first_linear hold these elements.
    std::vector<Coordinates> elements;
  };
  // Builds `count` consecutive rows down one column, the shape in which the right order stores its
  // elements.
  auto column_run = [](std::uint32_t column, std::uint32_t first_row, std::uint32_t count) {
    std::vector<Coordinates> run;
    for (std::uint32_t i = 0; i < count; ++i) run.push_back({first_row + i, column});
    return run;
  };
  // Builds one row visited in the given column order, the shape in which the left and output
  // orders store their elements.
  auto row_run = [](std::uint32_t row, std::vector<std::uint32_t> columns) {
    std::vector<Coordinates> run;
    for (std::uint32_t column : columns) run.push_back({row, column});
    return run;
  };
  // Within a 16-column output panel, pairs from the low half and the high half alternate. For
  // example, linear positions 2 and 3 of a row hold columns 8 and 9.
  const std::vector<std::uint32_t> interleaved = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  // Moves the interleave pattern to a later panel. For example, shifted(16) gives 16, 17, 24, 25
  // and so on for the second 16-column panel.
  auto shifted = [&](std::uint32_t by) {
    std::vector<std::uint32_t> columns;
    for (std::uint32_t c : interleaved) columns.push_back(c + by);
    return columns;
  };
  // The start indices follow from the panel sizes. A left panel of 3 rows by 8 columns holds 24
  // elements, so columns 8 to 15 begin at 24, and row 2 of that panel begins at 24 + 2·8 = 40.
  // With 16 right rows, the first 8-row channel of a 16-column group spans 16·8 = 128 elements, so
  // rows 8 to 15 begin at 128 and the next column group begins at 256. With 8 rows, each 16-column
  // group spans only 128 elements, so linear 384 is column 48.
  const Run runs[] = {
      // Left, 3 x 16: 8-column panels, row-major inside.
      {Order::left, 3, 0, row_run(0, {0, 1, 2, 3, 4, 5, 6, 7})},
      {Order::left, 3, 8, row_run(1, {0, 1, 2, 3, 4, 5, 6, 7})},
      {Order::left, 3, 16, row_run(2, {0, 1, 2, 3, 4, 5, 6, 7})},
      {Order::left, 3, 24, row_run(0, {8, 9, 10, 11, 12, 13, 14, 15})},
      {Order::left, 3, 40, row_run(2, {8, 9, 10, 11, 12, 13, 14, 15})},
      // One row: linear index = column.
      {Order::left, 1, 0, row_run(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
      // Right, 16 x 32: channels of 8 rows in interleave order, inner groups, then column groups.
      {Order::right, 16, 0, column_run(0, 0, 8)},
      {Order::right, 16, 8, column_run(1, 0, 8)},
      {Order::right, 16, 16, column_run(8, 0, 8)},
      {Order::right, 16, 24, column_run(9, 0, 8)},
      {Order::right, 16, 32, column_run(2, 0, 8)},
      {Order::right, 16, 120, column_run(15, 0, 8)},
      {Order::right, 16, 128, column_run(0, 8, 8)},
      {Order::right, 16, 136, column_run(1, 8, 8)},
      {Order::right, 16, 248, column_run(15, 8, 8)},
      {Order::right, 16, 256, column_run(16, 0, 8)},
      {Order::right, 16, 264, column_run(17, 0, 8)},
      {Order::right, 16, 272, column_run(24, 0, 8)},
      // Right with 8 rows: panel k is column group k.
      {Order::right, 8, 128, column_run(16, 0, 8)},
      {Order::right, 8, 384, column_run(48, 0, 8)},
      // Output, 2 x 32: 16-column panels, row-major, interleaved positions.
      {Order::output, 2, 0, row_run(0, interleaved)},
      {Order::output, 2, 16, row_run(1, interleaved)},
      {Order::output, 2, 32, row_run(0, shifted(16))},
      {Order::output, 2, 48, row_run(1, shifted(16))},
  };
  for (const Run& run : runs) {
    for (std::uint32_t i = 0; i < run.elements.size(); ++i) {
      const std::uint32_t linear = run.first_linear + i;
      // The trace names the order, row count and index of a failing element, because the same
      // checks run for every entry.
      SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(run.order) << " rows " << run.rows << " linear "
                                      << linear);
      const Coordinates got = coordinates(run.order, run.rows, linear);
      EXPECT_EQ(got.row, run.elements[i].row);
      EXPECT_EQ(got.column, run.elements[i].column);
    }
  }
}

// Each of the rows·columns linear indices must land inside the block and on a cell not hit before.
// Because there are exactly as many indices as cells, this proves each order is a bijection for
// these shapes.
TEST(GemmOrder, EachOrderIsOneToOneOnItsBlocks) {
  struct Shape {
    Order order;
    std::uint32_t rows;
    std::uint32_t columns;
  };
  // The row counts include ones that are not multiples of 8 for the left and output orders (45,
  // 13, 1), and 24 for the right order, which is a multiple of 8 but not of 16.
  const Shape shapes[] = {{Order::left, 45, 64}, {Order::left, 1, 8},   {Order::left, 13, 24},
                          {Order::right, 64, 64}, {Order::right, 8, 64}, {Order::right, 24, 64},
                          {Order::output, 45, 64}, {Order::output, 1, 16}, {Order::output, 128, 64}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(shape.order) << " " << shape.rows << " x "
                                    << shape.columns);
    // The size is computed in std::size_t so that the product of rows and columns is not formed in
    // 32 bits.
    std::vector<bool> seen(std::size_t{shape.rows} * shape.columns);
    for (std::uint32_t linear = 0; linear < seen.size(); ++linear) {
      const Coordinates c = coordinates(shape.order, shape.rows, linear);
      // These are ASSERTs rather than EXPECTs so that a coordinate out of range stops the shape
      // before it indexes past the end of `seen`.
      ASSERT_LT(c.row, shape.rows);
      ASSERT_LT(c.column, shape.columns);
      ASSERT_FALSE(seen[std::size_t{c.row} * shape.columns + c.column]) << "linear " << linear;
      seen[std::size_t{c.row} * shape.columns + c.column] = true;
    }
    // The braces are wrapped in parentheses because the macro would otherwise split its argument
    // at the comma.
    EXPECT_EQ(coordinates(shape.order, shape.rows, 0), (Coordinates{0, 0}));
  }
}

// ---- Kernels ----

// A row-major FP32 matrix.
struct Matrix {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<float> values;

  // Row-major indexing with no range check beyond that of vector::operator[]; the caller keeps row
  // below rows and column below columns.
  float& at(std::uint32_t row, std::uint32_t column) { return values[std::size_t{row} * columns + column]; }
  float at(std::uint32_t row, std::uint32_t column) const { return values[std::size_t{row} * columns + column]; }
};

// Lays a matrix out as the kernel reads it. Linear index i receives the element at
// coordinates(order, rows, i) as four little-endian bytes. bit_cast carries signed zeros and NaN
// payloads through unchanged.
std::vector<std::uint8_t> blocked(const Matrix& m, Order order) {
  std::vector<std::uint8_t> bytes(m.values.size() * 4);
  for (std::uint32_t linear = 0; linear < m.values.size(); ++linear) {
    const Coordinates c = coordinates(order, m.rows, linear);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(m.at(c.row, c.column));
    for (int b = 0; b < 4; ++b) bytes[std::size_t{linear} * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

// The inverse of blocked: it reads each little-endian word and stores its float at the coordinates
// of its linear index, so unblocked(blocked(m)) gives m bit for bit.
Matrix unblocked(const std::vector<std::uint8_t>& bytes, Order order, std::uint32_t rows, std::uint32_t columns) {
  Matrix m{rows, columns, std::vector<float>(std::size_t{rows} * columns)};
  for (std::uint32_t linear = 0; linear < m.values.size(); ++linear) {
    const Coordinates c = coordinates(order, rows, linear);
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[std::size_t{linear} * 4 + b]} << (8 * b);
    m.at(c.row, c.column) = std::bit_cast<float>(bits);
  }
  return m;
}

// The reference: each element's products added one by one in k order, the sum of an
// init call starting at -0.0 (as the host's result check starts it).
Matrix reference(const Matrix& left, const Matrix& right, const Matrix* accumulator) {
  // The output takes its rows from left and its columns from right. The inner length is
  // left.columns, which is taken to equal right.rows.
  Matrix out{left.rows, right.columns, std::vector<float>(std::size_t{left.rows} * right.columns)};
  for (std::uint32_t i = 0; i < left.rows; ++i) {
    for (std::uint32_t j = 0; j < right.columns; ++j) {
      // Starting from -0.0 keeps an all-negative-zero sum at -0, because -0 + -0 = -0, while any
      // +0 term turns the sum into +0. Starting from +0.0 would lose that sign.
      float sum = accumulator ? accumulator->at(i, j) : -0.0f;
      // Each product is added on its own in ascending k, so every element's roundings happen in
      // one fixed order that the kernels must reproduce.
      for (std::uint32_t k = 0; k < left.columns; ++k) sum = sum + left.at(i, k) * right.at(k, j);
      out.at(i, j) = sum;
    }
  }
  return out;
}

// Same bits, except that any NaN matches any NaN: the device fixes no NaN payload.
void expect_same(const Matrix& got, const Matrix& want) {
  // The sizes are checked first so that the element loop cannot index past `got`.
  ASSERT_EQ(got.values.size(), want.values.size());
  // Failures are capped at five reported elements, so a wholly wrong block does not flood the log.
  int reported = 0;
  for (std::uint32_t i = 0; i < want.rows && reported < 5; ++i) {
    for (std::uint32_t j = 0; j < want.columns && reported < 5; ++j) {
      const float g = got.at(i, j), w = want.at(i, j);
      // Values are compared by bit pattern, so +0 and -0 differ. The only exception is a NaN in
      // `want`, which accepts any NaN in `got`.
      const bool same = std::isnan(w) ? std::isnan(g) : std::bit_cast<std::uint32_t>(g) == std::bit_cast<std::uint32_t>(w);
      if (!same) {
        ++reported;
        ADD_FAILURE() << "element (" << i << ", " << j << "): got " << std::hex << std::bit_cast<std::uint32_t>(g)
                      << " want " << std::bit_cast<std::uint32_t>(w);
      }
    }
  }
}

// Values whose sums round differently in any other order of additions, with signed
// zeros mixed in.
Matrix rounding_matrix(std::uint32_t rows, std::uint32_t columns, std::uint32_t seed) {
  // The generator is seeded explicitly, so every case is the same on every run.
  std::mt19937 random(seed);
  Matrix m{rows, columns, std::vector<float>(std::size_t{rows} * columns)};
  for (float& v : m.values) {
    // Values 0 and 1 of the 16 picks give +0 and -0, about one element in eight in total. The
    // other 14 picks give nonzero normal values.
    const std::uint32_t pick = random() % 16;
    if (pick == 0) {
      v = 0.0f;
    } else if (pick == 1) {
      v = -0.0f;
    } else {
      // The mantissa lies in [1, 2) with 23 random fraction bits. ldexp then scales it by 2^-10 to
      // 2^10 and gives it a random sign, so the magnitudes span about 2^21 and additions round
      // often.
      const float mantissa = 1.0f + static_cast<float>(random() % (1u << 23)) / static_cast<float>(1u << 23);
      v = std::ldexp(random() % 2 ? -mantissa : mantissa, static_cast<int>(random() % 21) - 10);
    }
  }
  return m;
}

// Small integers and signed zeros only: products cancel to exact zeros, whose sign
// depends on every term.
Matrix zeros_matrix(std::uint32_t rows, std::uint32_t columns, std::uint32_t seed) {
  std::mt19937 random(seed);
  Matrix m{rows, columns, std::vector<float>(std::size_t{rows} * columns)};
  // Negative and positive zero each appear twice among the nine entries, so four picks in nine are
  // zeros.
  const float values[] = {-0.0f, 0.0f, -0.0f, 0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 3.0f};
  for (float& v : m.values) v = values[random() % std::size(values)];
  return m;
}

// A test case: without an accumulator it is an init call, and with one the kernel adds onto that
// accumulator's output block.
struct Case {
  Matrix left;
  Matrix right;
  std::optional<Matrix> accumulator;
};

// Lays out the operands, runs one kernel path, then compares the unblocked output with the triple
// loop bit for bit.
void run_case(KernelPath path, const Case& c) {
  // The shape's column count comes from right, but the output buffer and the unblocking below
  // always assume 64 columns.
  const GemmBlockShape shape{c.left.rows, c.left.columns, c.right.columns};
  const std::vector<std::uint8_t> left = blocked(c.left, Order::left);
  const std::vector<std::uint8_t> right = blocked(c.right, Order::right);
  // An init call must not read the output: start it with NaNs.
  std::vector<std::uint8_t> output =
      c.accumulator ? blocked(*c.accumulator, Order::output) : std::vector<std::uint8_t>(shape.rows * 64 * 4, 0xFF);
  // The init flag is true exactly when the case has no accumulator, matching the reference's -0.0
  // start.
  ASSERT_TRUE(gemm_detail::gemm_f32_block_on(path, shape, !c.accumulator, left, right, output));
  expect_same(unblocked(output, Order::output, shape.rows, 64),
              reference(c.left, c.right, c.accumulator ? &*c.accumulator : nullptr));
}

}  // namespace

namespace gemm_detail {
// Defined in gemm_detail so that googletest finds it by argument-dependent lookup and prints a
// path by its name rather than as raw bytes.
void PrintTo(KernelPath path, std::ostream* out) { *out << path_name(path); }
}  // namespace gemm_detail

namespace {

// Each test below runs once per kernel path given to INSTANTIATE_TEST_SUITE_P.
class GemmKernels : public testing::TestWithParam<KernelPath> {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so a path the processor cannot run reports as
    // skipped, not failed.
    if (!gemm_detail::path_available(GetParam())) GTEST_SKIP() << "not supported by this processor";
  }
};

// Every (rows, inner) the planner produces with 64-column blocks: 12 and 13 rows for
// dimensions up to 1024, 44 and 45 for 2048 (the default: inner 64), 89 and 90 or 59 and
// 60 for 4096; inner blocks 8 to 64. A chosen row block may make any count from 12 rows
// up to the accumulator's 128; 28 and 128 complete the remainders of every register
// blocking.
struct PlannerShape {
  // The number of output rows in the block.
  std::uint32_t rows;
  // The inner length, which is both the left block's column count and the right block's row count.
  std::uint32_t inner;
};
// The last three shapes, with 1, 2 and 5 rows, lie below the 12 rows the comment above names, and
// so cover small row counts as well.
constexpr PlannerShape kPlannerShapes[] = {{12, 8},  {13, 8},  {12, 16}, {13, 32}, {12, 64}, {44, 64}, {45, 64},
                                           {44, 8},  {45, 16}, {59, 64}, {60, 64}, {89, 32}, {90, 8},  {28, 24},
                                           {128, 40}, {1, 8},  {2, 64}, {5, 16}};

// Covers 18 shapes × init or accumulate × two generators, 72 calls per path.
TEST_P(GemmKernels, MatchTheTripleLoopInEveryPlannerShape) {
  std::uint32_t seed = 1;
  for (const PlannerShape& s : kPlannerShapes) {
    for (bool init : {true, false}) {
      // Both generators have the same signature, so the braced list deduces to function pointers.
      for (auto make : {rounding_matrix, zeros_matrix}) {
        SCOPED_TRACE(testing::Message() << s.rows << " x " << s.inner << " x 64, " << (init ? "init" : "accumulate")
                                        << ", seed " << seed);
        Case c{make(s.rows, s.inner, seed), make(s.inner, 64, seed + 1), std::nullopt};
        if (!init) c.accumulator = make(s.rows, 64, seed + 2);
        seed += 3;
        run_case(GetParam(), c);
      }
    }
  }
}

TEST_P(GemmKernels, KeepTheSignOfZeroSums) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Row 0 multiplies by +1 throughout; row 1 by -0 at k = 0, which turns -0 into +0.
  Matrix left{2, 8, std::vector<float>(16, 1.0f)};
  left.at(1, 0) = -0.0f;
  // With left all ones, every row 0 product in an untouched column is -0.
  Matrix right{8, 64, std::vector<float>(8 * 64, -0.0f)};
  Matrix accumulator{2, 64, std::vector<float>(2 * 64, -0.0f)};
  // Column 0: every product -0. Column 1: one +0 among them.
  right.at(5, 1) = 0.0f;
  // Columns 2 and 4: 2 - 2 and -3 + 3 cancel to +0.
  right.at(0, 2) = 2.0f;
  // 2 + -2 rounds to +0 under round-to-nearest, and the later -0 products cannot bring the sign
  // back.
  right.at(1, 2) = -2.0f;
  right.at(6, 4) = -3.0f;
  // Products 6 and 7 in column 4 are -3 and +3, which cancel to +0 in the same way.
  right.at(7, 4) = 3.0f;
  // Column 3: products -0, accumulated onto +0.
  accumulator.at(0, 3) = 0.0f;
  // +0 + -0 = +0, so column 3 is -0 for an init call but +0 when accumulated, as the two want
  // arrays show.
  accumulator.at(1, 3) = 0.0f;
  // Column 5: +0 throughout.
  for (std::uint32_t k = 0; k < 8; ++k) right.at(k, 5) = 0.0f;
  // Columns 6 to 8: Inf, Inf - Inf = NaN, a NaN operand.
  right.at(3, 6) = kInf;
  right.at(3, 7) = kInf;
  // Inf + -Inf gives NaN, which then stays NaN through the remaining additions.
  right.at(4, 7) = -kInf;
  right.at(0, 8) = std::numeric_limits<float>::quiet_NaN();
  // Column 9: subnormal products are kept, not flushed.
  right.at(0, 9) = std::numeric_limits<float>::denorm_min();
  // Two products of denorm_min sum to twice denorm_min, whose bit pattern is 2. A kernel that
  // flushed subnormals would give 0.
  right.at(1, 9) = std::numeric_limits<float>::denorm_min();

  // What the reference gives for row 0, so that the reference itself is pinned.
  const Matrix init = reference(left, right, nullptr), accumulated = reference(left, right, &accumulator);
  // 0x80000000 is -0 and 0x7F800000 is +Inf. The NaN entries are written as 0x7FC00000 because
  // `bits` maps every NaN to it, so the payload is not pinned.
  const std::uint32_t want_init[] = {0x80000000, 0, 0, 0x80000000, 0, 0, 0x7F800000, 0x7FC00000, 0x7FC00000, 2};
  const std::uint32_t want_accumulated[] = {0x80000000, 0, 0, 0, 0, 0, 0x7F800000, 0x7FC00000, 0x7FC00000, 2};
  for (std::uint32_t j = 0; j < std::size(want_init); ++j) {
    SCOPED_TRACE(testing::Message() << "column " << j);
    auto bits = [](float v) { return std::isnan(v) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(v); };
    EXPECT_EQ(bits(init.at(0, j)), want_init[j]);
    EXPECT_EQ(bits(accumulated.at(0, j)), want_accumulated[j]);
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(init.at(1, 0)), 0u);

  // Both the init form and the accumulate form must match the reference for rows 0 and 1 alike.
  run_case(GetParam(), {left, right, std::nullopt});
  run_case(GetParam(), {left, right, accumulator});
}

// The result check's operands (row + 3·inner) mod 7 − 3 and (2·inner + column) mod 5 −
// 2: one output block of the default 2048-element GEMM, an init call and 31 accumulate
// calls over the inner blocks, equals the reference sum over all 2048 products started
// at -0.0, zero signs included.
TEST_P(GemmKernels, ChainOfInnerBlocksGivesTheResultChecksValues) {
  // A 45-row, 64-column output block of a 2048-long inner dimension split into 32 blocks of 64.
  // The two start offsets place the block within the whole matrices and enter the value formulas.
  constexpr std::uint32_t kDimension = 2048, kInner = 64, kRows = 45, kRowStart = 1003, kColumnStart = 320;
  // The casts to int come before subtracting 3, so results of -3 to 3 do not wrap as unsigned. For
  // example, row 1003 and inner 0 give 1003 mod 7 = 2, so the value is -1.
  auto left_value = [](std::uint32_t row, std::uint32_t inner) {
    return static_cast<float>(static_cast<int>((row + 3 * inner) % 7) - 3);
  };
  auto right_value = [](std::uint32_t inner, std::uint32_t column) {
    return static_cast<float>(static_cast<int>((2 * inner + column) % 5) - 2);
  };
  // The output starts as zero bytes. The first call is an init call and must not read it.
  std::vector<std::uint8_t> output(kRows * 64 * 4);
  // Block 0 is the init call and blocks 1 to 31 accumulate into the same bytes, so the output
  // carries the partial sums from call to call.
  for (std::uint32_t block = 0; block < kDimension / kInner; ++block) {
    Matrix left{kRows, kInner, std::vector<float>(kRows * kInner)};
    Matrix right{kInner, 64, std::vector<float>(kInner * 64)};
    for (std::uint32_t i = 0; i < kRows; ++i) {
      for (std::uint32_t k = 0; k < kInner; ++k) left.at(i, k) = left_value(kRowStart + i, block * kInner + k);
    }
    for (std::uint32_t k = 0; k < kInner; ++k) {
      for (std::uint32_t j = 0; j < 64; ++j) right.at(k, j) = right_value(block * kInner + k, kColumnStart + j);
    }
    ASSERT_TRUE(gemm_detail::gemm_f32_block_on(GetParam(), {kRows, kInner, 64}, block == 0,
                                               blocked(left, Order::left), blocked(right, Order::right), output));
  }
  Matrix want{kRows, 64, std::vector<float>(kRows * 64)};
  std::uint32_t zeros = 0;
  for (std::uint32_t i = 0; i < kRows; ++i) {
    for (std::uint32_t j = 0; j < 64; ++j) {
      // Every product is a small integer, so every partial sum is exact. Only the sign of a zero
      // result depends on the order and the -0.0 start.
      float sum = -0.0f;
      for (std::uint32_t k = 0; k < kDimension; ++k) sum = sum + left_value(kRowStart + i, k) * right_value(k, kColumnStart + j);
      want.at(i, j) = sum;
      zeros += sum == 0.0f;
    }
  }
  EXPECT_GT(zeros, 0u);
  expect_same(unblocked(output, Order::output, kRows, 64), want);
}

// With inner 64, the left block and the output block are both 7·64·4 = 1792 bytes, so one buffer
// can serve as both.
TEST_P(GemmKernels, ReadAllInputsBeforeWritingOverlappingOutput) {
  // inner 64: left and output blocks have the same size and can share bytes.
  constexpr std::uint32_t kRows = 7, kInner = 64;
  const Matrix left = rounding_matrix(kRows, kInner, 11), right = rounding_matrix(kInner, 64, 12);
  const std::vector<std::uint8_t> left_bytes = blocked(left, Order::left), right_bytes = blocked(right, Order::right);
  for (bool init : {true, false}) {
    SCOPED_TRACE(init ? "init" : "accumulate");
    // The non-overlapping result, computed with a separate output that starts as a copy of the
    // left bytes. The accumulate form therefore reads the same starting values as the shared case.
    std::vector<std::uint8_t> want = left_bytes;
    ASSERT_TRUE(gemm_detail::gemm_f32_block_on(GetParam(), {kRows, kInner, 64}, init, left_bytes, right_bytes, want));

    // Passing one buffer as both left and output only matches `want` if every left value is read
    // before any output byte is written.
    std::vector<std::uint8_t> shared_left = left_bytes;
    ASSERT_TRUE(gemm_detail::gemm_f32_block_on(GetParam(), {kRows, kInner, 64}, init, shared_left, right_bytes,
                                               shared_left));
    EXPECT_EQ(shared_left, want);

    // The right block shares its first bytes with the output.
    std::vector<std::uint8_t> memory(right_bytes);
    // Right is 64·256 bytes. Its first 1792 bytes are replaced by the left block, so that the
    // output span's starting values match the separate case.
    std::memcpy(memory.data(), left_bytes.data(), left_bytes.size());
    const std::vector<std::uint8_t> right_before(memory);
    // kRows·256 = 1792 bytes: the output's starting values, taken from the shared memory before
    // any call.
    std::vector<std::uint8_t> want_shared(memory.begin(), memory.begin() + kRows * 256);
    ASSERT_TRUE(gemm_detail::gemm_f32_block_on(GetParam(), {kRows, kInner, 64}, init, left_bytes, right_before,
                                               want_shared));
    // The output span is the first 1792 bytes of the very buffer passed as right.
    ASSERT_TRUE(gemm_detail::gemm_f32_block_on(GetParam(), {kRows, kInner, 64}, init, left_bytes, memory,
                                               std::span(memory).first(kRows * 256)));
    EXPECT_TRUE(std::equal(want_shared.begin(), want_shared.end(), memory.begin()));
  }
}

// Each case must return false for both init values, leave every 0xA5 output byte unchanged, and
// give a nonzero multiply-add count exactly when the shape is supported.
TEST_P(GemmKernels, RefuseUnsupportedShapesAndWrongSpans) {
  struct Refusal {
    const char* what;
    GemmBlockShape shape;
    bool shape_supported;
    std::size_t left_bytes;
    std::size_t right_bytes;
    std::size_t output_bytes;
  };
  // Correct sizes are rows·inner·4 for left, inner·256 for right and rows·256 for output. For 8 ×
  // 64 × 64 that is 2048, 16384 and 2048, and each span case moves one of them by a word or a
  // byte.
  const Refusal refusals[] = {
      {"no rows", {0, 64, 64}, false, 0, 64 * 256, 0},
      {"no inner", {8, 0, 64}, false, 0, 0, 8 * 256},
      {"inner not a multiple of 8", {8, 12, 64}, false, 8 * 12 * 4, 12 * 256, 8 * 256},
      {"32 columns", {8, 64, 32}, false, 8 * 64 * 4, 64 * 128, 8 * 128},
      {"128 columns", {8, 64, 128}, false, 8 * 64 * 4, 64 * 512, 8 * 512},
      // rows x inner x 4 does not fit 64 bits.
      {"left size overflows", {0xFFFFFFFFu, 0xFFFFFFF8u, 64}, false, 0, 0, 0},
      {"left one word short", {8, 64, 64}, true, 8 * 64 * 4 - 4, 64 * 256, 8 * 256},
      {"left one byte long", {8, 64, 64}, true, 8 * 64 * 4 + 1, 64 * 256, 8 * 256},
      {"right short", {8, 64, 64}, true, 8 * 64 * 4, 64 * 256 - 4, 8 * 256},
      {"right long", {8, 64, 64}, true, 8 * 64 * 4, 65 * 256, 8 * 256},
      {"output short", {8, 64, 64}, true, 8 * 64 * 4, 64 * 256, 7 * 256},
      {"output long", {8, 64, 64}, true, 8 * 64 * 4, 64 * 256, 8 * 256 + 4},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    const std::vector<std::uint8_t> left(r.left_bytes, 0x3F), right(r.right_bytes, 0x3F);
    std::vector<std::uint8_t> output(r.output_bytes, 0xA5);
    for (bool init : {true, false}) {
      EXPECT_FALSE(gemm_detail::gemm_f32_block_on(GetParam(), r.shape, init, left, right, output));
      // This is checked after every call, so an init refusal that wrote bytes cannot be hidden by
      // the accumulate call that follows.
      EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](std::uint8_t b) { return b == 0xA5; }));
    }
    EXPECT_EQ(gemm_multiply_adds(r.shape) != 0, r.shape_supported);
  }
}

// Runs GemmKernels once per path, with the path's name as the parameter's name in test output.
INSTANTIATE_TEST_SUITE_P(Paths, GemmKernels,
                         testing::Values(KernelPath::portable, KernelPath::avx2, KernelPath::avx512),
                         [](const testing::TestParamInfo<KernelPath>& info) {
                           return std::string(gemm_detail::path_name(info.param));
                         });

// Whatever the processor, the chosen path must be runnable, and it must be avx512 whenever that
// path is available.
TEST(GemmKernelsDispatch, ChoosesTheWidestAvailablePathAndCountsMultiplyAdds) {
  const KernelPath chosen = gemm_detail::chosen_path();
  EXPECT_TRUE(gemm_detail::path_available(chosen));
  if (gemm_detail::path_available(KernelPath::avx512)) {
    EXPECT_EQ(chosen, KernelPath::avx512);
  }
  // The count is rows·inner·columns. For example, 45 · 64 · 64 = 184320.
  EXPECT_EQ(gemm_multiply_adds({45, 64, 64}), 45u * 64 * 64);
  EXPECT_EQ(gemm_multiply_adds({44, 64, 64}), 44u * 64 * 64);

  // The public entry runs the chosen path.
  const Matrix left = rounding_matrix(13, 32, 5), right = rounding_matrix(32, 64, 6);
  std::vector<std::uint8_t> output(13 * 256);
  // Goes through the public entry, which takes no path argument. The 13 · 256 output bytes hold 13
  // rows of 64 floats.
  ASSERT_TRUE(gemm_f32_block({13, 32, 64}, true, blocked(left, Order::left), blocked(right, Order::right), output));
  expect_same(unblocked(output, Order::output, 13, 64), reference(left, right, nullptr));
}

}  // namespace
}  // namespace ryn_sim
