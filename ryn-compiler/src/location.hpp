#pragma once
// A (tensor, tile) location as a hash key.

#include <cstddef>
#include <cstdint>

namespace ryn_compiler::detail {

struct LocationKey {
  std::uint64_t tensor = 0;
  std::uint16_t tile = 0;
  bool operator==(const LocationKey&) const = default;
};

struct LocationHash {
  std::size_t operator()(const LocationKey& key) const {
    // One multiply-xorshift round over both fields; fast and well spread for dense ids.
    std::uint64_t h = (key.tensor * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{key.tile} * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace ryn_compiler::detail
