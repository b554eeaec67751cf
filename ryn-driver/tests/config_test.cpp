// Device configuration replay.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ryn_support/log.hpp"
#include "sim_device.hpp"

namespace ryn_driver {
namespace {

using ::testing::ElementsAre;
using testing::open_sim;

// Builds an image as the replay reads it: the 8 magic bytes (the last one zero), then a 32-bit
// write count, then an offset and a value for each write. The total size is 12 + 8 * count, so one
// write gives 20 bytes.
std::vector<std::uint8_t> image(std::vector<std::pair<std::uint32_t, std::uint32_t>> writes) {
  std::vector<std::uint8_t> bytes = {'R', 'Y', 'N', 'C', 'F', 'G', '1', 0};
  auto put = [&](std::uint32_t v) {
    // The word is stored least significant byte first, so 0x2000 becomes 00 20 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(writes.size()));
  for (auto [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return bytes;
}

// Writes to 0x302C and 0x3030 are dropped from the replay. The others are issued in image order,
// including both writes to 0x2000. Then 0x302C and 0x3030 are cleared to zero, in that order. The
// log counts all 5 writes and the 2 that were skipped.
TEST(ConfigReplay, WritesInOrderSkippingHspRegistersThenClearsThem) {
  auto [sim, device] = open_sim(64);
  ryn_support::log::Capture capture;
  ASSERT_TRUE(device.replay_configuration(image({{0x3030, 5}, {0x2000, 7}, {0x5404, 1}, {0x302C, 9}, {0x2000, 8}})));
  EXPECT_THAT(testing::writes(*sim), ElementsAre("write 0x2000 = 0x7", "write 0x5404 = 0x1", "write 0x2000 = 0x8",
                                                 "write 0x302c = 0x0", "write 0x3030 = 0x0"));
  // The image's 5 for 0x3030 was skipped, and the clear left zero.
  EXPECT_EQ(sim->peek(0x3030), 0u);
  EXPECT_EQ(capture.with_message("replaying device configuration").at(0).field("register_writes")->to_text(), "5");
  EXPECT_EQ(capture.with_message("discarded captured HSP protocol writes").at(0).field("skipped_host_sync_writes")
                ->to_text(),
            "2");
}

// A count of zero gives a 12-byte image. The value 3 already in 0x302C is still cleared.
TEST(ConfigReplay, EmptyImageOnlyClears) {
  auto [sim, device] = open_sim(64);
  sim->poke(0x302C, 3);
  ryn_support::log::Capture capture;
  ASSERT_TRUE(device.replay_configuration(image({})));
  EXPECT_THAT(testing::writes(*sim), ElementsAre("write 0x302c = 0x0", "write 0x3030 = 0x0"));
  EXPECT_EQ(sim->peek(0x302C), 0u);
  EXPECT_EQ(capture.with_message("discarded captured HSP protocol writes").at(0).field("skipped_host_sync_writes")
                ->to_text(),
            "0");
}

TEST(ConfigReplay, RefusedImages) {
  auto good = image({{0x2000, 7}});
  // One byte short of the 12-byte header, so the image is refused before anything is logged.
  auto short_image = std::vector<std::uint8_t>(good.begin(), good.begin() + 11);
  auto no_zero = good;
  // Replaces the zero that ends the magic.
  no_zero[7] = '!';
  auto longer = good;
  longer.push_back(0);
  auto shorter = good;
  shorter.pop_back();
  auto huge_count = image({});
  huge_count[8] = huge_count[9] = huge_count[10] = huge_count[11] = 0xFF;  // 12 + 8 * count needs more than 32 bits
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
    // Whether "replaying device configuration" was logged. Header errors come before that message
    // and size errors after it.
    bool announced;
  };
  const std::vector<Case> cases = {
      {"11 bytes", short_image, "invalid device data: bad configuration image", false},
      {"magic without zero", no_zero, "invalid device data: bad configuration image", false},
      {"one byte more", longer, "invalid device data: bad configuration image size", true},
      {"one byte less", shorter, "invalid device data: bad configuration image size", true},
      {"huge count", huge_count, "invalid device data: bad configuration image size", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sim, device] = open_sim(64);
    ryn_support::log::Capture capture;
    auto r = device.replay_configuration(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // No refused image led to any register access.
    EXPECT_TRUE(sim->trace().empty());
    EXPECT_EQ(capture.with_message("replaying device configuration").size(), c.announced ? 1u : 0u);
  }
}

// 0x80000 fails the offset check. The write before it has been issued, the one after it never is,
// and the clearing step does not run.
TEST(ConfigReplay, InvalidOffsetStopsAfterTheWritesBeforeIt) {
  auto [sim, device] = open_sim(64);
  sim->poke(0x302C, 4);
  auto r = device.replay_configuration(image({{0x2000, 7}, {0x80000, 1}, {0x2004, 2}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid device data: configuration offset 0x80000");
  EXPECT_THAT(testing::writes(*sim), ElementsAre("write 0x2000 = 0x7"));
  EXPECT_EQ(sim->peek(0x302C), 4u);  // not cleared
}

TEST(ConfigReplay, ClearFailurePassesThrough) {
  auto [sim, device] = open_sim(64);
  // Keeps 0x3030 reading 2, so the read-back after its clear fails.
  sim->faults.forced_registers[0x3030] = 2;
  auto r = device.replay_configuration(image({{0x2000, 7}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid device data: HSP register 0x3030 did not clear: observed 2");
}

TEST(ConfigReplay, ReadU32) {
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  // Bytes are read little-endian from the given offset. Offset 2 leaves only 3 bytes, and offset
  // 100 lies past the end; both fail.
  EXPECT_EQ(read_u32(bytes, 0).value(), 0x04030201u);
  EXPECT_EQ(read_u32(bytes, 1).value(), 0x05040302u);
  EXPECT_EQ(read_u32(bytes, 2).error().display(), "invalid device data: truncated data");
  EXPECT_FALSE(read_u32(bytes, 100));
}

}  // namespace
}  // namespace ryn_driver
