// Tests of the cycle and memory profile files.

#include <cerrno>
#include <cstring>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "files.hpp"
#include "ryn_package/memory_profile.hpp"
#include "ryn_package/profile.hpp"
#include "schema/memory_profile.capnp.h"
#include "schema/profile.capnp.h"

namespace ryn_package {
namespace {

using testing::MemoryFile;

// Copies the bytes into a word-aligned heap array, because the flat-array reader takes words
// rather than raw bytes. The size check fails the test when the length is not a multiple of eight
// bytes, since the integer division would silently drop the tail. A failed ASSERT here returns
// only from decode, so `look` is then never called.
template <class Root, class F>
void decode(const std::vector<std::uint8_t>& bytes, F&& look) {
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  ASSERT_EQ(words.size() * sizeof(capnp::word), bytes.size());
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::FlatArrayMessageReader reader(words);
  look(reader.getRoot<Root>());
}

TEST(ProfileFile, StoresEveryStepInModelOrder) {
  ProfileReport report{1'500'000'000, {}};
  TileProfile tile{900, {}};
  tile.samples.push_back(CycleSample{
      ProfileStep{0, 2, 1, "exchange", ProfileStepKind::Exchange, "", {}}, 10, 20});
  tile.samples.push_back(CycleSample{ProfileStep{1, 3, 0, "gemm", ProfileStepKind::Compute, "gemm_f32",
                                                 {{"rows", "64"}, {"role", "large"}}},
                                     20, 400});
  tile.samples.push_back(CycleSample{ProfileStep{2, 4, 0, "idle", ProfileStepKind::Idle, "", {}}, 400, 401});
  // The second tile has no samples, so the test also covers an empty sample list next to a full
  // one.
  report.tiles = {tile, TileProfile{3, {}}};

  MemoryFile file;
  ASSERT_TRUE(report.write(file.handle()));
  // Every field of every sample is compared with the in-memory step it came from, so the order of
  // the samples in the file must match the order in `tile.samples`.
  decode<profile_capnp::Profile>(file.contents(), [&](profile_capnp::Profile::Reader root) {
    EXPECT_EQ(root.getSchemaVersion(), 3u);
    EXPECT_EQ(root.getClockHz(), 1'500'000'000u);
    ASSERT_EQ(root.getTiles().size(), 2u);
    EXPECT_EQ(root.getTiles()[1].getPhysicalTile(), 3u);
    EXPECT_EQ(root.getTiles()[1].getSamples().size(), 0u);
    auto samples = root.getTiles()[0].getSamples();
    ASSERT_EQ(samples.size(), 3u);
    for (unsigned i = 0; i < samples.size(); ++i) {
      const CycleSample& want = tile.samples[i];
      auto s = samples[i];
      EXPECT_EQ(s.getStartCycle(), want.start_cycle);
      EXPECT_EQ(s.getEndCycle(), want.end_cycle);
      auto step = s.getStep();
      EXPECT_EQ(step.getLocalIndex(), want.step.local_index);
      EXPECT_EQ(step.getPhase(), want.step.phase);
      EXPECT_EQ(step.getEpoch(), want.step.epoch);
      EXPECT_EQ(std::string(step.getOperation().cStr()), want.step.operation);
      EXPECT_EQ(static_cast<int>(step.getKind()), static_cast<int>(want.step.kind));
      EXPECT_EQ(std::string(step.getKernel().cStr()), want.step.kernel);
      // An empty metadata list is stored, not left out.
      EXPECT_TRUE(step.hasMetadata());
      ASSERT_EQ(step.getMetadata().size(), want.step.metadata.size());
      for (unsigned k = 0; k < want.step.metadata.size(); ++k) {
        EXPECT_EQ(std::string(step.getMetadata()[k].getName().cStr()), want.step.metadata[k].name);
        EXPECT_EQ(std::string(step.getMetadata()[k].getValue().cStr()), want.step.metadata[k].value);
      }
    }
    // Reads the raw data section of the third step instead of the generated enum getter. The byte
    // at offset 12 must hold 3 for the idle kind, so this checks the stored value itself and not
    // only the mapping back to ProfileStepKind.
    auto data = capnp::AnyStruct::Reader(samples[2].getStep()).getDataSection();
    EXPECT_EQ(data[12], 3);  // idle
  });

  MemoryFile empty;
  // The extra parentheses keep the comma inside the braces from splitting the macro argument.
  ASSERT_TRUE((ProfileReport{42, {}}.write(empty.handle())));
  decode<profile_capnp::Profile>(empty.contents(), [](profile_capnp::Profile::Reader root) {
    EXPECT_EQ(root.getSchemaVersion(), 3u);
    EXPECT_EQ(root.getClockHz(), 42u);
    // An empty tile list is still present in the file, just as empty metadata is.
    EXPECT_TRUE(root.hasTiles());
    EXPECT_EQ(root.getTiles().size(), 0u);
  });
}

TEST(MemoryProfileFile, StoresRegionsWithOptionalTensors) {
  using namespace memory_profile;
  MemoryProfile profile{0x4C000, 0x9C000, {}};
  // The second region has no tensor and lives to the end, which covers both optional encodings
  // against the first region's plain values.
  profile.tiles.push_back(TileMemory{5, 900,
                                     {MemoryRegion{0xA0000, 0x4000, "home", "left[0,1]", 0, 0, 3},
                                      MemoryRegion{0x50000, 0x100, "staging", "exchange", std::nullopt, 2, live_to_end}}});
  profile.tiles.push_back(TileMemory{6, 901, {}});

  MemoryFile file;
  ASSERT_TRUE(profile.write(file.handle()));
  decode<memory_profile_capnp::MemoryProfile>(file.contents(), [&](memory_profile_capnp::MemoryProfile::Reader root) {
    EXPECT_EQ(root.getSchemaVersion(), 1u);
    EXPECT_EQ(root.getMemoryBase(), 0x4C000u);
    EXPECT_EQ(root.getMemorySize(), 0x9C000u);
    ASSERT_EQ(root.getTiles().size(), 2u);
    auto tile = root.getTiles()[0];
    EXPECT_EQ(tile.getLogicalTile(), 5u);
    EXPECT_EQ(tile.getPhysicalTile(), 900u);
    auto regions = tile.getRegions();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].getAddress(), 0xA0000u);
    EXPECT_EQ(regions[0].getSize(), 0x4000u);
    EXPECT_EQ(std::string(regions[0].getCategory().cStr()), "home");
    EXPECT_EQ(std::string(regions[0].getName().cStr()), "left[0,1]");
    // The first region uses tensor 0, the same number an absent tensor is stored as, so only the
    // hasTensor flag tells the two regions apart.
    EXPECT_TRUE(regions[0].getHasTensor());  // tensor 0 is a tensor
    EXPECT_EQ(regions[0].getTensor(), 0u);
    EXPECT_EQ(regions[0].getLiveUntil(), 3u);
    EXPECT_FALSE(regions[1].getHasTensor());
    EXPECT_EQ(regions[1].getTensor(), 0u);
    EXPECT_EQ(regions[1].getLiveFrom(), 2u);
    // live_to_end is stored as the all-ones 64-bit value.
    EXPECT_EQ(regions[1].getLiveUntil(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(root.getTiles()[1].getRegions().size(), 0u);
  });
}

// A write the file system refuses is the operating system's error.
TEST(ProfileFiles, WriteFailureIsAnIoError) {
  // Writes to /dev/full fail with ENOSPC, so this file produces a real write error from the
  // operating system.
  auto full = File::create("/dev/full");
  ASSERT_TRUE(full);
  // write takes the file by move, so each report needs its own freshly opened handle.
  auto failed = ProfileReport{1, {TileProfile{1, {}}}}.write(std::move(*full));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), PackageError(ryn_support::IoError::from_errno(ENOSPC)));

  auto full_again = File::create("/dev/full");
  ASSERT_TRUE(full_again);
  // Even a default, empty memory profile writes bytes, so its write also reaches the failing
  // device and reports the same ENOSPC error.
  auto memory = memory_profile::MemoryProfile{}.write(std::move(*full_again));
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error(), PackageError(ryn_support::IoError::from_errno(ENOSPC)));
}

}  // namespace
}  // namespace ryn_package
