// ryn-gemm-e2e's profile and memory-profile reports, run as a child process on a
// dimension-64 GEMM on the simulated Q450: the files read back, the events and their
// figures, the stops, and identical files from identical runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "profile_files.hpp"
#include "program_fixture.hpp"
#include "ryn_exchange/topology.hpp"

namespace ryn_gemm_e2e {
namespace {

using testing::Changes;
using testing::ProgramRun;
namespace fs = std::filesystem;

class Reports : public testing::Program {};

// Returns the keys in their written order, since ordered_json keeps insertion order; tests compare
// this against an event's exact expected layout.
std::vector<std::string> field_names(const nlohmann::ordered_json& fields) {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields.items()) names.push_back(name);
  return names;
}

// The longest span of a tile, last end minus first start modulo 2^32.
std::uint32_t graph_cycles(const ryn_package::ProfileReport& report) {
  // Unsigned 32-bit subtraction wraps, so a tile whose counter passes 2^32 still gets its true
  // span: start 0xFFFFFFF0 and end 0x10 give 32 cycles.
  std::uint32_t cycles = 0;
  for (const auto& tile : report.tiles) {
    // Tiles without samples are skipped, and a report with none at all yields 0.
    if (!tile.samples.empty())
      cycles = std::max(cycles, tile.samples.back().end_cycle - tile.samples.front().start_cycle);
  }
  return cycles;
}

// Runs with both profile outputs set and checks the log events against the files read back. It
// then reruns with new paths and compares the bytes.
TEST_F(Reports, ProfiledRunWritesBothProfilesAndIdenticalRunsWriteIdenticalFiles) {
  const fs::path profile = dir() / "gemm.profile";
  const fs::path memory = dir() / "gemm.memory";
  const ProgramRun first =
      run({{"RYN_PROFILE_OUTPUT", profile.string()}, {"RYN_MEMORY_PROFILE_OUTPUT", memory.string()}});
  // A nonzero status stops the test at once, printing both captured streams.
  ASSERT_EQ(first.status, 0) << testing::describe(first);
  EXPECT_EQ(first.err, "");

  const auto memory_events = first.fields_of("wrote allocator memory profile");
  ASSERT_EQ(memory_events.size(), 1u);
  // The event's fields must appear in exactly this order, with no others.
  EXPECT_EQ(field_names(memory_events[0]), (std::vector<std::string>{"message", "path", "tiles"}));
  EXPECT_EQ(memory_events[0]["path"], memory.string());
  EXPECT_EQ(memory_events[0]["tiles"], 1472);
  const auto memory_file = testing::read_memory_profile(memory);
  ASSERT_TRUE(memory_file);
  EXPECT_EQ(memory_file->schema_version, 1u);
  EXPECT_EQ(memory_file->model.memory_base, 0x4C000u);
  EXPECT_EQ(memory_file->model.memory_size, 0x9C000u);
  ASSERT_EQ(memory_file->model.tiles.size(), 1472u);
  std::size_t regions = 0;
  // Tiles must come in logical order, each with the physical tile the Q450 mapping gives for its
  // index.
  for (std::size_t t = 0; t < 1472; ++t) {
    const auto& tile = memory_file->model.tiles[t];
    ASSERT_EQ(tile.logical_tile, t);
    ASSERT_EQ(tile.physical_tile, ryn_exchange::q450_logical_to_physical(static_cast<std::uint16_t>(t)));
    regions += tile.regions.size();
  }
  EXPECT_GT(regions, 0u);

  const auto enabled = first.fields_of("enabled cycle profiling");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0]["granularity"], "Phase");
  const auto wrote = first.fields_of("wrote cycle profile");
  ASSERT_EQ(wrote.size(), 1u);
  EXPECT_EQ(field_names(wrote[0]),
            (std::vector<std::string>{"message", "path", "tiles", "graph_cycles", "graph_ms", "tflops"}));
  const auto profile_file = testing::read_profile(profile);
  ASSERT_TRUE(profile_file);
  EXPECT_EQ(profile_file->schema_version, 3u);
  const ryn_package::ProfileReport& report = profile_file->model;
  EXPECT_EQ(report.clock_hz, 1'500'000'000u);
  ASSERT_EQ(report.tiles.size(), 1472u);
  // Every tile profiles every phase, its samples following each other.
  const std::size_t steps = report.tiles[0].samples.size();
  ASSERT_GT(steps, 2u);
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const auto& tile = report.tiles[t];
    ASSERT_EQ(tile.physical_tile, ryn_exchange::q450_logical_to_physical(static_cast<std::uint16_t>(t)));
    ASSERT_EQ(tile.samples.size(), steps) << "tile " << t;
    for (std::size_t k = 0; k < steps; ++k) {
      ASSERT_EQ(tile.samples[k].step.local_index, k);
      ASSERT_LE(tile.samples[k].start_cycle, tile.samples[k].end_cycle) << "tile " << t << " step " << k;
      if (k > 0) {
        // Each sample starts on the cycle the previous one ended, so the samples leave no gaps and
        // never overlap.
        ASSERT_EQ(tile.samples[k].start_cycle, tile.samples[k - 1].end_cycle);
      }
    }
  }
  // The logged figures are the file's.
  const std::uint32_t cycles = graph_cycles(report);
  ASSERT_GT(cycles, 0u);
  EXPECT_EQ(wrote[0]["path"], profile.string());
  EXPECT_EQ(wrote[0]["tiles"], 1472);
  EXPECT_EQ(wrote[0]["graph_cycles"], cycles);
  // Dividing by 1.5e9 matches the clock_hz checked above. For example, 1,500,000 cycles give 0.001
  // s, so 1 ms and 524288 flops (2·64³) in that time, about 0.000524 TFLOPS.
  const double seconds = cycles / 1.5e9;
  EXPECT_DOUBLE_EQ(wrote[0]["graph_ms"].get<double>(), seconds * 1000);
  EXPECT_DOUBLE_EQ(wrote[0]["tflops"].get<double>(), 2.0 * 64 * 64 * 64 / seconds / 1e12);

  // The same run again: the same bytes in both files.
  const fs::path profile_again = dir() / "again.profile";
  const fs::path memory_again = dir() / "again.memory";
  const ProgramRun second =
      run({{"RYN_PROFILE_OUTPUT", profile_again.string()}, {"RYN_MEMORY_PROFILE_OUTPUT", memory_again.string()}});
  ASSERT_EQ(second.status, 0) << testing::describe(second);
  // The files are compared as raw bytes, since read_text opens them in binary mode.
  EXPECT_TRUE(testing::read_text(profile) == testing::read_text(profile_again)) << "cycle profiles differ";
  EXPECT_TRUE(testing::read_text(memory) == testing::read_text(memory_again)) << "memory profiles differ";
}

// Each case sets environment variables, then checks the granularity named in the log, the shape of
// the file, and that the logged figures follow from the chosen clock.
TEST_F(Reports, GranularityAndClockFromTheEnvironment) {
  struct Case {
    const char* what;
    Changes changes;
    std::string granularity;
  };
  const Case cases[] = {
      // Presence of RYN_PROFILE_AGGREGATE wins over any granularity.
      {"aggregate", {{"RYN_PROFILE_AGGREGATE", ""}, {"RYN_PROFILE_GRANULARITY", "step"}}, "Graph"},
      {"step at a clock of 1 GHz", {{"RYN_PROFILE_GRANULARITY", "step"}, {"RYN_CLOCK_HZ", "1000000000"}}, "Step"},
  };
  for (const Case& c : cases) {
    // Each case writes to its own file, named after the case.
    const fs::path profile = dir() / (std::string(c.what) + ".profile");
    // The case's changes are copied so the output path can be appended without touching the shared
    // table.
    Changes changes = c.changes;
    changes.emplace_back("RYN_PROFILE_OUTPUT", profile.string());
    const ProgramRun profiled = run(changes);
    ASSERT_EQ(profiled.status, 0) << c.what << "\n" << testing::describe(profiled);
    const auto enabled = profiled.fields_of("enabled cycle profiling");
    ASSERT_EQ(enabled.size(), 1u) << c.what;
    EXPECT_EQ(enabled[0]["granularity"], c.granularity) << c.what;
    const auto wrote = profiled.fields_of("wrote cycle profile");
    ASSERT_EQ(wrote.size(), 1u) << c.what;

    const auto file = testing::read_profile(profile);
    ASSERT_TRUE(file) << c.what;
    ASSERT_EQ(file->model.tiles.size(), 1472u) << c.what;
    // Graph granularity collapses each tile to one sample named graph, so only that shape is
    // checked.
    if (c.granularity == "Graph") {
      for (const auto& tile : file->model.tiles) {
        ASSERT_EQ(tile.samples.size(), 1u);
        ASSERT_EQ(tile.samples[0].step.operation, "graph");
      }
    } else {
      EXPECT_EQ(file->model.clock_hz, 1'000'000'000u);
      EXPECT_GT(file->model.tiles[0].samples.size(), 2u);
      const std::uint32_t cycles = graph_cycles(file->model);
      EXPECT_EQ(wrote[0]["graph_cycles"], cycles);
      // The divisor is the 1 GHz this case sets, not the 1.5 GHz seen in a run without
      // RYN_CLOCK_HZ.
      const double seconds = cycles / 1e9;
      EXPECT_DOUBLE_EQ(wrote[0]["graph_ms"].get<double>(), seconds * 1000);
      EXPECT_DOUBLE_EQ(wrote[0]["tflops"].get<double>(), 2.0 * 64 * 64 * 64 / seconds / 1e12);
    }
  }
}

// Each stop leaves no profile file behind.
TEST_F(Reports, StopsWithTheirMessagesAndNoFile) {
  const fs::path profile = dir() / "gemm.profile";
  const fs::path memory = dir() / "gemm.memory";
  // The parent directory of this path does not exist, so creating the file there fails.
  const std::string in_missing_directory = (dir() / "missing" / "file").string();
  struct Case {
    const char* what;
    Changes changes;
    std::string error;
    // Whether the application loaded before the stop, which marks a stop that comes after the run.
    bool ran;
  };
  const Case cases[] = {
      {"granularity in capitals",
       {{"RYN_PROFILE_OUTPUT", profile.string()}, {"RYN_PROFILE_GRANULARITY", "Phase"}},
       "Error: RYN_PROFILE_GRANULARITY must be graph, phase, or step; got \"Phase\"\n",
       false},
      {"three runs",
       {{"RYN_PROFILE_OUTPUT", profile.string()}, {"RYN_GEMM_RUNS", "3"}},
       "Error: cycle profiling currently requires exactly one GEMM run\n",
       false},
      {"clock not a number",
       {{"RYN_PROFILE_OUTPUT", profile.string()}, {"RYN_CLOCK_HZ", "1.5e9"}},
       "Error: RYN_CLOCK_HZ must be an integer: invalid digit found in string\n",
       true},
      {"clock of 0",
       {{"RYN_PROFILE_OUTPUT", profile.string()}, {"RYN_CLOCK_HZ", "0"}},
       "Error: RYN_CLOCK_HZ must be nonzero\n",
       true},
      {"profile in a missing directory",
       {{"RYN_PROFILE_OUTPUT", in_missing_directory}},
       "Error: No such file or directory (os error 2)\n",
       true},
      {"memory profile in a missing directory",
       {{"RYN_MEMORY_PROFILE_OUTPUT", in_missing_directory}},
       "Error: No such file or directory (os error 2)\n",
       false},
  };
  for (const Case& c : cases) {
    const ProgramRun stopped = run(c.changes);
    // Every stop exits with status 101 and exactly the expected standard error.
    EXPECT_EQ(stopped.status, 101) << c.what << "\n" << testing::describe(stopped);
    EXPECT_EQ(stopped.err, c.error) << c.what;
    // No case logs the passing-iteration event.
    EXPECT_EQ(stopped.fields_of("blocked FP32 GEMM iteration passed").size(), 0u) << c.what;
    // A stop after the run: the run itself finished and the output was checked.
    EXPECT_EQ(stopped.fields_of("application loaded and initial synchronization completed").size(), c.ran ? 1u : 0u)
        << c.what;
    // Every case reuses these two paths, and neither may exist after any of them.
    EXPECT_FALSE(fs::exists(profile)) << c.what;
    EXPECT_FALSE(fs::exists(memory)) << c.what;
    EXPECT_TRUE(stopped.fields_of("wrote cycle profile").empty()) << c.what;
  }
}

// First saves a package, then loads it in a second run that writes only the memory profile.
TEST_F(Reports, MemoryProfileOfASavedPackageRunAndAClockNeverRead) {
  const fs::path package = dir() / "gemm.rynpkg";
  // The package written here is what the second run loads.
  const ProgramRun saved = run({{"RYN_GEMM_PACKAGE", package.string()}, {"RYN_GEMM_PACKAGE_ONLY", ""}});
  ASSERT_EQ(saved.status, 0) << testing::describe(saved);

  // The graph planned in this process gives the memory profile; without a profile
  // output the clock rate is not read, so its bad value stops nothing. The path is
  // taken as raw bytes and logged with the byte that is not UTF-8 replaced.
  const fs::path memory = dir() / "gemm\xff.memory";
  const ProgramRun loaded = run({{"RYN_GEMM_LOAD_PACKAGE", package.string()},
                                 {"RYN_MEMORY_PROFILE_OUTPUT", memory.string()},
                                 {"RYN_CLOCK_HZ", "fast"}});
  ASSERT_EQ(loaded.status, 0) << testing::describe(loaded);
  EXPECT_EQ(loaded.fields_of("blocked FP32 GEMM iteration passed").size(), 1u);
  const auto wrote = loaded.fields_of("wrote allocator memory profile");
  ASSERT_EQ(wrote.size(), 1u);
  // EF BF BD is the UTF-8 encoding of U+FFFD, the replacement character.
  EXPECT_EQ(wrote[0]["path"], (dir() / "gemm\xEF\xBF\xBD.memory").string());
  // With no cycle-profile output set, cycle profiling is never enabled.
  EXPECT_TRUE(loaded.fields_of("enabled cycle profiling").empty());
  const auto file = testing::read_memory_profile(memory);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->model.tiles.size(), 1472u);
}

}  // namespace
}  // namespace ryn_gemm_e2e
