// ryn-gemm-e2e as a child process on small GEMMs (dimension 64): its stops, package-only
// runs, saved packages loaded back, passing runs on the simulated Q450 and its log output.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "program_fixture.hpp"
#include "program_run.hpp"
#include "ryn_package/application.hpp"
#include "ryn_package/file.hpp"

namespace ryn_gemm_e2e {
namespace {

using testing::Environment;
using testing::ProgramRun;
namespace fs = std::filesystem;

using testing::Changes;
using testing::Program;

// One expected stop: a label that prefixes every failure message, the environment changes applied
// to the child run, and the exact text expected on stderr.
struct StopCase {
  const char* what;
  Changes changes;
  std::string stderr_text;
};

// Every stop in this file must show the same signs: exit status 101, stderr equal to the case's
// text character for character, nothing in other_lines(), and no logged iteration pass. A new stop
// message must therefore match its case exactly, including the trailing newline and any "Caused
// by:" lines.
void expect_stops(const ProgramRun& run, const StopCase& c) {
  EXPECT_EQ(run.status, 101) << c.what << "\n" << testing::describe(run);
  EXPECT_EQ(run.err, c.stderr_text) << c.what;
  EXPECT_EQ(run.other_lines(), std::vector<std::string>{}) << c.what;
  EXPECT_TRUE(run.fields_of("blocked FP32 GEMM iteration passed").empty()) << c.what;
}

TEST_F(Program, StopsBeforePackagingWithTheirMessages) {
  // A path under the test directory that nothing creates, so each variable pointed at it fails to
  // open with os error 2.
  const std::string missing = (dir() / "missing").string();
  const std::string no_such_file = "Error: No such file or directory (os error 2)\n";
  // Some results here are not obvious. A non-UTF-8 SDK root gets the same message as an unset one.
  // "100" parses as a u16 but has no feasible row blocking. An inner block of 128 parses but is
  // larger than the dimension of 64. "0x" is treated as a prefix with no digits, so the message is
  // the empty-string one. With a profile output set, the profile-layout stop comes before the
  // missing package is read, so os error 2 never appears.
  const StopCase cases[] = {
      {"no SDK root", {{"KELVAR_SDK_ENABLED", std::nullopt}}, "Error: KELVAR_SDK_ENABLED is required\n"},
      {"SDK root not UTF-8", {{"KELVAR_SDK_ENABLED", "/tmp/\xff"}}, "Error: KELVAR_SDK_ENABLED is required\n"},
      {"no configuration", {{"RYN_CONFIG", std::nullopt}}, "Error: RYN_CONFIG is required\n"},
      {"dimension beyond 16 bits",
       {{"RYN_GEMM_DIMENSION", "65536"}},
       "Error: RYN_GEMM_DIMENSION must be a u16: number too large to fit in target type\n"},
      {"negative dimension",
       {{"RYN_GEMM_DIMENSION", "-64"}},
       "Error: RYN_GEMM_DIMENSION must be a u16: invalid digit found in string\n"},
      {"dimension not in whole blocks",
       {{"RYN_GEMM_DIMENSION", "100"}},
       "Error: GEMM shape has no feasible row blocking\n"},
      {"inner block beyond the inner dimension",
       {{"RYN_GEMM_INNER_BLOCK", "128"}},
       "Error: invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 8\n"},
      {"empty inner block",
       {{"RYN_GEMM_INNER_BLOCK", ""}},
       "Error: RYN_GEMM_INNER_BLOCK must be a u16: cannot parse integer from empty string\n"},
      {"row block prefix without digits",
       {{"RYN_GEMM_ROW_BLOCK", "0x"}},
       "Error: RYN_GEMM_ROW_BLOCK must be a u16: cannot parse integer from empty string\n"},
      {"row block zero",
       {{"RYN_GEMM_ROW_BLOCK", "0"}},
       "Error: invalid graph: blocked GEMM requires a nonzero row block dimension\n"},
      {"configuration file missing", {{"RYN_CONFIG", missing}}, no_such_file},
      {"bootloader file missing", {{"RYN_BOOTLOADER", missing}}, no_such_file},
      {"SDK without its tools",
       {{"KELVAR_SDK_ENABLED", dir().string()}, {"RYN_BOOTLOADER", (dir() / "config.rcfg").string()}},
       "Error: I/O error: No such file or directory (os error 2)\n"
       "Caused by: No such file or directory (os error 2)\n"},
      {"cycle profile of a saved package, stopped before reading it",
       {{"RYN_PROFILE_OUTPUT", (dir() / "profile").string()}, {"RYN_GEMM_LOAD_PACKAGE", missing}},
       "Error: a cached package does not carry this run's profile layout\n"},
      {"saved package missing", {{"RYN_GEMM_LOAD_PACKAGE", missing}}, no_such_file},
      {"saved package not a package",
       {{"RYN_GEMM_LOAD_PACKAGE", (dir() / "config.rcfg").string()}},
       "Error: Cap'n Proto error: premature end of stream\nCaused by: premature end of stream\n"},
  };
  // Each case runs as its own child process, and EXPECT rather than ASSERT keeps a failing case
  // from hiding the cases after it.
  for (const StopCase& c : cases) expect_stops(run(c.changes), c);
}

// These stops come only after packaging has finished. Each must therefore log exactly one
// "packaged" event and leave its build directory behind.
TEST_F(Program, StopsAfterPackagingKeepTheBuildDirectory) {
  // The run count is read as a 64-bit integer, so 18446744073709551616 (2^64) overflows. Unsetting
  // RYN_DEVICE makes the first run try the default device node, and that attempt fails.
  const StopCase cases[] = {
      {"zero runs", {{"RYN_GEMM_RUNS", "0"}}, "Error: RYN_GEMM_RUNS must be nonzero\n"},
      {"runs not a number",
       {{"RYN_GEMM_RUNS", "two"}},
       "Error: RYN_GEMM_RUNS must be an integer: invalid digit found in string\n"},
      {"runs beyond 64 bits",
       {{"RYN_GEMM_RUNS", "18446744073709551616"}},
       "Error: RYN_GEMM_RUNS must be an integer: number too large to fit in target type\n"},
      {"diagnostic block outside the grid",
       {{"RYN_GEMM_SRAM_CHECK_BLOCK", "1,0"}},
       "Error: diagnostic block is outside the GEMM grid\n"},
      {"diagnostic block of three numbers",
       {{"RYN_GEMM_SRAM_CHECK_BLOCK", "0,0,0"}},
       "Error: diagnostic block column must be a u16: invalid digit found in string\n"},
      {"jitter with an upper-case prefix",
       {{"RYN_HOST_WRITE_JITTER_MAX_US", "0X10"}},
       "Error: invalid RYN_HOST_WRITE_JITTER_MAX_US value \"0X10\": invalid digit found in string\n"},
      {"package path is a directory", {{"RYN_GEMM_PACKAGE", dir().string()}}, "Error: Is a directory (os error 21)\n"},
      {"no device node at the default path",
       {{"RYN_DEVICE", std::nullopt}},
       "Error: GEMM run 1/1 failed: open RYN device: No such file or directory (os error 2)\n"},
  };
  for (const StopCase& c : cases) {
    // Kernels built afresh create the build directory, which a stop leaves in place.
    Changes changes = c.changes;
    // The cache path is keyed by the case label, so no case can reuse kernels that an earlier case
    // built and skip creating its own build directory.
    changes.emplace_back("RYN_KERNEL_CACHE", (dir() / "kernels" / c.what).string());
    const ProgramRun stopped = run(changes);
    expect_stops(stopped, c);
    // Exactly one "packaged" event proves the stop came after packaging, not during it.
    EXPECT_EQ(stopped.fields_of("packaged blocked FP32 GEMM").size(), 1u) << c.what;
    EXPECT_TRUE(fs::is_directory(build_directory(stopped))) << c.what;
    // Only the run that reaches the device opens one, at the default path.
    for (const auto& opening : stopped.fields_of("opening RYN device")) EXPECT_EQ(opening["path"], "/dev/ryn0");
  }
}

TEST_F(Program, PackageOnlySavesAPackageTheReaderAccepts) {
  const fs::path package = dir() / "gemm.rynpkg";
  // Runs are not read after a package-only end, so an invalid count does not stop it.
  const ProgramRun packaged = run({{"RYN_GEMM_DIMENSION", "0x40"},
                                   {"RYN_GEMM_PACKAGE", package.string()},
                                   {"RYN_GEMM_PACKAGE_ONLY", ""},
                                   {"RYN_GEMM_RUNS", "0"}});
  ASSERT_EQ(packaged.status, 0) << testing::describe(packaged);
  EXPECT_EQ(packaged.err, "");
  const auto events = packaged.fields_of("packaged blocked FP32 GEMM");
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> names;
  // Field names are compared in the order they are logged, so adding, removing or reordering a
  // field of this event fails the test.
  for (const auto& [name, value] : events[0].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"message", "dimension", "inner_block_dimension", "row_block_dimension",
                                             "row_shards", "minimum_rows", "maximum_rows", "compile_ms",
                                             "input_bytes"}));
  EXPECT_EQ(events[0]["dimension"], 64);
  EXPECT_EQ(events[0]["inner_block_dimension"], 64);
  // 8 * 64 * 64 = 32,768 bytes, which is the two f32 inputs: 2 matrices × 64 × 64 elements × 4
  // bytes.
  EXPECT_EQ(events[0]["input_bytes"], 8 * 64 * 64);
  EXPECT_GE(events[0]["maximum_rows"], events[0]["minimum_rows"]);
  EXPECT_TRUE(packaged.fields_of("blocked FP32 GEMM iteration passed").empty());
  // After a clean end the build directory is gone, unlike after the stops above.
  EXPECT_FALSE(fs::exists(build_directory(packaged)));

  // The saved file is read back with the package library itself, independently of the program that
  // wrote it.
  auto file = ryn_package::File::open(package);
  ASSERT_TRUE(file);
  auto app = ryn_package::Application::read(std::move(*file));
  ASSERT_TRUE(app) << app.error().display();
  // The inputs must be exactly "left" then "right" in that order. The outputs only need to include
  // one named "output".
  ASSERT_EQ(app->inputs.size(), 2u);
  EXPECT_EQ(app->inputs[0].name, "left");
  EXPECT_EQ(app->inputs[1].name, "right");
  EXPECT_TRUE(std::any_of(app->outputs.begin(), app->outputs.end(), [](const auto& b) { return b.name == "output"; }));
}

// A save that fails part-way (files limited below the package's size, as on a full disk)
// stops the program and leaves no half-written package for a later load to trip over.
TEST_F(Program, FailedSaveLeavesNoPartialPackage) {
  const fs::path package = dir() / "gemm.rynpkg";
  const ProgramRun stopped =
      run({{"RYN_GEMM_PACKAGE", package.string()}, {"RYN_GEMM_PACKAGE_ONLY", ""}}, rlim_t{256} << 10);
  EXPECT_EQ(stopped.status, 101) << testing::describe(stopped);
  // Only the "Error: " prefix and the system's "File too large" text are required, not the whole
  // message.
  EXPECT_TRUE(stopped.err.starts_with("Error: ") && stopped.err.find("File too large") != std::string::npos)
      << stopped.err;
  EXPECT_EQ(stopped.fields_of("packaged blocked FP32 GEMM").size(), 1u);
  // Nothing exists at the target path, not even a truncated file.
  EXPECT_FALSE(fs::exists(package));
}

TEST_F(Program, TwoRunsPassAndTheSavedPackageRunsAgain) {
  const fs::path package = dir() / "gemm.rynpkg";
  const ProgramRun first = run({{"RYN_GEMM_RUNS", "2"}, {"RYN_GEMM_PACKAGE", package.string()}});
  ASSERT_EQ(first.status, 0) << testing::describe(first);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.other_lines(), std::vector<std::string>{});
  const auto passed = first.fields_of("blocked FP32 GEMM iteration passed");
  ASSERT_EQ(passed.size(), 2u);
  for (std::size_t i = 0; i < passed.size(); ++i) {
    // "completed" counts up from 1, so the first event carries 1 and the second carries 2, while
    // "runs" stays at the total of 2.
    EXPECT_EQ(passed[i]["completed"], i + 1);
    EXPECT_EQ(passed[i]["runs"], 2);
    EXPECT_EQ(passed[i]["dimension"], 64);
    // 64 * 64 * 4 = 16,384 bytes is one f32 output matrix. GE allows the reported size to be
    // larger.
    EXPECT_GE(passed[i]["output_bytes"], 64 * 64 * 4);
  }
  const auto events = first.events();
  ASSERT_FALSE(events.empty());
  // The last event must be the summary, so nothing may be logged after it.
  EXPECT_EQ(events.back()["fields"]["message"], "all blocked FP32 GEMM iterations passed");
  EXPECT_EQ(events.back()["fields"]["runs"], 2);
  EXPECT_FALSE(fs::exists(build_directory(first)));

  // The saved package skips packaging only; the block check compares block (0, 0).
  const ProgramRun again =
      run({{"RYN_GEMM_LOAD_PACKAGE", package.string()}, {"RYN_GEMM_SRAM_CHECK_BLOCK", "0,0"}});
  ASSERT_EQ(again.status, 0) << testing::describe(again);
  // A loaded package still logs one "packaged" event. Without RYN_GEMM_RUNS, exactly one iteration
  // runs.
  EXPECT_EQ(again.fields_of("packaged blocked FP32 GEMM").size(), 1u);
  EXPECT_EQ(again.fields_of("blocked FP32 GEMM iteration passed").size(), 1u);
  const auto compared = again.fields_of("compared GEMM output block in SRAM with D2H");
  ASSERT_EQ(compared.size(), 1u);
  // Zero here means both that the two copies of the block agree with each other and that the SRAM
  // copy matches the expected values.
  EXPECT_EQ(compared[0]["transport_differences"], 0);
  EXPECT_EQ(compared[0]["sram_expected_differences"], 0);
}

TEST_F(Program, LogFormatAndFilterFromTheEnvironment) {
  struct Case {
    const char* what;
    Changes changes;
    bool json;
    bool program_events;  // "packaged blocked FP32 GEMM"
    bool kernel_events;   // "compiling kernel", from the toolchain
  };
  // JSON is the fixture's default, since the "json" case changes nothing. The format value is
  // matched case-sensitively, so "JSON" falls back to text. A filter with an invalid directive is
  // replaced by plain info. "warn" hides both info-level events, while turning off ryn_gemm_e2e
  // hides only the program's own event and leaves the toolchain's.
  const Case cases[] = {
      {"JSON in capitals is text", {{"RYN_LOG_FORMAT", "JSON"}}, false, true, true},
      {"no format is text", {{"RYN_LOG_FORMAT", std::nullopt}}, false, true, true},
      {"json", {}, true, true, true},
      {"warnings only", {{"RYN_LOG", "warn"}}, true, false, false},
      {"an invalid filter is info", {{"RYN_LOG", "info,ryn_elf=loud"}}, true, true, true},
      {"one namespace off", {{"RYN_LOG", "info,ryn_gemm_e2e=off"}}, true, false, true},
  };
  for (const Case& c : cases) {
    Changes changes = c.changes;
    // Ending after packaging limits each case to the packaging-phase events that the expectations
    // count.
    changes.emplace_back("RYN_GEMM_PACKAGE_ONLY", "");
    // Kernels are built afresh each time, so the toolchain logs its builds.
    changes.emplace_back("RYN_KERNEL_CACHE", (dir() / "kernels" / c.what).string());
    const ProgramRun packaged = run(changes);
    ASSERT_EQ(packaged.status, 0) << c.what << "\n" << testing::describe(packaged);
    if (c.json) {
      EXPECT_EQ(packaged.other_lines(), std::vector<std::string>{}) << c.what;
      EXPECT_EQ(packaged.fields_of("packaged blocked FP32 GEMM").size(), c.program_events ? 1u : 0u) << c.what;
      // A fresh build logs two "compiling kernel" events, or none when the filter hides them.
      EXPECT_EQ(packaged.fields_of("compiling kernel").size(), c.kernel_events ? 2u : 0u) << c.what;
      for (const auto& event : packaged.events()) {
        EXPECT_TRUE(event.contains("timestamp") && event.contains("level")) << c.what << ": " << event.dump();
      }
    } else {
      // In text mode no JSON object may appear anywhere on stdout, and fields are written as
      // key=value, for example dimension=64.
      EXPECT_EQ(packaged.out.find("{\""), std::string::npos) << c.what;
      EXPECT_NE(packaged.out.find("packaged blocked FP32 GEMM"), std::string::npos) << c.what;
      EXPECT_NE(packaged.out.find("dimension=64"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace ryn_gemm_e2e
