// ryn-gemm-e2e as a child process on inputs a careless or hostile user gives it: saved
// packages edited by hand or by other tools, shapes that cannot fit, and kernel caches
// shared by concurrent runs or damaged on disk.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zstd.h>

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

}  // namespace
}  // namespace ryn_gemm_e2e
