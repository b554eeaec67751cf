// The host file extent of one binding.

#include "ryn_runtime/host_bindings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ryn_runtime {
namespace {

using ryn_package::Binding;
using ryn_package::RegionSlice;

// Every slice is placed on tile 0 at 0x60000; only the file offset and size vary.
Binding binding(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  Binding b{.name = std::string("t"), .dtype = {}, .shape = {}, .slices = {}};
  for (auto [offset, size] : ranges) b.slices.push_back(RegionSlice{.tile = 0, .tile_address = 0x60000, .file_offset = offset, .size = size});
  return b;
}

TEST(BindingSize, IsTheLargestSliceEndWithHolesCounted) {
  EXPECT_EQ(binding_size(binding({})).value(), 0u);
  // The ends are 16, 72 and 16, so the size is 72, and the gap from 16 to 64 counts. A binding
  // with no slices has size 0.
  EXPECT_EQ(binding_size(binding({{0, 16}, {64, 8}, {8, 8}})).value(), 72u);
}

TEST(BindingSize, OverflowsAreNamed) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Offset max plus 1 would wrap, so the result is an error rather than a small size.
  EXPECT_EQ(binding_size(binding({{max, 1}})).error().display(), "host binding size overflow");
}

}  // namespace
}  // namespace ryn_runtime
