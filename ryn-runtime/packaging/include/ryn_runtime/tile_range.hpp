#pragma once
// Tile address ranges and the small arithmetic every packaging step shares.

#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ryn_compiler/schedule.hpp"
#include "ryn_runtime/error.hpp"

namespace ryn_runtime {

// A half-open range [start, end) of tile addresses.
struct TileRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t size() const { return end > start ? end - start : 0; }
  auto operator<=>(const TileRange&) const = default;
};

// The smallest multiple of `alignment` (a nonzero power of two) at or above `value`.
// Computed in 64 bits so that a tile address near the top of the 32-bit space rounds
// to 2^32 instead of wrapping to 0; callers narrow the result where it must fit.
constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

constexpr std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  return value & ~(alignment - 1);
}

// Half-open ranges overlap when each starts before the other ends; touching ranges do
// not overlap, and an empty range overlaps a range that strictly contains its address.
constexpr bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end, std::uint32_t right_start,
                              std::uint32_t right_end) {
  return left_start < right_end && right_start < left_end;
}
constexpr bool ranges_overlap(TileRange left, TileRange right) {
  return ranges_overlap(left.start, left.end, right.start, right.end);
}

// The words, little-endian, one after another.
std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);

// A hash of a whole word list for interning rows and code blocks. It mixes every word,
// so lists that share a prefix (all exchange rows open with the same word) still spread.
struct WordListHash {
  std::size_t operator()(std::span<const std::uint32_t> words) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ words.size();
    for (std::uint32_t w : words) {
      h ^= w;
      h *= 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return static_cast<std::size_t>(h);
  }
};

// [address, address + size) of an allocation; "allocation address overflow" when the
// end does not fit 32 bits.
std::expected<TileRange, Error> allocation_range(const ryn_compiler::Allocation& allocation);

}  // namespace ryn_runtime
