// Writing and reading a realistic package of 1,472 tiles (or a package file), next to
// zstd on the same blob bytes: in process (the floor for reading: BM_Read should stay within 1.5 times
// BM_ZstdDecompress; run each in a process of its own, since the heap one leaves
// behind changes the other's page faults) and as the command-line tool at level 3.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include "ryn_package/application.hpp"
#include "realistic_package.hpp"
#include "ryn_support/log.hpp"

namespace {

using ryn_package::Application;
using Bytes = std::vector<std::uint8_t>;

// The realistic package, or the package file named by RYN_PACKAGE_BENCH_FILE (such as
// a saved default GEMM).
const Application& package() {
  static const Application app = [] {
    ryn_support::log::uninstall();
    if (const char* path = std::getenv("RYN_PACKAGE_BENCH_FILE")) {
      auto file = ryn_package::File::open(path);
      auto read = file ? Application::read(std::move(*file)) : std::unexpected(ryn_package::PackageError(file.error()));
      if (!read) {
        std::fprintf(stderr, "%s: %s\n", path, read.error().display().c_str());
        std::exit(1);
      }
      return std::move(*read);
    }
    return ryn_package::testing::realistic_package(1472);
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
