// ryn-gemm-e2e as a child process on inputs a careless or hostile user gives it: saved
// packages edited by hand or by other tools, shapes that cannot fit, kernel caches
// shared by concurrent runs, damaged on disk or holding what killed builds left, and
// empty cache variables.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zstd.h>

#include "ended_process.hpp"
#include "program_fixture.hpp"
#include "program_run.hpp"
#include "ryn_package/application.hpp"
#include "ryn_package/file.hpp"
#include "schema/application.capnp.h"
#include "streamed_frame.hpp"

namespace ryn_gemm_e2e {
namespace {

using testing::Program;
using testing::ProgramRun;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
namespace schema = ryn_package::application_capnp;

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

class HostileInput : public Program {
 protected:
  // The dimension-64 GEMM's package, saved by the program itself.
  fs::path saved_package() {
    const fs::path package = dir() / "gemm.rynpkg";
    const ProgramRun saved = run({{"RYN_GEMM_PACKAGE", package.string()}, {"RYN_GEMM_PACKAGE_ONLY", ""}});
    EXPECT_EQ(saved.status, 0) << testing::describe(saved);
    return package;
  }
};

// A package whose last output slice is moved to 2^31 claims an output of 2 GiB for a
// few bytes the tiles send: refused before anything is allocated for it.
TEST_F(HostileInput, AnOutputFarBeyondWhatTheTilesSendIsRefused) {
  const fs::path package = saved_package();
  auto file = ryn_package::File::open(package);
  ASSERT_TRUE(file);
  auto app = ryn_package::Application::read(std::move(*file));
  ASSERT_TRUE(app) << app.error().display();
  ryn_package::HostCall* graph = nullptr;
  for (auto& call : app->host_exchange.calls) graph = call.name == "graph" ? &call : graph;
  ASSERT_NE(graph, nullptr);
  ASSERT_FALSE(graph->outputs.empty());
  std::uint64_t sent = 0;
  for (const auto& slice : graph->outputs) sent += slice.size;
  graph->outputs.back().file_offset = std::uint64_t{1} << 31;
  const std::uint64_t extent = (std::uint64_t{1} << 31) + graph->outputs.back().size;
  const fs::path edited = dir() / "far-output.rynpkg";
  auto out = ryn_package::File::create(edited);
  ASSERT_TRUE(out);
  ASSERT_TRUE(app->write(std::move(*out)));

  const ProgramRun loaded = run({{"RYN_GEMM_LOAD_PACKAGE", edited.string()}});
  EXPECT_EQ(loaded.status, 101) << testing::describe(loaded);
  EXPECT_EQ(loaded.err, fmt::format("Error: GEMM run 1/1 failed: invalid device data: host call graph output of {} "
                                    "bytes is larger than the {} bytes its output slices send\n",
                                    extent, sent));
}

// A package whose tiles begin with a word that is no instruction: the simulated device
// stops them, and standard error says why, beside the run's failure. A run logs its
// first 16 exceptions and counts the rest; standard output holds none of them.
TEST_F(HostileInput, TileExceptionsOnTheSimulatedDeviceAreExplainedOnStandardError) {
  const fs::path package = saved_package();
  auto file = ryn_package::File::open(package);
  ASSERT_TRUE(file);
  auto app = ryn_package::Application::read(std::move(*file));
  ASSERT_TRUE(app) << app.error().display();
  constexpr std::uint32_t entry = 0x4C010;
  // Zeroes the word at the entry of `count` tiles; each segment gets a blob of its own,
  // since blobs are shared between tiles.
  auto break_entries = [&](std::size_t count, const fs::path& edited) {
    ryn_package::Application broken = *app;
    std::vector<std::uint32_t> tiles;
    for (auto& tile : broken.tiles) {
      if (tiles.size() == count) break;
      for (auto& segment : tile.segments) {
        if (entry < segment.address || entry + 4 > segment.address + segment.file_size) continue;
        const auto& blob = broken.blobs[segment.blob].bytes;
        const auto first = blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
        std::vector<std::uint8_t> bytes(first, first + segment.file_size);
        std::fill_n(bytes.begin() + (entry - segment.address), 4, 0);
        segment.blob = broken.add_blob(std::move(bytes));
        segment.blob_offset = 0;
        tiles.push_back(tile.physical_tile);
      }
    }
    EXPECT_EQ(tiles.size(), count);
    auto out = ryn_package::File::create(edited);
    EXPECT_TRUE(out && broken.write(std::move(*out)));
    return tiles;
  };

  // One tile, with the text lines a user sees.
  const fs::path one = dir() / "one-broken-tile.rynpkg";
  const std::uint32_t tile = break_entries(1, one).at(0);
  const ProgramRun stopped = run({{"RYN_GEMM_LOAD_PACKAGE", one.string()}, {"RYN_LOG_FORMAT", std::nullopt}});
  EXPECT_EQ(stopped.status, 101) << testing::describe(stopped);
  const std::string logged = fmt::format(
      " ERROR tile exception tile={0} exception=TEXCPT_INVALID_INSTR pc=0x4c010 explanation=\"core: tile {0} at pc "
      "0x4c010 executes 0x00000000, which is no instruction\"\n",
      tile);
  const std::size_t at = stopped.err.find(logged);
  ASSERT_NE(at, std::string::npos) << stopped.err;
  // One line, before the run's failure.
  EXPECT_EQ(stopped.err.find(" ERROR "), stopped.err.rfind(" ERROR ")) << stopped.err;
  EXPECT_TRUE(stopped.err.substr(at + logged.size()).starts_with("Error: ")) << stopped.err;
  EXPECT_NE(stopped.err.find(fmt::format("{}:TEXCPT_INVALID_INSTR@0x4c010", tile)), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.out.find("tile exception"), std::string::npos) << stopped.out;

  // Every tile, as JSON lines.
  const fs::path all = dir() / "all-broken-tiles.rynpkg";
  const std::vector<std::uint32_t> tiles = break_entries(app->tiles.size(), all);
  const ProgramRun every = run({{"RYN_GEMM_LOAD_PACKAGE", all.string()}});
  EXPECT_EQ(every.status, 101) << testing::describe(every);
  std::vector<nlohmann::ordered_json> events;
  std::istringstream lines(every.err);
  for (std::string line; std::getline(lines, line) && line.starts_with("{");) {
    events.push_back(nlohmann::ordered_json::parse(line));
  }
  ASSERT_EQ(events.size(), 17u) << every.err;
  std::vector<std::uint32_t> sorted = tiles;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(events[i]["level"], "ERROR");
    EXPECT_EQ(events[i]["fields"]["message"], "tile exception");
    EXPECT_EQ(events[i]["fields"]["tile"], sorted[i]);  // in tile order
  }
  EXPECT_EQ(events[16]["fields"]["message"], "tile exceptions not logged");
  EXPECT_EQ(events[16]["fields"]["count"], tiles.size() - 16);
  EXPECT_EQ(every.fields_of("tile exception").size(), 0u);
}

// The zstd tool reading a pipe writes frames without their size and with its level's
// window (2 MiB at level 3): a package whose blobs are stored so runs as well.
TEST_F(HostileInput, ASavedPackageWithBlobsInStreamedFramesRuns) {
  const Bytes original = read_bytes(saved_package());
  auto words = kj::heapArray<capnp::word>(original.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), original.data(), words.size() * sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~std::uint64_t{0};
  capnp::FlatArrayMessageReader reader(words, options);
  capnp::MallocMessageBuilder builder;
  builder.setRoot(reader.getRoot<schema::Application>());
  auto blobs = builder.getRoot<schema::Application>().getBlobs();

  std::size_t streamed = 0;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto blob : blobs) {
    if (blob.getCodec() != schema::BlobCodec::ZSTD) continue;
    Bytes content(blob.getUncompressedSize());
    auto data = blob.getData();
    ASSERT_EQ(ZSTD_decompressDCtx(dctx, content.data(), content.size(), data.begin(), data.size()), content.size());
    const Bytes frame = ryn_package::testing::streamed_frame(content);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    blob.setData(kj::arrayPtr(frame.data(), frame.size()));
    ++streamed;
  }
  ZSTD_freeDCtx(dctx);
  ASSERT_GT(streamed, 0u);
  const fs::path edited = dir() / "streamed.rynpkg";
  const kj::Array<capnp::word> flat = capnp::messageToFlatArray(builder);
  write_bytes(edited, Bytes(flat.asBytes().begin(), flat.asBytes().end()));

  const ProgramRun loaded = run({{"RYN_GEMM_LOAD_PACKAGE", edited.string()}});
  ASSERT_EQ(loaded.status, 0) << testing::describe(loaded);
  EXPECT_EQ(loaded.fields_of("blocked FP32 GEMM iteration passed").size(), 1u);
}

// A square GEMM far beyond what the tiles hold is refused with placement's own error,
// without placing its millions of blocks (which took 9 s and 300 MB for 65472).
TEST_F(HostileInput, AShapeThatCannotFitIsRefusedWithoutPlacingIt) {
  const ProgramRun small = run({{"RYN_GEMM_PACKAGE_ONLY", ""}});
  ASSERT_EQ(small.status, 0) << testing::describe(small);
  const ProgramRun refused = run({{"RYN_GEMM_DIMENSION", "65472"}});
  EXPECT_EQ(refused.status, 101) << testing::describe(refused);
  EXPECT_EQ(refused.err,
            "Error: SRAM allocation failed: GEMM resident data exhausts tile 0: 0x21ec000 exceeds 0xe8000\n");
  // No more memory than packaging the dimension-64 GEMM takes, and far from 300 MB.
  EXPECT_LT(refused.peak_rss_kib, std::max(small.peak_rss_kib, 100'000L))
      << "refused " << refused.peak_rss_kib << " KiB, packaged " << small.peak_rss_kib << " KiB";
}

// Runs started together on one empty kernel cache all build the same kernels; each
// publishes whole entries or finds another's, and every run passes.
TEST_F(HostileInput, ConcurrentRunsOnOneEmptyKernelCacheAllSucceed) {
  constexpr int rounds = 5;
  constexpr int runs = 4;
  for (int round = 0; round < rounds; ++round) {
    const fs::path cache = dir() / fmt::format("kernels-{}", round);
    std::vector<ProgramRun> results(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
      const fs::path run_dir = dir() / fmt::format("run-{}-{}", round, i);
      fs::create_directories(run_dir);
      testing::Environment environment =
          testing::default_run_environment(RYN_SDK_ROOT, dir() / "config.rcfg", dir());
      environment["RYN_GEMM_DIMENSION"] = "64";
      environment["RYN_GEMM_PACKAGE_ONLY"] = "";
      environment["RYN_KERNEL_CACHE"] = cache.string();
      threads.emplace_back([&results, i, environment, run_dir] {
        results[i] = testing::run_program(RYN_GEMM_E2E_PROGRAM, environment, run_dir);
      });
    }
    for (auto& thread : threads) thread.join();
    for (const ProgramRun& result : results) EXPECT_EQ(result.status, 0) << testing::describe(result);
    // Only whole entries remain: no build directories, each entry with its record.
    for (const auto& item : fs::directory_iterator(cache)) {
      EXPECT_EQ(item.path().filename().string().size(), 64u) << item.path();
      EXPECT_TRUE(fs::is_regular_file(item.path() / "kernel.sha256")) << item.path();
    }
  }
}

// A flipped byte in a cached object, or an entry without the record of its files (as
// entries were written before they had one), is found by the next run, named in a
// warning and rebuilt; the run passes, and the run after it trusts the entry again.
TEST_F(HostileInput, ACorruptKernelCacheEntryIsRebuilt) {
  const auto warned_paths = [](const ProgramRun& run) {
    std::vector<std::string> paths;
    for (const auto& event : run.events()) {
      if (event["fields"].value("message", "") != "kernel cache entry is corrupt; rebuilding") continue;
      EXPECT_EQ(event["level"], "WARN");
      paths.push_back(event["fields"]["path"]);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const ProgramRun first = run();
  ASSERT_EQ(first.status, 0) << testing::describe(first);
  std::vector<std::string> entries;
  for (const auto& item : fs::directory_iterator(dir() / "kernels")) entries.push_back(item.path().string());
  std::sort(entries.begin(), entries.end());
  ASSERT_EQ(entries.size(), 2u);

  for (const char* damage : {"flipped byte", "no record"}) {
    SCOPED_TRACE(damage);
    for (const fs::path entry : entries) {
      if (std::string(damage) == "no record") {
        fs::remove(entry / "kernel.sha256");
        continue;
      }
      Bytes object = read_bytes(entry / "kernel.o");
      object[object.size() / 2] ^= 0x10;
      write_bytes(entry / "kernel.o", object);
    }
    const ProgramRun damaged = run();
    ASSERT_EQ(damaged.status, 0) << testing::describe(damaged);
    EXPECT_EQ(warned_paths(damaged), entries);
    EXPECT_EQ(damaged.fields_of("compiling kernel").size(), 2u);

    const ProgramRun after = run();
    ASSERT_EQ(after.status, 0) << testing::describe(after);
    EXPECT_EQ(warned_paths(after), std::vector<std::string>{});
    EXPECT_EQ(after.fields_of("compiling kernel").size(), 0u);
  }
}

// A build directory left by a process that no longer exists (a build killed part-way) is
// removed by the next build in that cache; one of a process that exists, this test's or
// its parent's, is kept, as is every name that is not exactly a build directory's.
TEST_F(HostileInput, AKernelBuildRemovesTheBuildDirectoriesOfEndedProcesses) {
  const fs::path cache = dir() / "kernels";
  const std::string key(64, 'c');
  const std::string unique = "0123456789abcdef";
  const auto build_directory = [&](auto pid) { return cache / fmt::format(".{}.build-{}-{}", key, pid, unique); };
  const pid_t ended = ryn_support::testing::ended_process();
  const fs::path abandoned = build_directory(ended);
  const std::vector<fs::path> kept = {
      build_directory(::getpid()),
      build_directory(::getppid()),
      cache / fmt::format(".{}.build-{}", key, ended),
      cache / fmt::format(".{}.build-0{}-{}", key, ended, unique),
      cache / fmt::format("{}.build-{}-{}", key, ended, unique),
  };
  for (const fs::path& directory : kept) fs::create_directories(directory);
  fs::create_directories(abandoned);
  std::ofstream(abandoned / "kernel.gp") << "half a kernel";
  // A file with the name of an abandoned build directory is no build directory.
  const fs::path file = cache / fmt::format(".{}.build-{}-fedcba9876543210", key, ended);
  std::ofstream(file) << "not a directory";

  const ProgramRun built = run();
  ASSERT_EQ(built.status, 0) << testing::describe(built);
  EXPECT_EQ(built.fields_of("compiling kernel").size(), 2u);
  EXPECT_FALSE(fs::exists(abandoned));
  for (const fs::path& directory : kept) EXPECT_TRUE(fs::is_directory(directory)) << directory;
  EXPECT_TRUE(fs::is_regular_file(file));
  const auto removed = built.fields_of("removed abandoned kernel build directory");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["path"], abandoned.string());
}

// An empty RYN_KERNEL_CACHE, XDG_CACHE_HOME or HOME counts as unset: the cache goes
// where the next variable, or the temporary directory, puts it, and never into the
// working directory.
TEST_F(HostileInput, EmptyCacheVariablesCountAsUnset) {
  struct Case {
    const char* what;
    std::string xdg_cache_home;
    std::string home;
    fs::path cache;
  };
  const Case cases[] = {
      {"XDG_CACHE_HOME", (dir() / "xdg").string(), (dir() / "home").string(), dir() / "xdg/ryn-stack/kernels"},
      {"HOME", "", (dir() / "home").string(), dir() / "home/.cache/ryn-stack/kernels"},
      {"the temporary directory", "", "", dir() / "tmp/ryn-stack-kernels"},
  };
  const fs::path work = dir() / "work";
  fs::create_directories(work);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun built = run({{"RYN_KERNEL_CACHE", ""}, {"XDG_CACHE_HOME", c.xdg_cache_home}, {"HOME", c.home}},
                                 testing::Launch{.cwd = work});
    ASSERT_EQ(built.status, 0) << testing::describe(built);
    EXPECT_EQ(built.fields_of("compiling kernel").size(), 2u);
    ASSERT_TRUE(fs::is_directory(c.cache));
    std::size_t entries = 0;
    for (const auto& item : fs::directory_iterator(c.cache)) {
      EXPECT_EQ(item.path().filename().string().size(), 64u) << item.path();
      ++entries;
    }
    EXPECT_EQ(entries, 2u);
    EXPECT_TRUE(fs::is_empty(work));
  }
}

}  // namespace
}  // namespace ryn_gemm_e2e
