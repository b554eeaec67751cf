// The host bytes of a set of bindings, which the host run expects its input to hold.

#include "ryn_runtime/host_run.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace ryn_runtime {
namespace {

using ryn_package::Binding;
using ryn_package::RegionSlice;

// Each pair is (file offset, size); all slices sit on tile 0 at one tile address, which does not
// count toward the host size.
Binding binding(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  Binding b{.name = std::string("t"), .dtype = {}, .shape = {}, .slices = {}};
  for (auto [offset, size] : ranges) b.slices.push_back(RegionSlice{.tile = 0, .tile_address = 0x60000, .file_offset = offset, .size = size});
  return b;
}

// (0, 16) and (64, 8) end at 72, the gap from 16 to 64 included; (4, 4) ends at 8; together 80.
TEST(BindingsSize, IsTheSumOfTheLargestSliceEndsWithHolesCounted) {
  std::vector<Binding> set{binding({{0, 16}, {64, 8}}), binding({{4, 4}})};
  EXPECT_EQ(bindings_size(set).value(), 80u);
}

// A slice at offset max with size 1 overflows its own end; slices ending at max and at 1 each fit,
// but their sum does not.
TEST(BindingsSize, OverflowsAreNamed) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::vector<Binding> bad{binding({{0, 8}}), binding({{max, 1}})};
  EXPECT_EQ(bindings_size(bad).error().display(), "host binding size overflow");
  std::vector<Binding> sum{binding({{0, max}}), binding({{0, 1}})};
  EXPECT_EQ(bindings_size(sum).error().display(), "binding set size overflow");
}

}  // namespace
}  // namespace ryn_runtime
