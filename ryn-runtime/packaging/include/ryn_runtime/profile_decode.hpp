#pragma once
// The two ends of cycle profiling: the granularity chosen from the environment before
// packaging, and the cycle profile read from a profiled run's output bytes after it.

#include <cstdint>
#include <expected>
#include <span>

#include "ryn_package/profile.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/profile_layout.hpp"
#include "ryn_runtime/profile_steps.hpp"
#include "ryn_runtime/static_template_region.hpp"

namespace ryn_runtime {

// Graph when RYN_PROFILE_AGGREGATE is present with any value; otherwise
// RYN_PROFILE_GRANULARITY: "graph", "phase" or "step", "phase" when unset or not UTF-8.
// Any other value fails with "RYN_PROFILE_GRANULARITY must be graph, phase, or step;
// got {}" and the value in double quotes with escapes.
std::expected<ProfileGranularity, Error> profile_granularity_from_environment();

// The byte range [start, end) of a tile's sample words inside profile bytes of
// `profile_size` bytes. Fails with "profile sample size overflow" or, for a range past
// the end (or past the address width), "profile tile range exceeds host result".
std::expected<IndexRange, Error> profile_tile_range(const ProfileTileLayout& tile, std::size_t profile_size);

// The cycle profile of a profiled run: one TileProfile per layout tile, in layout order,
// with one sample per step. `output` is the run's complete host output; cycle counts are
// copied as read (a wrapped counter stays wrapped). Fails with "profile output offset
// exceeds host result" or the first failing tile's error; nothing partial is returned.
std::expected<ryn_package::ProfileReport, Error> decode_profile(const ProfileLayout& layout,
                                                                std::span<const std::uint8_t> output,
                                                                std::uint64_t clock_hz);

}  // namespace ryn_runtime
