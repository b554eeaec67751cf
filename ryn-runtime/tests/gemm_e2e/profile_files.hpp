/*
 * Reads a cycle-profile or memory-profile file from disk and checks that it holds exactly one
 * Cap'n Proto message in flat-array framing. It then converts the message's root, through the
 * generated reader accessors, into the package's plain structs. read_message does the file and
 * framing work and hands the root to a per-schema lambda. read_profile and read_memory_profile
 * supply those lambdas, walking tiles and then samples or regions in file order. Any failure
 * becomes an empty optional, so tests assert presence before reading fields.
 */
#pragma once
// Reads the program's cycle-profile and memory-profile files back through the
// generated accessors of their schemas (the system itself only writes them), into the
// package models, with the schema version each file carries.

#include <capnp/serialize.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "ryn_package/memory_profile.hpp"
#include "ryn_package/profile.hpp"
#include "ryn_support/file.hpp"
#include "schema/memory_profile.capnp.h"
#include "schema/profile.capnp.h"

namespace ryn_gemm_e2e::testing {

// Pairs the converted model with the schema version read from the same root, so a test checks both
// from one read.
template <class Model>
struct ReadBack {
  std::uint32_t schema_version = 0;
  Model model;
};

// One whole message in the stream framing, nothing after it; nothing when the file is
// missing or malformed.
template <class Root, class Convert>
auto read_message(const std::filesystem::path& path, Convert convert)
    -> std::optional<ReadBack<decltype(convert(std::declval<typename Root::Reader>()))>> {
  // The default GEMM's cycle profile takes about 88 MB.
  const auto bytes = ryn_support::read_file(path, std::uint64_t{1} << 30);
  // A read that yields nothing, or a length that is not a whole number of 8-byte words, gives
  // nothing; a 100-byte file, for example, leaves 4 bytes over and is rejected.
  if (!bytes || bytes->size() % sizeof(capnp::word) != 0) return std::nullopt;
  // The bytes are copied into a freshly allocated word array so the flat-array reader gets
  // word-aligned memory.
  auto words = kj::heapArray<capnp::word>(bytes->size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes->data(), bytes->size());
  std::optional<ReadBack<decltype(convert(std::declval<typename Root::Reader>()))>> out;
  // Exceptions raised on malformed data are caught here and leave out empty.
  kj::runCatchingExceptions([&] {
    // A traversal limit of max/8 words lifts the reader's default cap for large files; nesting may
    // go 64 levels deep.
    capnp::FlatArrayMessageReader reader(words,
                                         capnp::ReaderOptions{std::numeric_limits<std::uint64_t>::max() / 8, 64});
    auto root = reader.getRoot<Root>();
    // The message must end exactly at the last word, so a file with a second message or padding
    // after the first gives nothing.
    if (reader.getEnd() == words.end()) out.emplace(root.getSchemaVersion(), convert(root));
  });
  return out;
}

inline std::optional<ReadBack<ryn_package::ProfileReport>> read_profile(const std::filesystem::path& path) {
  return read_message<ryn_package::profile_capnp::Profile>(path, [](auto root) {
    ryn_package::ProfileReport report{root.getClockHz(), {}};
    for (auto tile : root.getTiles()) {
      ryn_package::TileProfile& t = report.tiles.emplace_back();
      t.physical_tile = tile.getPhysicalTile();
      for (auto sample : tile.getSamples()) {
        auto step = sample.getStep();
        ryn_package::CycleSample& s = t.samples.emplace_back();
        s.start_cycle = sample.getStartCycle();
        s.end_cycle = sample.getEndCycle();
        s.step.local_index = step.getLocalIndex();
        s.step.phase = step.getPhase();
        s.step.epoch = step.getEpoch();
        s.step.operation = step.getOperation().cStr();
        // The schema's enum is carried over by its numeric value.
        s.step.kind = static_cast<ryn_package::ProfileStepKind>(step.getKind());
        s.step.kernel = step.getKernel().cStr();
        for (auto entry : step.getMetadata())
          s.step.metadata.push_back({entry.getName().cStr(), entry.getValue().cStr()});
      }
    }
    return report;
  });
}

inline std::optional<ReadBack<ryn_package::memory_profile::MemoryProfile>> read_memory_profile(
    const std::filesystem::path& path) {
  return read_message<ryn_package::memory_profile_capnp::MemoryProfile>(path, [](auto root) {
    ryn_package::memory_profile::MemoryProfile profile{root.getMemoryBase(), root.getMemorySize(), {}};
    for (auto tile : root.getTiles()) {
      ryn_package::memory_profile::TileMemory& t = profile.tiles.emplace_back();
      t.logical_tile = static_cast<std::uint16_t>(tile.getLogicalTile());
      t.physical_tile = static_cast<std::uint16_t>(tile.getPhysicalTile());
      for (auto region : tile.getRegions()) {
        t.regions.push_back({.address = region.getAddress(),
                             .size = region.getSize(),
                             .category = region.getCategory().cStr(),
                             .name = region.getName().cStr(),
                             .tensor = region.getHasTensor() ? std::optional(region.getTensor()) : std::nullopt,
                             .live_from = region.getLiveFrom(),
                             .live_until = region.getLiveUntil()});
      }
    }
    return profile;
  });
}

}  // namespace ryn_gemm_e2e::testing
