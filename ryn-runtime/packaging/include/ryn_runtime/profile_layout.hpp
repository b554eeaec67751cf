#pragma once
// Where a profiled package's cycle samples lie in the host output, and which profile
// step each interval between two samples belongs to. Filled by profiled packaging,
// read by profile decoding.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ryn_package/profile.hpp"

namespace ryn_runtime {

struct ProfileTileLayout {
  std::uint32_t physical_tile = 0;
  // Byte offset of the tile's sample words inside the profile bytes.
  std::size_t file_offset = 0;
  // In sample order.
  std::vector<ryn_package::ProfileStep> steps;
  // Boundary form: steps + 1 words, step i from word i to word i + 1. Otherwise one
  // (start, end) pair of words per step.
  bool boundary_samples = false;
  bool operator==(const ProfileTileLayout&) const = default;
};

struct ProfileLayout {
  // Byte offset of the profile bytes in the host output of one graph invocation.
  std::size_t output_offset = 0;
  // One per tile program, in logical tile order.
  std::vector<ProfileTileLayout> tiles;
  bool operator==(const ProfileLayout&) const = default;
};

}  // namespace ryn_runtime
