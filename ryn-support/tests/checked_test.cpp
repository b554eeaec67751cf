// Tests of checked arithmetic and narrowing.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "ryn_support/checked.hpp"

namespace ryn_support {
namespace {

TEST(Checked, SumsAndProductsReportOverflow) {
  // 0xFFFFFFF0 + 0xF is exactly the maximum, while + 0x10 would wrap to 0.
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFF0u, 0xFu), 0xFFFFFFFFu);
  EXPECT_FALSE(checked_add<std::uint32_t>(0xFFFFFFF0u, 0x10u));
  EXPECT_FALSE(checked_sub<std::uint32_t>(1, 2));
  EXPECT_FALSE(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32));
  EXPECT_FALSE(checked_add<std::int32_t>(std::numeric_limits<std::int32_t>::max(), 1));
  // 0x4C011 rounds up to the next multiple of 8, 0x4C018. 0xFFFFFFFD would round to 0x100000000,
  // which does not fit in 32 bits.
  EXPECT_EQ(checked_align_up<std::uint32_t>(0x4C011, 8), 0x4C018u);
  EXPECT_FALSE(checked_align_up<std::uint32_t>(0xFFFFFFFD, 4));
}

TEST(Checked, NarrowingRefusesValuesOutOfRange) {
  EXPECT_EQ(narrow<std::uint16_t>(65535u).value(), 65535);
  auto wide = narrow<std::uint16_t>(65536u);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().display(), "out of range integral type conversion attempted");
  // A negative value is refused by an unsigned target even though its magnitude fits.
  EXPECT_FALSE(narrow<std::uint32_t>(-1));
  EXPECT_FALSE(narrow<std::uint8_t>(std::uint64_t{1} << 40));
}

}  // namespace
}  // namespace ryn_support
