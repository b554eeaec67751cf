#pragma once
// Host file extents of slices: how far into its host bytes a binding's or a host call's
// slices reach.

#include <cstdint>
#include <optional>
#include <span>

#include "ryn_package/application.hpp"

namespace ryn_package {

// The largest `file_offset + size` over the slices, 0 for none; nothing when an end
// overflows 64 bits.
std::optional<std::uint64_t> slices_extent(std::span<const RegionSlice> slices);
std::optional<std::uint64_t> slices_extent(std::span<const HostSlice> slices);

}  // namespace ryn_package
