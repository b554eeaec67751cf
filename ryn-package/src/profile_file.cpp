// The cycle-profile and memory-profile files: one Cap'n Proto message each.

#include <capnp/message.h>
#include <kj/exception.h>

#include "message_io.hpp"
#include "ryn_package/memory_profile.hpp"
#include "ryn_package/profile.hpp"
#include "schema/memory_profile.capnp.h"
#include "schema/profile.capnp.h"

namespace ryn_package {

namespace {

// Wraps the string's own buffer and length without copying, so the pointer is valid only while `s`
// lives unchanged; each Cap'n Proto text setter below copies the text into the message before
// returning, which is what makes this enough.
kj::StringPtr text_ptr(const std::string& s) { return kj::StringPtr(s.c_str(), s.size()); }

profile_capnp::StepKind step_kind(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange: return profile_capnp::StepKind::EXCHANGE;
    case ProfileStepKind::Compute: return profile_capnp::StepKind::COMPUTE;
    case ProfileStepKind::Synchronization: return profile_capnp::StepKind::SYNCHRONIZATION;
    case ProfileStepKind::Idle: return profile_capnp::StepKind::IDLE;
  }
  // The switch names every enumerator, so this return is reached only for a value outside the
  // enumeration, and such a value is written as EXCHANGE.
  return profile_capnp::StepKind::EXCHANGE;
}

void write_step(profile_capnp::ProfileStep::Builder out, const ProfileStep& step) {
  out.setLocalIndex(step.local_index);
  out.setPhase(step.phase);
  out.setEpoch(step.epoch);
  out.setOperation(text_ptr(step.operation));
  out.setKind(step_kind(step.kind));
  out.setKernel(text_ptr(step.kernel));
  // Cap'n Proto lists have a fixed length once initialised, so the list is created at its final
  // size and then filled element by element.
  auto metadata = out.initMetadata(detail::list_count(step.metadata.size()));
  for (std::size_t k = 0; k < step.metadata.size(); ++k) {
    metadata[k].setName(text_ptr(step.metadata[k].name));
    metadata[k].setValue(text_ptr(step.metadata[k].value));
  }
}

}  // namespace

// Builds the whole message in memory and then writes it in one call; any kj::Exception thrown
// while building or writing becomes a PackageError instead of escaping.
std::expected<void, PackageError> ProfileReport::write(File output) const {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<profile_capnp::Profile>();
    root.setSchemaVersion(3);
    root.setClockHz(clock_hz);
    auto out_tiles = root.initTiles(detail::list_count(tiles.size()));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const TileProfile& tile = tiles[i];
      auto t = out_tiles[i];
      t.setPhysicalTile(tile.physical_tile);
      auto samples = t.initSamples(detail::list_count(tile.samples.size()));
      for (std::size_t j = 0; j < tile.samples.size(); ++j) {
        const CycleSample& sample = tile.samples[j];
        auto s = samples[j];
        s.setStartCycle(sample.start_cycle);
        s.setEndCycle(sample.end_cycle);
        // initStep creates the nested step struct in place inside the sample, and write_step then
        // fills its fields.
        write_step(s.initStep(), sample.step);
      }
    }
    return detail::write_message(output, message);
  } catch (const kj::Exception& e) {
    return std::unexpected(detail::capnp_error(e));
  }
}

}  // namespace ryn_package

namespace ryn_package::memory_profile {

// Same build-then-write pattern as the cycle profile, with its own root type and schema version 1.
std::expected<void, PackageError> MemoryProfile::write(File output) const {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<memory_profile_capnp::MemoryProfile>();
    root.setSchemaVersion(1);
    root.setMemoryBase(memory_base);
    root.setMemorySize(memory_size);
    auto out_tiles = root.initTiles(detail::list_count(tiles.size()));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const TileMemory& tile = tiles[i];
      auto t = out_tiles[i];
      t.setLogicalTile(tile.logical_tile);
      t.setPhysicalTile(tile.physical_tile);
      auto regions = t.initRegions(detail::list_count(tile.regions.size()));
      for (std::size_t j = 0; j < tile.regions.size(); ++j) {
        const MemoryRegion& region = tile.regions[j];
        auto r = regions[j];
        r.setAddress(region.address);
        r.setSize(region.size);
        r.setCategory(text_ptr(region.category));
        r.setName(text_ptr(region.name));
        // An absent tensor is stored as the flag false plus tensor 0, so a reader must consult the
        // flag: the number alone cannot tell "no tensor" from tensor 0.
        r.setHasTensor(region.tensor.has_value());
        r.setTensor(region.tensor.value_or(0));
        r.setLiveFrom(region.live_from);
        r.setLiveUntil(region.live_until);
      }
    }
    return detail::write_message(output, message);
  } catch (const kj::Exception& e) {
    return std::unexpected(detail::capnp_error(e));
  }
}

}  // namespace ryn_package::memory_profile
