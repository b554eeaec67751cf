// Host file extents of binding and host call slices.

#include "ryn_package/slices.hpp"

#include <algorithm>

#include "ryn_support/checked.hpp"

namespace ryn_package {

namespace {

// Both slice kinds place `size` bytes at `file_offset` of their host bytes.
template <class Slice>
std::optional<std::uint64_t> extent_of(std::span<const Slice> slices) {
  std::uint64_t extent = 0;
  for (const Slice& slice : slices) {
    auto end = ryn_support::checked_add(slice.file_offset, slice.size);
    if (!end) return std::nullopt;
    extent = std::max(extent, *end);
  }
  return extent;
}

}  // namespace

std::optional<std::uint64_t> slices_extent(std::span<const RegionSlice> slices) { return extent_of(slices); }

std::optional<std::uint64_t> slices_extent(std::span<const HostSlice> slices) { return extent_of(slices); }

}  // namespace ryn_package
