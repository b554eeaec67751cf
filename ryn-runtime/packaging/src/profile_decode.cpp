// The profile granularity from the environment and the decoding of a profiled run's
// cycle samples.

#include "ryn_runtime/profile_decode.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "on_pool.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/checked.hpp"
#include "ryn_support/environment.hpp"
#include "ryn_support/error.hpp"
#include "ryn_support/utf8.hpp"

namespace ryn_runtime {

using ryn_package::CycleSample;
using ryn_package::ProfileReport;
using ryn_package::TileProfile;

// Setting RYN_PROFILE_AGGREGATE forces Graph before RYN_PROFILE_GRANULARITY is read at all.
// Otherwise the granularity name must match exactly, case included, and any other text is an error
// that quotes the value.
std::expected<ProfileGranularity, Error> profile_granularity_from_environment() {
  namespace env = ryn_support::environment;
  if (env::is_set("RYN_PROFILE_AGGREGATE")) return ProfileGranularity::Graph;
  // When the environment gives no value for the variable, the granularity falls back to "phase".
  const std::string_view value = env::utf8("RYN_PROFILE_GRANULARITY").value_or("phase");
  if (value == "graph") return ProfileGranularity::Graph;
  if (value == "phase") return ProfileGranularity::Phase;
  if (value == "step") return ProfileGranularity::Step;
  return std::unexpected(Error::message(
      fmt::format("RYN_PROFILE_GRANULARITY must be graph, phase, or step; got {}", ryn_support::debug_str(value))));
}

// Gives the tile's half-open byte range within the profile. Boundary form stores steps + 1 words
// of 4 bytes, and pair form stores 8 bytes per step. For example, 3 steps take 16 bytes as
// boundaries or 24 as pairs, so offset 100 ends at 116 or 124.
std::expected<IndexRange, Error> profile_tile_range(const ProfileTileLayout& tile, std::size_t profile_size) {
  const std::size_t steps = tile.steps.size();
  std::optional<std::size_t> size;
  if (tile.boundary_samples) {
    auto words = ryn_support::checked_add<std::size_t>(steps, 1);
    if (words) size = ryn_support::checked_mul<std::size_t>(*words, 4);
  } else {
    size = ryn_support::checked_mul<std::size_t>(steps, 8);
  }
  if (!size) return std::unexpected(Error::message("profile sample size overflow"));
  auto end = ryn_support::checked_add<std::size_t>(tile.file_offset, *size);
  // An end equal to profile_size is accepted because the range is half-open. Each later read in
  // decode_tile relies on this check to stay inside the buffer.
  if (!end || *end > profile_size) return std::unexpected(Error::message("profile tile range exceeds host result"));
  return IndexRange{tile.file_offset, *end};
}

namespace {

// One tile's samples from the profile bytes.
std::expected<TileProfile, Error> decode_tile(const ProfileTileLayout& tile, std::span<const std::uint8_t> profile) {
  RYN_TRY_LET(range, profile_tile_range(tile, profile.size()));
  // The tile's offsets are relative to the profile span, not to the whole host output.
  const std::uint8_t* words = profile.data() + range.start;
  // Boundary form: step i from word i to i + 1. Pair form: from word 2i to 2i + 1.
  const std::size_t stride = tile.boundary_samples ? 4 : 8;
  TileProfile decoded{tile.physical_tile, {}};
  decoded.samples.reserve(tile.steps.size());
  for (std::size_t i = 0; i < tile.steps.size(); ++i) {
    // Each sample reads two little-endian 32-bit words. In boundary form, neighbouring steps share
    // a word, so one step's end is the next step's start. With 3 steps the last read ends at byte
    // 16 (boundary) or 24 (pair), which is exactly the checked size.
    const std::uint8_t* start = words + i * stride;
    decoded.samples.push_back(
        CycleSample{tile.steps[i], ryn_support::load_le32(start), ryn_support::load_le32(start + 4)});
  }
  return decoded;
}

}  // namespace

std::expected<ProfileReport, Error> decode_profile(const ProfileLayout& layout, std::span<const std::uint8_t> output,
                                                   std::uint64_t clock_hz) {
  if (layout.output_offset > output.size()) {
    return std::unexpected(Error::message("profile output offset exceeds host result"));
  }
  // The tiles are decoded independently on the worker pool, and the first error returned fails the
  // whole report.
  const auto profile = output.subspan(layout.output_offset);

  RYN_TRY_LET(tiles, on_pool<TileProfile>(layout.tiles.size(),
                                          [&](std::size_t t) { return decode_tile(layout.tiles[t], profile); }));
  return ProfileReport{clock_hz, std::move(tiles)};
}

}  // namespace ryn_runtime
