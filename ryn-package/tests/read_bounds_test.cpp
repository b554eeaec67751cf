// Reading hostile package files: memory bounded by what the package could need, time
// near-linear in the file. Its own test program, since it replaces the global
// allocation functions to see the largest allocation the reader makes.

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <unordered_set>

#include <gtest/gtest.h>
#include <zstd.h>

#include "package_bytes.hpp"
#include "sample.hpp"

namespace {

std::atomic<std::size_t> largest_allocation{0};

void* allocate(std::size_t size) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every form of new and delete, so the sanitizers see malloc and free on both sides.
// The compiler cannot tell that new is malloc here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ryn_package {
namespace {

using testing::Bytes;
using testing::edited;
using testing::noise;
using testing::read_back;
using testing::sample_application;
using testing::written;
namespace schema = testing::schema;

constexpr std::uint64_t tile_window = tile_memory_end - tile_memory_start;

// A zstd frame whose header checks out and declares `content` bytes, and whose blocks
// are well formed but hold noise.
// Without a content size, the frame declares the largest window instead (2 GiB).
Bytes frame_of_noise(std::optional<std::uint64_t> content, std::size_t blocks) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD};
  if (content) {
    frame.push_back(0xE0);  // single segment, 8-byte content size
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(*content >> (8 * i)));
  } else {
    frame.push_back(0x00);           // no content size, a window descriptor
    frame.push_back((31 - 10) << 3);  // window log 31
  }
  const std::uint32_t block = 1000;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint32_t header = (b + 1 == blocks ? 1u : 0u) | 2u << 1 | block << 3;  // compressed block
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
    Bytes body = noise(block, static_cast<std::uint32_t>(b));
    frame.insert(frame.end(), body.begin(), body.end());
  }
  return frame;
}

// The sample with `extra` more tiles (without segments), so that the package can hold
// more blob bytes.
Application with_tiles(Application app, std::uint32_t extra) {
  for (std::uint32_t t = 0; t < extra; ++t) app.tiles.push_back(TileImage{1000 + t, 0x4C010, 0, 0, {}});
  return app;
}

struct BoundCase {
  const char* name;
  Application app;
  // Turns blob 1 (0x800 zero bytes, stored compressed) into something else.
  std::function<void(schema::Blob::Builder)> change;
  const char* expected;  // debug form of the error, or "ok"
  std::uint64_t largest;  // bytes the largest allocation may take
};

TEST(ReadBounds, AllocatesOnlyWhatThePackageCouldNeed) {
  const Bytes garbage = noise(30'000, 1);
  const Bytes claims_a_gibibyte = frame_of_noise(std::uint64_t{1} << 30, 30);
  const Bytes hides_its_size = frame_of_noise(std::nullopt, 30);
  const Bytes zeros(2 << 20, 0);
  Bytes zeros_frame(ZSTD_compressBound(zeros.size()));
  zeros_frame.resize(ZSTD_compress(zeros_frame.data(), zeros_frame.size(), zeros.data(), zeros.size(), 3));
  Application big_zeros = sample_application();
  big_zeros.tiles[1].segments.push_back(Segment{0x60000, 0x1000, big_zeros.add_blob(zeros), 0x100000, 0x1000, 3});

  auto data = [](const Bytes& bytes) { return kj::arrayPtr(bytes.data(), bytes.size()); };
  BoundCase cases[] = {
      {"garbage claiming a terabyte", with_tiles(sample_application(), 2000),
       [&](auto b) {
         b.setData(data(garbage));
         b.setUncompressedSize(std::uint64_t{1} << 40);
       },
       "Io(Custom(\"zstd decompression failed: Unknown frame descriptor\"))", 256 << 10},
      {"a frame claiming a gibibyte of noise", with_tiles(sample_application(), 2000),
       [&](auto b) {
         b.setData(data(claims_a_gibibyte));
         b.setUncompressedSize(std::uint64_t{1} << 30);
       },
       "", 1 << 20},
      {"a frame of noise without a size and with a 2 GiB window", with_tiles(sample_application(), 2000),
       [&](auto b) {
         b.setData(data(hides_its_size));
         b.setUncompressedSize(~std::uint64_t{0});
       },
       "", 1 << 20},
      {"content beyond what the tiles can hold", big_zeros, [](auto) {},
       "Invalid(\"package blobs exceed the memory of its tiles\")", 1 << 20},
      {"the same content with tiles enough to hold it", with_tiles(big_zeros, 2), [](auto) {}, "ok", 5 << 20},
      {"content grows with the output of a frame that hides its size", with_tiles(big_zeros, 2),
       [&](auto b) {
         ZSTD_CCtx* cctx = ZSTD_createCCtx();
         ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
         Bytes frame(ZSTD_compressBound(zeros.size()));
         frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), zeros.data(), zeros.size()));
         ZSTD_freeCCtx(cctx);
         ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
         b.setData(data(frame));
         b.setUncompressedSize(~std::uint64_t{0});
       },
       "ok", 5 << 20},
  };
  // Blobs that fail whatever they hold take no memory beyond the first of them.
  {
    const Bytes bytes = edited(written(sample_application()), [](schema::Application::Builder root) {
      root.initBlobs(100'000);
    });
    largest_allocation = 0;
    auto result = read_back(bytes);
    EXPECT_LE(largest_allocation, bytes.size());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), "Invalid(\"blob digest mismatch\")");
  }
  for (BoundCase& c : cases) {
    const bool big = c.app.blobs.size() > 3;
    const Bytes bytes = edited(written(c.app), [&](schema::Application::Builder root) {
      c.change(root.getBlobs()[big ? 3 : 1]);
    });
    largest_allocation = 0;
    auto result = read_back(bytes);
    const std::uint64_t largest = largest_allocation;
    EXPECT_LE(largest, std::max<std::uint64_t>(c.largest, bytes.size())) << c.name;
    if (std::string(c.expected) == "ok") {
      ASSERT_TRUE(result) << c.name << ": " << result.error().debug();
      EXPECT_EQ(*result, c.app) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      if (*c.expected != '\0') {
        EXPECT_EQ(result.error().debug(), c.expected) << c.name;
      } else {
        EXPECT_EQ(result.error().kind(), PackageError::Kind::Io) << c.name << ": " << result.error().debug();
      }
    }
  }
}

// Tile numbers chosen to share one bucket of a hash set keyed by the numbers
// themselves, and many slices naming the tile at the end of that bucket's chain.
TEST(ReadBounds, CraftedTileNumbersReadInNearLinearTime) {
  constexpr std::uint32_t tiles = 20'000;
  constexpr std::uint32_t slices = 100'000;
  std::unordered_set<std::uint32_t> probe;
  probe.reserve(tiles);
  const auto stride = static_cast<std::uint32_t>(probe.bucket_count());
  ASSERT_LT(std::uint64_t{stride} * tiles, std::uint64_t{1} << 32);

  Application app = sample_application();
  app.tiles.resize(2);
  for (std::uint32_t t = 0; t < tiles; ++t) app.tiles.push_back(TileImage{(t + 1) * stride, 0x4C010, 0, 0, {}});
  app.inputs[0].slices.assign(slices, RegionSlice{stride, 0x4C000, 0, 0});

  const Bytes bytes = written(sample_application());
  const Bytes crafted = edited(bytes, [&](schema::Application::Builder root) {
    auto list = root.initTiles(static_cast<unsigned>(app.tiles.size()));
    for (unsigned t = 0; t < app.tiles.size(); ++t) {
      const TileImage& tile = app.tiles[t];
      list[t].setPhysicalTile(tile.physical_tile);
      list[t].setEntryPoint(tile.entry_point);
      list[t].setDiagnosticAddress(tile.diagnostic_address);
      auto segments = list[t].initSegments(static_cast<unsigned>(tile.segments.size()));
      for (unsigned s = 0; s < tile.segments.size(); ++s) {
        const Segment& seg = tile.segments[s];
        segments[s].setAddress(seg.address);
        segments[s].setMemorySize(seg.memory_size);
        segments[s].setBlobIndex(static_cast<std::uint32_t>(seg.blob));
        segments[s].setBlobOffset(seg.blob_offset);
        segments[s].setFileSize(seg.file_size);
        segments[s].setFlags(seg.flags);
      }
    }
    auto list_slices = root.getInputs()[0].initSlices(slices);
    for (unsigned s = 0; s < slices; ++s) list_slices[s].setTile(stride);
    for (unsigned s = 0; s < slices; ++s) list_slices[s].setTileAddress(0x4C000);
    Digest digest = app.build_digest();
    root.setBuildDigest(kj::arrayPtr(digest.data(), digest.size()));
  });

  std::clock_t start = std::clock();
  auto result = read_back(crafted);
  double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, app);
  // Quadratic lookups take tens of seconds here; near-linear ones a few milliseconds.
  EXPECT_LT(seconds, 1.0);
}

}  // namespace
}  // namespace ryn_package
