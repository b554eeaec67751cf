#pragma once
// The allocator memory profile: per tile, every placed region with its address, size
// and the phases in which it is live.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ryn_package/error.hpp"
#include "ryn_package/file.hpp"

namespace ryn_package::memory_profile {

// `live_until` of a region held to the end of the program.
inline constexpr std::uint64_t live_to_end = std::numeric_limits<std::uint64_t>::max();

struct MemoryRegion {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string category;
  std::string name;
  std::optional<std::uint64_t> tensor;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;  // first phase in which the region is no longer live
  bool operator==(const MemoryRegion&) const = default;
};

struct TileMemory {
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;
  bool operator==(const TileMemory&) const = default;
};

struct MemoryProfile {
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  std::vector<TileMemory> tiles;
  bool operator==(const MemoryProfile&) const = default;

  // Writes the memory-profile file to `output` (closed on return). The only failure is
  // the stream's, as PackageError::Capnp; bytes already written stay.
  std::expected<void, PackageError> write(File output) const;
};

}  // namespace ryn_package::memory_profile
