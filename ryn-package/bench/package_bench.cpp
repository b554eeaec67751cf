// Writing and reading a package of 1,472 tiles with realistic blob sizes, next to zstd
// on the same blob bytes: in process (the floor for reading: BM_Read should stay within
// 1.5 times BM_ZstdDecompress) and as the command-line tool at level 3.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include "ryn_package/application.hpp"
#include "ryn_support/log.hpp"

namespace {

using ryn_package::Application;
using Bytes = std::vector<std::uint8_t>;

void put_word(Bytes& out, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

// Tile code: instruction words from a small vocabulary with tile-dependent immediates.
Bytes control_program(std::uint32_t seed, std::size_t words) {
  std::mt19937 random(seed);
  static constexpr std::uint32_t opcodes[] = {0x40000000, 0x41800000, 0x43A00000, 0x40C00000, 0x78000000,
                                              0x42100000, 0x44200000, 0x46300000};
  Bytes out;
  out.reserve(words * 4);
  std::uint32_t address = 0x58000 + seed * 0x40;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t op = opcodes[random() % std::size(opcodes)];
    std::uint32_t imm = (random() % 4 == 0) ? (address += 0x24) & 0xFFFFF : random() % 16;
    put_word(out, op | imm);
  }
  return out;
}

// Exchange rows: nine words, opened and closed by fixed words, mostly zero padding.
Bytes exchange_plans(std::uint32_t seed, std::size_t rows) {
  std::mt19937 random(seed * 31 + 7);
  Bytes out;
  out.reserve(rows * 36);
  for (std::size_t r = 0; r < rows; ++r) {
    put_word(out, 0x41800003);
    std::size_t used = 1 + random() % 5;
    for (std::size_t i = 0; i < used; ++i) put_word(out, 0x78000000 | ((random() & 0x3FFF) << 3) | 3);
    put_word(out, 0x43A00000);
    for (std::size_t i = used + 2; i < 9; ++i) put_word(out, 0);
  }
  return out;
}

// Initial FP32 data of a block, from the operand formula.
Bytes block_data(std::uint32_t block, std::size_t values) {
  Bytes out;
  out.reserve(values * 4);
  for (std::size_t i = 0; i < values; ++i) {
    float v = static_cast<float>((block * 131 + i * 17) % 97) / 8.0f - 6.0f;
    std::uint32_t w;
    std::memcpy(&w, &v, 4);
    put_word(out, w);
  }
  return out;
}

Application realistic_package() {
  Application app;
  std::uint64_t stub = app.add_blob(control_program(0, 4));
  std::uint64_t support = app.add_blob(control_program(1, 6 * 1024));  // one linked support image
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    // Tiles of one role share their program: 1 in 4 tiles brings a new one.
    std::uint64_t program = app.add_blob(control_program(1000 + tile / 4, 6 * 1024 + (tile / 4 % 7) * 512));
    std::uint64_t plans = app.add_blob(exchange_plans(tile, 400 + tile % 64));
    std::uint64_t data = app.add_blob(block_data(tile, 4096));
    const auto& sizes = app.blobs;
    auto size32 = [&](std::uint64_t blob) { return static_cast<std::uint32_t>(sizes[blob].bytes.size()); };
    app.tiles.push_back(ryn_package::TileImage{
        tile, 0x4C010, 0, 0x6E000,
        {ryn_package::Segment{0x4C010, 0x10, stub, 0, 0x10, 5},
         ryn_package::Segment{0x4C020, size32(support), support, 0, size32(support), 5},
         ryn_package::Segment{0x58000, size32(plans), plans, 0, size32(plans), 7},
         ryn_package::Segment{0x60000, size32(program), program, 0, size32(program), 5},
         ryn_package::Segment{0xA0000, size32(data), data, 0, size32(data), 3}}});
  }
  app.inputs = {ryn_package::Binding{"left", "f32", {2048, 2048}, {}}};
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    app.inputs[0].slices.push_back(ryn_package::RegionSlice{tile, 0xB0000, tile * 0x4000ull, 0x4000});
  }
  app.entry_points = {ryn_package::EntryPoint{"graph", 0, 1}};
  return app;
}

const Application& package() {
  static const Application app = [] {
    ryn_support::log::uninstall();
    return realistic_package();
  }();
  return app;
}

std::uint64_t blob_bytes() {
  std::uint64_t total = 0;
  for (const auto& blob : package().blobs) total += blob.bytes.size();
  return total;
}

int fresh_memfd() { return memfd_create("ryn_package_bench", MFD_CLOEXEC); }

void BM_Write(benchmark::State& state) {
  const Application& app = package();
  int fd = fresh_memfd();
  for (auto _ : state) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) state.SkipWithError("memfd");
    if (!app.write(ryn_package::File(dup(fd)))) state.SkipWithError("write failed");
  }
  state.counters["file_bytes"] = static_cast<double>(lseek(fd, 0, SEEK_END));
  state.counters["blobs"] = static_cast<double>(app.blobs.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_bytes()));
  close(fd);
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read(benchmark::State& state) {
  int fd = fresh_memfd();
  if (!package().write(ryn_package::File(dup(fd)))) state.SkipWithError("write failed");
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    auto app = Application::read(ryn_package::File(dup(fd)));
    if (!app) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(app);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_bytes()));
  close(fd);
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// A 6.7 MB package whose tile numbers all share one bucket of a hash set keyed by the
// numbers themselves, with 220,000 slices naming the tile at the end of that chain:
// quadratic lookups took 41 s to read it.
void BM_ReadCraftedTileNumbers(benchmark::State& state) {
  constexpr std::uint32_t tiles = 60'000;
  std::unordered_set<std::uint32_t> probe;
  probe.reserve(tiles);
  const auto stride = static_cast<std::uint32_t>(probe.bucket_count());
  Application app;
  app.add_blob({});
  for (std::uint32_t t = 0; t < tiles; ++t) app.tiles.push_back(ryn_package::TileImage{(t + 1) * stride, 0x4C010, 0, 0, {}});
  app.inputs = {ryn_package::Binding{"left", "f32", {}, {}}};
  app.inputs[0].slices.assign(220'000, ryn_package::RegionSlice{stride, 0x4C000, 0, 0});
  int fd = fresh_memfd();
  if (!app.write(ryn_package::File(dup(fd)))) state.SkipWithError("write failed");
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    auto read = Application::read(ryn_package::File(dup(fd)));
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  state.counters["file_bytes"] = static_cast<double>(lseek(fd, 0, SEEK_END));
  close(fd);
}
BENCHMARK(BM_ReadCraftedTileNumbers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildDigest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(package().build_digest());
}
BENCHMARK(BM_BuildDigest)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(package().validate());
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

// The blobs as the package file stores them: compressed at level 3 where that is
// shorter, else raw.
struct StoredBlob {
  Bytes data;
  std::size_t size = 0;
  bool compressed = false;
};

const std::vector<StoredBlob>& stored_blobs() {
  static const std::vector<StoredBlob> stored = [] {
    std::vector<StoredBlob> out;
    for (const auto& blob : package().blobs) {
      Bytes frame(ZSTD_compressBound(blob.bytes.size()));
      std::size_t n = ZSTD_compress(frame.data(), frame.size(), blob.bytes.data(), blob.bytes.size(), 3);
      if (!ZSTD_isError(n) && n < blob.bytes.size()) {
        frame.resize(n);
        out.push_back(StoredBlob{std::move(frame), blob.bytes.size(), true});
      } else {
        out.push_back(StoredBlob{blob.bytes, blob.bytes.size(), false});
      }
    }
    return out;
  }();
  return stored;
}

// In-process decompression of every stored blob into a buffer of its own that is kept,
// as a package keeps its blobs (raw blobs copied), with one reused context: what
// reading costs at the least.
void BM_ZstdDecompress(benchmark::State& state) {
  const auto& stored = stored_blobs();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    std::vector<std::unique_ptr<std::uint8_t[]>> blobs;
    blobs.reserve(stored.size());
    for (const StoredBlob& blob : stored) {
      auto out = std::make_unique_for_overwrite<std::uint8_t[]>(blob.size);
      if (blob.compressed) {
        std::size_t n = ZSTD_decompressDCtx(dctx, out.get(), blob.size, blob.data.data(), blob.data.size());
        if (ZSTD_isError(n) || n != blob.size) state.SkipWithError("decompression failed");
      } else {
        std::memcpy(out.get(), blob.data.data(), blob.size);
      }
      blobs.push_back(std::move(out));
    }
    benchmark::DoNotOptimize(blobs.data());
  }
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_bytes()));
}
BENCHMARK(BM_ZstdDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();

// The zstd tool at level 3 on the same blob bytes, one after the other in one file.
std::string blob_file() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / ("ryn_package_bench_blobs." + std::to_string(getpid()))).string();
    FILE* f = std::fopen(p.c_str(), "wb");
    for (const auto& blob : package().blobs) std::fwrite(blob.bytes.data(), 1, blob.bytes.size(), f);
    std::fclose(f);
    std::string command = "zstd -3 -q -f -o " + p + ".zst " + p;
    if (std::system(command.c_str()) != 0) return std::string();
    std::atexit([] {
      std::remove(path.c_str());
      std::remove((path + ".zst").c_str());
    });
    return p;
  }();
  return path;
}

void run_tool(benchmark::State& state, const std::string& command) {
  if (blob_file().empty()) {
    state.SkipWithError("zstd tool not available");
    return;
  }
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("zstd failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_bytes()));
}

void BM_ZstdToolCompress(benchmark::State& state) {
  run_tool(state, "zstd -3 -q -c " + blob_file() + " > /dev/null");
}
BENCHMARK(BM_ZstdToolCompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZstdToolDecompress(benchmark::State& state) {
  run_tool(state, "zstd -d -q -c " + blob_file() + ".zst > /dev/null");
}
BENCHMARK(BM_ZstdToolDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
