#pragma once
// The cycle profile of one run: per physical tile, the start and end cycle of every
// profiled step with a description of the step.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ryn_package/error.hpp"
#include "ryn_package/file.hpp"

namespace ryn_package {

enum class ProfileStepKind : std::uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

struct ProfileMetadata {
  std::string name;
  std::string value;
  bool operator==(const ProfileMetadata&) const = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;  // empty where the step runs no kernel
  std::vector<ProfileMetadata> metadata;
  bool operator==(const ProfileStep&) const = default;
};

struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // in the tile's step order
  bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;
  bool operator==(const ProfileReport&) const = default;

  // Writes the cycle-profile file to `output` (closed on return). The only failure is
  // the stream's, as PackageError::Capnp; bytes already written stay.
  std::expected<void, PackageError> write(File output) const;
};

}  // namespace ryn_package
