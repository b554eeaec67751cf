// The application loader against the simulated device.

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The builder's vector growth trips false bounds warnings of g++ 12 once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "elf_builder.hpp"
#pragma GCC diagnostic pop

#include "ryn_driver/loader.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/log.hpp"
#include "sample_package.hpp"
#include "sim_device.hpp"

namespace ryn_driver {
namespace {

using ::testing::ElementsAre;
using ryn_elf::testing::BSegment;
using ryn_elf::testing::ElfBuilder;
using testing::open_sim;
using testing::sample_package;

std::vector<std::uint8_t> bootloader_elf(std::vector<BSegment> segments) {
  ElfBuilder builder(ryn_elf::ElfClass::Elf32, ryn_elf::ByteOrder::Little, 248, ET_EXEC);
  for (auto& s : segments) builder.segment(std::move(s));
  return builder.build();
}

std::vector<std::uint8_t> bootloader_elf(std::size_t bytes) {
  return bootloader_elf({BSegment{PT_LOAD, 0x4C000, bytes, testing::pattern(bytes, 77)}});
}

// Loader::create keeps the one PT_LOAD segment at 0x4C000 with nonzero memsz and pads its file
// bytes with zeros to a multiple of 1024. For example, 1500 bytes become 2048 and 1024 stay 1024.
// More than 4096 bytes, a second such segment, no such segment, or one with no file bytes is
// refused.
TEST(LoaderCreate, TakesTheOneNonEmptySegmentAt4C000) {
  auto code = [](std::size_t n) { return testing::pattern(n, 5); };
  struct Case {
    const char* name;
    std::vector<BSegment> segments;
    // Padded size the loader must report; only read when `error` is null.
    std::size_t padded;  // 0: refused
    const char* error;
  };
  const std::vector<Case> cases = {
      {"1500 bytes", {{PT_LOAD, 0x4C000, 1500, code(1500)}}, 2048, nullptr},
      {"4096 bytes", {{PT_LOAD, 0x4C000, 4096, code(4096)}}, 4096, nullptr},
      {"1024 bytes", {{PT_LOAD, 0x4C000, 1024, code(1024)}}, 1024, nullptr},
      {"others ignored",
       {{PT_LOAD, 0x4C000, 0, {}}, {PT_LOAD, 0x50000, 64, code(64)}, {PT_NOTE, 0x4C000, 8, code(8)},
        {PT_LOAD, 0x4C000, 8192, code(100)}},
       1024, nullptr},
      {"4097 bytes", {{PT_LOAD, 0x4C000, 4097, code(4097)}}, 0,
       "invalid device data: bootloader exceeds descriptor area"},
      {"two segments", {{PT_LOAD, 0x4C000, 16, code(16)}, {PT_LOAD, 0x4C000, 16, code(16)}}, 0,
       "invalid device data: multiple bootloader load segments"},
      {"none", {{PT_LOAD, 0x4C000, 0, code(16)}, {PT_LOAD, 0x4D000, 16, code(16)}}, 0,
       "invalid device data: missing bootloader segment"},
      {"no file bytes", {{PT_LOAD, 0x4C000, 2048, {}}}, 0,
       "invalid device data: bootloader segment has no file bytes"},
  };
  // One simulator serves every case, so the trace check at the end covers every create call,
  // accepted or refused.
  auto [sim, device] = open_sim(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto elf = bootloader_elf(c.segments);
    auto loader = Loader::create(device, elf);
    if (c.error == nullptr) {
      ASSERT_TRUE(loader) << loader.error().display();
      EXPECT_EQ(loader->bootloader().size(), c.padded);
      // Finds the taken segment with the same rule the loader applies, so the expected bytes come
      // from the case table rather than being written out again.
      const auto& taken = std::find_if(c.segments.begin(), c.segments.end(), [](const BSegment& s) {
                            return s.vaddr == 0x4C000 && s.memsz != 0 && s.type == PT_LOAD;
                          })->data;
      EXPECT_TRUE(std::equal(taken.begin(), taken.end(), loader->bootloader().begin()));
      // Everything after the segment's file bytes, up to the padded size, must be zero.
      EXPECT_TRUE(std::all_of(loader->bootloader().begin() + static_cast<long>(taken.size()),
                              loader->bootloader().end(), [](auto b) { return b == 0; }));
    } else {
      ASSERT_FALSE(loader);
      EXPECT_EQ(loader.error().display(), c.error);
    }
  }
  // Creating a loader only parses the ELF; no register access may reach the device.
  EXPECT_TRUE(sim->trace().empty());
}

TEST(LoaderCreate, ReaderErrorsBecomeElfErrors) {
  auto [sim, device] = open_sim(64);
  std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'e', 'l', 'f'};
  // Bytes that are not an ELF must fail in the reader and come back as an Elf-kind error that
  // keeps the reader's error as its cause.
  auto bad = Loader::create(device, junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DriverError::Kind::Elf);
  EXPECT_TRUE(bad.error().display().starts_with("ELF error: "));
  ASSERT_TRUE(bad.error().cause());

  // This segment is rejected by the ELF reader itself, not by the loader's segment rules, so it
  // too must come back as an Elf-kind error.
  auto outside = bootloader_elf({BSegment{PT_LOAD, 0x4C000, 64, {}, 0x100000, 64}});
  auto r = Loader::create(device, outside);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DriverError::Kind::Elf);
}

TEST(LoaderBootloader, AutoloaderSequenceFor2048BytesAnd1472Tiles) {
  auto [sim, device] = open_sim();
  auto loader = Loader::create(device, bootloader_elf(2048));
  ASSERT_TRUE(loader);
  ryn_support::log::Capture capture;
  // Capture is set up before the install, so the log event checked at the end is the one this call
  // emits.
  ASSERT_TRUE(loader->install_bootloader(1472));

  // Each expected trace line is derived from the 2048-byte image: its 512 words go one by one to
  // 0x2070, with a read of 0x2068 after every 32nd word. The later values are built from 2 (2048
  // over 1024) and 1471 (the last of 1472 tiles).
  std::vector<std::string> expected = {"write 0x2068 = 0x0"};
  for (std::uint32_t i = 0; i < 512; ++i) {
    std::uint32_t word;
    // The word is taken in host order, as the loader is expected to write it.
    std::memcpy(&word, loader->bootloader().data() + 4 * i, 4);
    expected.push_back(fmt::format("write 0x2070 = {:#x}", word));
    if (i % 32 == 31) expected.push_back("read 0x2068 = 0x0");
  }
  // From here the 0x206c write and the 0x2068 write appear twice, once with the size-derived value
  // and once with the tile-derived value. Each pair is followed by a busy read and then an idle
  // read.
  expected.push_back(fmt::format("write 0x206c = {:#x}", (2u << 10) | 0x2000000));
  expected.push_back(fmt::format("write 0x2068 = {:#x}", 0x3Fu | 0x100100));
  // The autoloader is busy for 50 µs: one read while busy, a sleep, one read when idle.
  expected.push_back(fmt::format("read 0x2068 = {:#x}", 0x3Fu | 0x100100));
  expected.push_back(fmt::format("read 0x2068 = {:#x}", 0x3Fu | 0x100000));
  expected.push_back(fmt::format("write 0x206c = {:#x}", 2u | 0x209C000));
  expected.push_back(fmt::format("write 0x2068 = {:#x}", 0x3Fu | (1471u << 9) | 0x100));
  expected.push_back(fmt::format("read 0x2068 = {:#x}", 0x3Fu | (1471u << 9) | 0x100));
  expected.push_back(fmt::format("read 0x2068 = {:#x}", 0x3Fu | (1471u << 9)));
  EXPECT_EQ(testing::described(*sim), expected);

  EXPECT_EQ(sim->installed_tiles(), 1472u);
  EXPECT_EQ(sim->bootloader(), loader->bootloader());
  // The last tile must hold the image at 0x4C000, so the install reached tile 1471.
  EXPECT_EQ(sim->tile(1471).memory.bytes(0x4C000, 2048), loader->bootloader());
  EXPECT_TRUE(sim->violations().empty());
  auto event = capture.with_message("installing secondary bootloader");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0].field("bootloader_bytes")->to_text(), "2048");
}

#ifdef RYN_SDK_BOOTLOADER
TEST(LoaderBootloader, InstallsTheSdkBootloaderImage) {
  std::ifstream file(RYN_SDK_BOOTLOADER, std::ios::binary);
  ASSERT_TRUE(file) << RYN_SDK_BOOTLOADER;
  // Reads the whole file in binary mode; the iterator pair copies it byte for byte into the
  // vector.
  std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto [sim, device] = open_sim();
  auto loader = Loader::create(device, elf);
  ASSERT_TRUE(loader) << loader.error().display();
  // The SDK image may have any length, so only the padding rule is checked here.
  EXPECT_EQ(loader->bootloader().size() % 1024, 0u);
  ASSERT_TRUE(loader->install_bootloader(1472));
  EXPECT_EQ(sim->bootloader(), loader->bootloader());
  EXPECT_TRUE(sim->violations().empty());
}
#endif

TEST(LoaderBootloader, TileCountsTheCommandCannotHold) {
  auto [sim, device] = open_sim(64);
  auto loader = Loader::create(device, bootloader_elf(1024));
  for (std::uint32_t count : {0u, 2049u}) {
    EXPECT_EQ(loader->install_bootloader(count).error().display(),
              "invalid device data: tile count is not complete loader batches");
  }
  // The count check must come before any register access.
  EXPECT_TRUE(sim->trace().empty());
}

TEST(LoaderBootloader, StuckAutoloaderTimesOutUnwrapped) {
  auto [sim, device] = open_sim(64);
  sim->faults.autoloader_stuck = true;
  auto loader = Loader::create(device, bootloader_elf(1024));
  // `load` installs the bootloader itself, so the stuck autoloader stops it there. The timeout
  // comes back without the context prefix that batch and mark timeouts carry.
  auto r = loader->load(sample_package(64), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "device timeout: hardware autoloader");
}

// The whole Q450: 23 batches, the final mark, and every tile's memory as packaged.
TEST(LoaderLoad, Q450PackageLoadsInto1472Tiles) {
  auto [sim, device] = open_sim();
  auto app = sample_package(1472);
  auto loader = Loader::create(device, bootloader_elf(2048));
  ASSERT_TRUE(loader);
  ryn_support::log::Capture capture;
  auto r = loader->load(app, 0);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(sim->violations().empty()) << sim->violations().front();

  // 1472 tiles in 64-tile batches is 23 batches. With final_mark 0, the initial mark written is
  // the batch count, 23.
  EXPECT_EQ(sim->batches_taken(), 23u);
  EXPECT_EQ(sim->initial_mark(), 23u);
  EXPECT_EQ(sim->stage(), ryn_sim::Stage::Running);
  // Keeps only writes to GS1 (0x302C) and the simulator's consumption of those marks, so each
  // handshake shows up as a pair.
  auto gs1 = testing::described(*sim, [](const auto& e) {
    return (e.kind == ryn_sim::TraceKind::Write || e.kind == ryn_sim::TraceKind::MarkConsumed) && e.a == 0x302C;
  });
  // 23 batches, the execute step and the initial synchronisation make 25 handshakes, each a write
  // and a consumption. Even indices 44, 46 and 48 are therefore the writes of the last three.
  ASSERT_EQ(gs1.size(), 2 * 25u);
  EXPECT_EQ(gs1[44], "write 0x302c = 0x1");    // the last batch
  EXPECT_EQ(gs1[46], "write 0x302c = 0x1");    // execute
  EXPECT_EQ(gs1[48], "write 0x302c = 0x17");   // initial synchronisation: 23 batches
  for (std::uint32_t t = 0; t < 1472; ++t) {
    auto image = app.tile_image(t).value();
    // Each tile's packaged image must sit at 0x4C010, the address the secondary loader expects.
    ASSERT_EQ(sim->tile(t).memory.bytes(0x4C010, static_cast<std::uint32_t>(image.size())), image) << "tile " << t;
    ASSERT_EQ(sim->tile(t).contexts[0].state, ryn_sim::running);
  }

  auto batches = capture.with_message("submitting application tile batch");
  ASSERT_EQ(batches.size(), 23u);
  // Batch 22 is the last batch and starts at tile 22 × 64 = 1408.
  EXPECT_EQ(batches[22].field("first_tile")->to_text(), "1408");
  EXPECT_EQ(capture.with_message("loading application").at(0).field("final_mark")->to_text(), "0");
  EXPECT_EQ(capture.with_message("application loaded and initial synchronization completed").size(), 1u);

  // Exchange buffers and CCSR are operational again, and the transport is detached.
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(sim->peek(xb::address(i)), xb::control(i / 8));
  // The CCSR must be back at the value it has in normal operation once loading ends.
  EXPECT_EQ(sim->peek(reg::ccsr), 0xE06u);
  EXPECT_TRUE(sim->attachments().empty());
}

TEST(LoaderLoad, OneBatchAndFinalMarks) {
  struct Case {
    std::uint32_t final_mark;
    std::optional<std::uint32_t> written;  // none: refused
  };
  // A final mark of 0 is replaced by the batch count, which is 1 for 64 tiles. Other values up to
  // 0xFFFF are written as given, and 0x10000 is refused because marks must fit in 16 bits.
  for (Case c : {Case{0, 1}, Case{77, 77}, Case{0xFFFF, 0xFFFF}, Case{0x10000, std::nullopt}}) {
    // A fresh simulator per case, so batch counts and marks do not carry over between cases.
    auto [sim, device] = open_sim(64);
    auto loader = Loader::create(device, bootloader_elf(1024));
    auto r = loader->load(sample_package(64), c.final_mark);
    if (c.written) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(sim->batches_taken(), 1u);
      EXPECT_EQ(sim->initial_mark(), c.written);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "invalid device data: HSP mark out of range");
      // A refused mark must also leave no host buffer attached.
      EXPECT_TRUE(sim->attachments().empty());
    }
  }
}

TEST(LoaderLoad, RefusedPackages) {
  // Builds a valid 64-tile package and then replaces one tile's segments, so only that tile's
  // start address is wrong.
  auto starts_at = [](std::uint32_t tile, std::vector<ryn_package::Segment> segments) {
    auto app = sample_package(64);
    app.tiles[tile].segments = std::move(segments);
    return app;
  };
  struct Case {
    const char* name;
    ryn_package::Application app;
    const char* error;
    bool touches_device;
  };
  std::vector<Case> cases;
  cases.push_back({"no tiles", ryn_package::Application{},
                   "package error: invalid package: application has no tiles", false});
  // 32 and 65 are not whole batches. 2112 is 33 batches, one more than the 2048-tile maximum.
  for (std::uint32_t count : {32u, 65u, 2112u}) {
    cases.push_back({"count", sample_package(count), "invalid device data: tile count is not complete loader batches",
                     false});
  }
  // The bootloader runs on tiles 0 to 63 only: a package naming any other tile is refused
  // before the device is touched, not left to hang the device at the tile's batch.
  auto moved = [](std::uint32_t index, std::uint32_t physical) {
    auto app = sample_package(64);
    app.tiles[index].physical_tile = physical;
    return app;
  };
  cases.push_back({"next tile", moved(5, 64),
                   "invalid device data: tile 64 is beyond the 64 tiles the bootloader is installed on", false});
  cases.push_back({"last tile of the chip", moved(63, 1471),
                   "invalid device data: tile 1471 is beyond the 64 tiles the bootloader is installed on", false});
  cases.push_back({"beyond the chip", moved(0, 0xFFFFFFFF),
                   "invalid device data: tile 4294967295 is beyond the 64 tiles the bootloader is installed on",
                   false});
  // 311296 in the message is 0x4C000 in decimal. The error comes from a later check than the
  // tile-number checks, so by then the device has already been touched.
  cases.push_back({"starts at 0x4c000", starts_at(5, {ryn_package::Segment{0x4C000, 0x100, 0, 0, 8, 5}}),
                   "invalid device data: tile 5 begins at Some(311296), not secondary-loader address 0x4c010", true});
  cases.push_back({"no segments", starts_at(9, {}),
                   "invalid device data: tile 9 begins at None, not secondary-loader address 0x4c010", true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sim, device] = open_sim(64);
    auto loader = Loader::create(device, bootloader_elf(1024));
    auto r = loader->load(c.app, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // Count and tile-number errors must leave an empty trace. Start-address errors come up once
    // the device is in use, yet must still detach the transport.
    EXPECT_EQ(sim->trace().empty(), !c.touches_device);
    EXPECT_TRUE(sim->attachments().empty());
  }
}

TEST(LoaderLoad, LargestTileCount) {
  auto [sim, device] = open_sim(2048);
  auto loader = Loader::create(device, bootloader_elf(1024));
  ryn_sim::Simulator& s = *sim;
  // Tracing is turned off for the 2048-tile load; the test checks only batch and mark counts.
  s.set_tracing(false);
  ASSERT_TRUE(loader->load(sample_package(2048, {0x100, 0x100, 0x100, 0x100, 0x100}), 0));
  // 2048 tiles is 32 batches, and the default final mark makes the initial mark 32.
  EXPECT_EQ(s.batches_taken(), 32u);
  EXPECT_EQ(s.initial_mark(), 32u);
}

// Tiles in any package order: batch 0 carries tiles 127 down to 64 and batch 1 the rest.
TEST(LoaderLoad, TilesInAnyOrderBelowTheInstalledCount) {
  auto [sim, device] = open_sim(128);
  sim->set_tracing(false);
  auto app = sample_package(128);
  // Reversing puts physical tiles 127 to 64 first in the package, so batch 0 holds package entries
  // 0 to 63 whatever their tile numbers.
  std::reverse(app.tiles.begin(), app.tiles.end());
  auto loader = Loader::create(device, bootloader_elf(1024));
  auto r = loader->load(app, 0);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(sim->violations().empty());
  EXPECT_EQ(sim->batches_taken(), 2u);
  for (std::uint32_t t : {0u, 63u, 64u, 127u}) {
    // Checks tiles at both ends of both batches. Each must get its own image whatever its position
    // in the package.
    auto image = app.tile_image(t).value();
    EXPECT_EQ(sim->tile(t).memory.bytes(0x4C010, static_cast<std::uint32_t>(image.size())), image) << t;
  }
}

// 60 tiles of 644 frames and 4 of 645 end exactly at the transport's end; one more
// tile of 645 frames does not fit.
TEST(LoaderLoad, TransportLimit) {
  auto package = [](std::uint32_t large) {
    ryn_package::Application app;
    std::uint64_t blob = app.add_blob(testing::pattern(64, 1));
    for (std::uint32_t t = 0; t < 64; ++t) {
      // Small tiles carry 644 × 992 bytes: 992 data bytes fill one 1024-byte frame, as the
      // FrameLayout test shows. Large tiles run from 0x4C010 to 0xE8000.
      std::uint32_t size = t < 64 - large ? 644 * 992 : 0xE8000 - 0x4C010;
      app.tiles.push_back(ryn_package::TileImage{t, 0x4C010, 0, 0x50200, {{0x4C010, size, blob, 0, 64, 5}}});
    }
    return app;
  };
  // The logged transport size is the 0x1000-byte descriptor area plus all frames of the one batch.
  static_assert(0x1000 + (60 * 644 + 4 * 645) * 1024 == 0x2842000);
  {
    auto [sim, device] = open_sim(64);
    sim->set_tracing(false);
    auto loader = Loader::create(device, bootloader_elf(1024));
    ryn_support::log::Capture capture;
    auto r = loader->load(package(4), 0);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(sim->violations().empty());
    EXPECT_EQ(capture.with_message("submitting application tile batch").at(0).field("transport_bytes")->to_text(),
              std::to_string(0x2842000));
    // Tile 63 is a large tile at the very end of the transport, and its first 64 bytes are the
    // blob.
    EXPECT_EQ(sim->tile(63).memory.bytes(0x4C010, 64), testing::pattern(64, 1));
  }
  {
    auto [sim, device] = open_sim(64);
    auto loader = Loader::create(device, bootloader_elf(1024));
    auto r = loader->load(package(5), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid device data: tile batch exceeds transport");
    // The size check fails before any batch is handed over, and the transport is still detached.
    EXPECT_EQ(sim->batches_taken(), 0u);
    EXPECT_TRUE(sim->attachments().empty());
  }
}

// What the device reads at every batch hand-over: the transport as a full zero fill with
// the batch on top would leave it, compared at each mark 1 on GS1 before the device
// takes the batch. The batches shrink and grow, so bytes of a longer batch lie past the
// end of a shorter one.
struct HandOverCheck {
  // Port of the simulator that every call is forwarded to.
  Port inner;
  ryn_sim::Simulator* sim = nullptr;
  const ryn_package::Application* app = nullptr;
  // How many GS1 writes of 1 to check, one per application batch. Later writes of 1, such as
  // execute, are ignored once this many are counted.
  std::size_t batches = 0;
  std::size_t handed_over = 0;
  std::vector<std::string> mismatches;

  // Builds the whole transport as the loader should leave it for one batch. For each slot s, the
  // 8-byte descriptor at 8·s holds the little-endian frame offset and frame count. The frames are
  // laid end to end from descriptor_area, and everything else stays zero.
  std::vector<std::uint8_t> full_fill(std::size_t batch) const {
    std::vector<std::uint8_t> expected(loading::transport_size, 0);
    std::uint64_t cursor = loading::descriptor_area;
    for (std::uint32_t s = 0; s < loading::batch_tiles; ++s) {
      // Batches are read by package order, so this matches the loader only for packages given in
      // tile order, as the test below uses.
      const auto& tile = app->tiles[batch * loading::batch_tiles + s];
      auto image = app->tile_image(tile.physical_tile).value();
      // Images shorter than minimum_image are zero-extended before framing, so the frame count
      // matches what the loader sends.
      if (image.size() < loading::minimum_image) image.resize(loading::minimum_image, 0);
      auto frames = frame_tile(tile.physical_tile, image).value();
      ryn_support::store_le32(expected.data() + 8 * s, static_cast<std::uint32_t>(cursor));
      ryn_support::store_le32(expected.data() + 8 * s + 4, static_cast<std::uint32_t>(frames.size() / 1024));
      std::copy(frames.begin(), frames.end(), expected.begin() + static_cast<long>(cursor));
      cursor += frames.size();
    }
    return expected;
  }

  void on_write(std::uint32_t offset, std::uint32_t value) {
    // Only GS1 writes of 1 mark a hand-over, and they are counted until every batch has been
    // checked.
    if (offset != reg::gs1 || value != 1 || handed_over >= batches) return;
    // The host buffer is read before the write is forwarded, so the comparison sees what the
    // device will take.
    std::span<const std::uint8_t> seen = sim->host_buffer(loading::transport_index);
    const auto expected = full_fill(handed_over);
    auto differ = std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
    // A size difference counts as a mismatch even when the shorter range matches.
    if (differ.first != seen.end() || seen.size() != expected.size()) {
      mismatches.push_back(fmt::format("batch {} differs at byte {:#x}", handed_over, differ.first - seen.begin()));
    }
    ++handed_over;
  }

  // The simulator's port with every register write seen first by `on_write`.
  Port port() {
    // The copy's context is `this`, so this object must stay in place and outlive any device
    // opened with the returned port. Each callback casts the context back and calls the inner port
    // with its own context.
    Port wrapped = inner;
    wrapped.context = this;
    wrapped.open = [](void* c, const char* path, int flags) {
      auto* check = static_cast<HandOverCheck*>(c);
      return check->inner.open(check->inner.context, path, flags);
    };
    wrapped.map = [](void* c, int fd, std::size_t length, int protection, int flags, std::uint64_t offset) {
      auto* check = static_cast<HandOverCheck*>(c);
      return check->inner.map(check->inner.context, fd, length, protection, flags, offset);
    };
    wrapped.unmap = [](void* c, void* window, std::size_t length) {
      auto* check = static_cast<HandOverCheck*>(c);
      return check->inner.unmap(check->inner.context, window, length);
    };
    wrapped.close = [](void* c, int fd) {
      auto* check = static_cast<HandOverCheck*>(c);
      return check->inner.close(check->inner.context, fd);
    };
    wrapped.control = [](void* c, int fd, std::uint64_t request, std::uint64_t argument) {
      auto* check = static_cast<HandOverCheck*>(c);
      return check->inner.control(check->inner.context, fd, request, argument);
    };
    wrapped.read32 = [](void* c, void* window, std::uint32_t offset) {
      auto* check = static_cast<HandOverCheck*>(c);
      return check->inner.read32(check->inner.context, window, offset);
    };
    wrapped.write32 = [](void* c, void* window, std::uint32_t offset, std::uint32_t value) {
      auto* check = static_cast<HandOverCheck*>(c);
      // on_write runs before the write is forwarded, so the check takes place before the simulator
      // consumes the mark.
      check->on_write(offset, value);
      check->inner.write32(check->inner.context, window, offset, value);
    };
    wrapped.now = [](void* c) {
      auto* check = static_cast<HandOverCheck*>(c);
      return check->inner.now(check->inner.context);
    };
    wrapped.sleep = [](void* c, std::int64_t nanoseconds) {
      auto* check = static_cast<HandOverCheck*>(c);
      check->inner.sleep(check->inner.context, nanoseconds);
    };
    wrapped.release = [](void* c) {
      auto* check = static_cast<HandOverCheck*>(c);
      // The inner port may have no release callback, so it is called only when set.
      if (check->inner.release != nullptr) check->inner.release(check->inner.context);
    };
    return wrapped;
  }
};

TEST(LoaderLoad, EveryHandOverMatchesAFullZeroFill) {
  // Initial data per batch: long, short, longer than the first, short again.
  const std::uint32_t data_memory[] = {0x30000, 0x1000, 0x50000, 0x8000};
  auto app = sample_package(256, {0x2000, 0x1000, 0x800, 0x1000, 0x400});
  for (std::uint32_t t = 0; t < 256; ++t) {
    // Within a batch the tiles differ too, so the batch's end is not a multiple of 64 tiles.
    app.tiles[t].segments.back().memory_size = data_memory[t / 64] + (t % 7) * 0x1400;
  }
  auto sim = std::make_shared<ryn_sim::Simulator>(256);
  sim->set_tracing(false);
  // Aggregate order: inner port, simulator, package, and 4 batches for 256 tiles.
  HandOverCheck check{ryn_sim::port(sim), sim.get(), &app, 4};
  auto device = Device::open_with(check.port(), "sim:q450");
  ASSERT_TRUE(device) << device.error().display();
  auto loader = Loader::create(*device, bootloader_elf(1024));
  ASSERT_TRUE(loader);
  auto r = loader->load(app, 0);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(sim->violations().empty());
  // All four batches must have been compared, not merely found without mismatches.
  EXPECT_EQ(check.handed_over, 4u);
  EXPECT_THAT(check.mismatches, ::testing::IsEmpty());
  for (std::uint32_t t : {0u, 100u, 255u}) {
    auto image = app.tile_image(t).value();
    EXPECT_EQ(sim->tile(t).memory.bytes(0x4C010, static_cast<std::uint32_t>(image.size())), image) << t;
  }
}

// A device that stops answering at each stage of the mark protocol.
TEST(LoaderLoad, StagesThatTimeOut) {
  // Batch, sentinel and execute stalls leave 1 in GS1. The initial-sync stall leaves 2, so that
  // case spells out its own message.
  const std::string waited = "device timeout: HSP register 0x302c: expected 0, observed 1";
  struct Case {
    const char* name;
    void (*inject)(ryn_sim::Faults&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"batch", [](ryn_sim::Faults& f) { f.stalled_batch = 1; }, "device timeout: bootloader batch 1: " + waited},
      {"before sentinel", [](ryn_sim::Faults& f) { f.stall_before_sentinel = true; },
       "device timeout: before execute sentinel: " + waited},
      {"execute", [](ryn_sim::Faults& f) { f.stall_execute = true; }, "device timeout: execute sentinel: " + waited},
      {"initial sync", [](ryn_sim::Faults& f) { f.stall_initial_sync = true; },
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 2"},
      {"transport attach", [](ryn_sim::Faults& f) { f.refused_requests[request::attach_buffer] = ENOMEM; },
       "attach host buffer: Cannot allocate memory (os error 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sim, device] = open_sim(128);
    c.inject(sim->faults);
    auto loader = Loader::create(device, bootloader_elf(1024));
    auto start = sim->now();
    auto r = loader->load(sample_package(128), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // Time here is the simulator's clock; every stall must give up within 11 seconds of simulated
    // time.
    EXPECT_LT(sim->now() - start, 11'000'000'000);
    // Whatever happened, the exchange buffers and CCSR are restored and the transport detached.
    EXPECT_TRUE(sim->attachments().empty());
    // CCSR and exchange-buffer restoration are checked only for the timeout cases.
    if (c.error.starts_with("device timeout")) {
      EXPECT_EQ(sim->peek(reg::ccsr), 0xE06u);
      EXPECT_EQ(sim->peek(xb::address(15)), xb::control(1));
    }
  }
}

TEST(LoaderFrames, FrameLayout) {
  // 992 data bytes fill exactly one frame. Each 1024-byte frame has a 16-byte header: word 0 is
  // the frame index and word 4 the tile. Word 8 is 0x08000000 only on the tile's last frame. Data
  // runs from byte 16 to byte 1008, and the last 16 bytes are 0xFF.
  auto one = frame_tile(7, testing::pattern(992, 3)).value();
  ASSERT_EQ(one.size(), 1024u);
  auto word = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, b.data() + at, 4);
    return w;
  };
  EXPECT_EQ(word(one, 0), 0u);
  EXPECT_EQ(word(one, 4), 7u);
  EXPECT_EQ(word(one, 8), 0x08000000u);
  EXPECT_EQ(word(one, 12), 0u);
  EXPECT_TRUE(std::all_of(one.begin() + 1008, one.end(), [](auto b) { return b == 0xFF; }));

  auto image = testing::pattern(993, 4);
  // 993 bytes need two frames. The second frame holds the 993rd byte at offset 16, then zeros up
  // to 1008.
  auto two = frame_tile(300, image).value();
  ASSERT_EQ(two.size(), 2048u);
  EXPECT_EQ(word(two, 8), 0u);
  EXPECT_EQ(word(two, 1024), 1u);
  EXPECT_EQ(word(two, 1024 + 4), 300u);
  EXPECT_EQ(word(two, 1024 + 8), 0x08000000u);
  EXPECT_EQ(two[1024 + 16], image[992]);
  EXPECT_TRUE(std::all_of(two.begin() + 1024 + 17, two.begin() + 1024 + 1008, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 992, two.begin() + 16));

  EXPECT_EQ(frame_tile(1, {}).error().display(), "invalid device data: cannot frame empty tile image");
  // 16692 / 992 is about 16.8, which rounds up to 17 frames.
  EXPECT_EQ(framed_size(16692), 17u * 1024);
}

TEST(LoaderExchangeBuffers, AddressesAndControlWords) {
  // Buffers 0 to 7 and 8 to 15 are each spaced 0x400 apart from their own base. Control words
  // depend only on the index modulo 64, so control(65) equals control(1).
  EXPECT_EQ(xb::address(0), 0x5404u);
  EXPECT_EQ(xb::address(7), 0x7004u);
  EXPECT_EQ(xb::address(8), 0x1B804u);
  EXPECT_EQ(xb::address(15), 0x1D404u);
  EXPECT_EQ(xb::control(0), 2u);
  EXPECT_EQ(xb::control(1), 2u | 1u << 3 | 1u << 9 | 1u << 15 | 1u << 21);
  EXPECT_EQ(xb::control(63), 0x7FFFFFAu);
  EXPECT_EQ(xb::control(64 + 1), xb::control(1));

  auto [sim, device] = open_sim(64);
  // A CCSR of all ones shows exactly which bits the guard clears and later restores.
  sim->poke(reg::ccsr, 0xFFFF);
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    // Creating the guard clears bits 0x402 of the CCSR and leaves the others as they were.
    EXPECT_EQ(sim->peek(reg::ccsr), 0xFFFFu & ~0x402u);
    // restore_primary sets buffer 7 to control(0) and parks buffer 8.
    ASSERT_TRUE(guard->restore_primary());
    EXPECT_EQ(sim->peek(xb::address(7)), xb::control(0));
    EXPECT_EQ(sim->peek(xb::address(8)), xb::parked);
  }
  // Leaving the scope destroys the guard, which sets buffer 8 back to control(1) and the CCSR back
  // to the value it found.
  EXPECT_EQ(sim->peek(xb::address(8)), xb::control(1));
  EXPECT_EQ(sim->peek(reg::ccsr), 0xFFFFu);
  // Each CCSR write is followed by a read.
  auto ccsr = testing::described(*sim, [](const auto& e) { return e.a == reg::ccsr; });
  // The guard reads the CCSR once on creation, then writes it and reads it back both when clearing
  // and when restoring.
  EXPECT_THAT(ccsr, ElementsAre("read 0x2000 = 0xffff", "write 0x2000 = 0xfbfd", "read 0x2000 = 0xfbfd",
                                "write 0x2000 = 0xffff", "read 0x2000 = 0xffff"));
}

}  // namespace
}  // namespace ryn_driver
