// ryn-gemm-e2e as a child process started the way a hostile or unlucky user might:
// closed or broken standard streams, outputs that fail part-way or are symbolic links,
// inputs without end, and stop signals in the middle of many runs.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.hpp"
#include "program_run.hpp"
#include "ryn_package/application.hpp"
#include "ryn_package/file.hpp"

namespace ryn_gemm_e2e {
namespace {

namespace fs = std::filesystem;
using testing::Changes;
using testing::closed;
using testing::ends_within;
using testing::has_ended;
using testing::Launch;
using testing::leftovers;
using testing::Program;
using testing::ProgramRun;
using testing::read_text;

bool loads_as_package(const fs::path& path) {
  auto file = ryn_package::File::open(path);
  return file && ryn_package::Application::read(std::move(*file));
}

// A pipe whose reading end is already closed: every write to it fails.
struct BrokenPipe {
  int write_end = -1;
  BrokenPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      ::close(ends[0]);
      write_end = ends[1];
    }
  }
  ~BrokenPipe() { ::close(write_end); }
};

TEST_F(Program, ClosedStandardDescriptorsTakeNoFile) {
  const fs::path reference = dir() / "reference.rynpkg";
  const ProgramRun saved = run({{"RYN_GEMM_PACKAGE", reference.string()}, {"RYN_GEMM_PACKAGE_ONLY", ""}});
  ASSERT_EQ(saved.status, 0) << testing::describe(saved);
  const std::string expected = read_text(reference);

  struct Case {
    const char* what;
    Launch launch;
  };
  const Case cases[] = {
      {"stdin", Launch{.stdin_fd = closed}},
      {"stdout", Launch{.stdout_fd = closed}},
      {"stderr", Launch{.stderr_fd = closed}},
      {"all three", Launch{.stdin_fd = closed, .stdout_fd = closed, .stderr_fd = closed}},
  };
  for (const Case& c : cases) {
    const fs::path package = dir() / (std::string(c.what) + ".rynpkg");
    const ProgramRun packaged =
        run({{"RYN_GEMM_PACKAGE", package.string()}, {"RYN_GEMM_PACKAGE_ONLY", ""}}, c.launch);
    EXPECT_EQ(packaged.status, 0) << c.what << "\n" << testing::describe(packaged);
    // Byte for byte the package of a run with its streams open: no log line went into it.
    EXPECT_TRUE(read_text(package) == expected) << c.what;
    EXPECT_TRUE(loads_as_package(package)) << c.what;
  }
}

TEST_F(Program, UnwritableStandardStreamsChangeNoOutcome) {
  const fs::path package = dir() / "gemm.rynpkg";
  {
    BrokenPipe pipe;
    const ProgramRun packaged =
        run({{"RYN_GEMM_PACKAGE", package.string()}, {"RYN_GEMM_PACKAGE_ONLY", ""}}, Launch{.stdout_fd = pipe.write_end});
    EXPECT_EQ(packaged.status, 0) << testing::describe(packaged);
    EXPECT_EQ(packaged.err, "");
    EXPECT_TRUE(loads_as_package(package));
  }
  {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const ProgramRun passed = run({{"RYN_GEMM_RUNS", "2"}}, Launch{.stdout_fd = full});
    ::close(full);
    EXPECT_EQ(passed.status, 0) << testing::describe(passed);
    EXPECT_EQ(passed.err, "");
  }
  {
    // A stop still ends with its own status when its message cannot be written.
    BrokenPipe pipe;
    const ProgramRun stopped = run({{"RYN_CONFIG", (dir() / "missing").string()}}, Launch{.stderr_fd = pipe.write_end});
    EXPECT_EQ(stopped.status, 101) << testing::describe(stopped);
    EXPECT_EQ(stopped.end_signal, 0);
  }
}

// An output that cannot be written whole (files limited below its size, as on a full
// disk) leaves the file at its path, or the one a symbolic link there names, as it was.
TEST_F(Program, AFailedWriteKeepsTheEarlierFileAndTheLink) {
  struct Case {
    const char* what;
    const char* variable;
    bool package_only;
    rlim_t limit;  // below the output's size, above every other file the run writes
  };
  const Case cases[] = {
      {"package", "RYN_GEMM_PACKAGE", true, rlim_t{256} << 10},
      {"memory profile", "RYN_MEMORY_PROFILE_OUTPUT", true, rlim_t{32} << 10},
      {"cycle profile", "RYN_PROFILE_OUTPUT", false, rlim_t{1} << 20},
  };
  fs::create_directories(dir() / "real");
  for (const Case& c : cases) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (linked ? " through a link" : ""));
      const fs::path real = dir() / "real" / (std::string(c.what) + (linked ? ".linked" : ""));
      const fs::path named = linked ? dir() / (std::string(c.what) + ".link") : real;
      std::ofstream(real) << "earlier";
      if (linked) fs::create_symlink(fs::relative(real, dir()), named);
      Changes changes{{c.variable, named.string()}};
      if (c.package_only) changes.emplace_back("RYN_GEMM_PACKAGE_ONLY", "");
      const ProgramRun stopped = run(changes, c.limit);
      EXPECT_EQ(stopped.status, 101) << testing::describe(stopped);
      EXPECT_NE(stopped.err.find("File too large"), std::string::npos) << stopped.err;
      EXPECT_EQ(read_text(real), "earlier");
      EXPECT_EQ(fs::is_symlink(named), linked);
      EXPECT_EQ(leftovers(dir()), std::vector<std::string>{});
    }
  }
}

TEST_F(Program, OutputsThroughSymbolicLinksReplaceTheFilesTheyName) {
  fs::create_directories(dir() / "real");
  std::ofstream(dir() / "real" / "gemm.rynpkg") << "earlier";
  fs::create_symlink("real/gemm.rynpkg", dir() / "package.link");
  // A link to a file not there yet: the file is created where it points.
  fs::create_symlink(dir() / "real" / "gemm.memory", dir() / "memory.link");
  const ProgramRun packaged = run({{"RYN_GEMM_PACKAGE", (dir() / "package.link").string()},
                                   {"RYN_MEMORY_PROFILE_OUTPUT", (dir() / "memory.link").string()},
                                   {"RYN_GEMM_PACKAGE_ONLY", ""}});
  ASSERT_EQ(packaged.status, 0) << testing::describe(packaged);
  EXPECT_TRUE(fs::is_symlink(dir() / "package.link"));
  EXPECT_TRUE(fs::is_symlink(dir() / "memory.link"));
  EXPECT_TRUE(loads_as_package(dir() / "real" / "gemm.rynpkg"));
  EXPECT_TRUE(fs::is_regular_file(dir() / "real" / "gemm.memory"));
  EXPECT_EQ(leftovers(dir()), std::vector<std::string>{});
}

TEST_F(Program, InputsBeyondTheirFormatsLimitAreRefused) {
  // A sparse file one byte beyond what a package may take.
  const fs::path huge = dir() / "huge.rynpkg";
  std::ofstream(huge).close();
  fs::resize_file(huge, ryn_package::package_file_limit + 1);
  const std::string huge_text = huge.string() + ": larger than 2617245696 bytes";

  // A stream whose segment table announces 32 GiB, and nothing after it.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const unsigned char announced[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(::write(ends[1], announced, sizeof announced), 8);
  ::close(ends[1]);

  struct Case {
    const char* what;
    Changes changes;
    Launch launch;
    std::string error;
  };
  const Case cases[] = {
      {"configuration image without end", {{"RYN_CONFIG", "/dev/zero"}}, {},
       "Error: /dev/zero: larger than 1048588 bytes\n"},
      {"bootloader image without end", {{"RYN_BOOTLOADER", "/dev/zero"}}, {},
       "Error: /dev/zero: larger than 65536 bytes\n"},
      {"package file beyond the limit", {{"RYN_GEMM_LOAD_PACKAGE", huge.string()}}, {},
       "Error: I/O error: " + huge_text + "\nCaused by: " + huge_text + "\n"},
      {"package stream announcing more", {{"RYN_GEMM_LOAD_PACKAGE", "/dev/stdin"}}, Launch{.stdin_fd = ends[0]},
       "Error: I/O error: /dev/stdin: larger than 2617245696 bytes\n"
       "Caused by: /dev/stdin: larger than 2617245696 bytes\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun stopped = run(c.changes, c.launch);
    EXPECT_EQ(stopped.status, 101) << c.what << "\n" << testing::describe(stopped);
    EXPECT_EQ(stopped.err, c.error) << c.what;
    EXPECT_LT(stopped.peak_rss_kib, 1 << 20) << c.what;
  }
  ::close(ends[0]);

  // Random bytes are refused, whichever way their first words look, without reading on.
  const ProgramRun random = run({{"RYN_GEMM_LOAD_PACKAGE", "/dev/urandom"}});
  EXPECT_EQ(random.status, 101) << testing::describe(random);
  EXPECT_TRUE(random.err.starts_with("Error: ")) << random.err;
  EXPECT_LT(random.peak_rss_kib, 1 << 20);
}

// The first CPU this process may run on.
int first_cpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) return cpu;
  }
  return 0;
}

TEST_F(Program, StopSignalsEndTheProgramWithinARun) {
  struct Case {
    const char* what;
    int signal;
    std::optional<int> cpu;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, std::nullopt},
      {"SIGTERM", SIGTERM, std::nullopt},
      // With one CPU the worker pool has no thread of its own to take the signal.
      {"SIGINT on one CPU", SIGINT, first_cpu()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path package = dir() / "gemm.rynpkg";
    auto started = start({{"RYN_GEMM_RUNS", "1000000"}, {"RYN_GEMM_PACKAGE", package.string()}},
                         Launch{.cpu = c.cpu});
    ASSERT_NE(started.run.pid, 0) << started.run.err;
    // Into its runs: the first has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (read_text(dir() / "stdout").find("blocked FP32 GEMM iteration passed") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !has_ended(started.run.pid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(started.run.pid, c.signal);
    const bool ended = ends_within(started.run.pid, std::chrono::seconds(60));
    if (!ended) ::kill(started.run.pid, SIGKILL);
    const ProgramRun stopped = testing::finish_program(std::move(started));
    ASSERT_TRUE(ended) << testing::describe(stopped);
    EXPECT_EQ(stopped.end_signal, 0) << testing::describe(stopped);
    EXPECT_EQ(stopped.status, 128 + c.signal);
    EXPECT_EQ(stopped.err, std::string("Error: interrupted by ") + (c.signal == SIGINT ? "SIGINT\n" : "SIGTERM\n"));
    EXPECT_GE(stopped.fields_of("blocked FP32 GEMM iteration passed").size(), 1u);
    EXPECT_TRUE(stopped.fields_of("all blocked FP32 GEMM iterations passed").empty());
    // Its temporary files are gone; its finished package stays.
    EXPECT_FALSE(fs::exists(build_directory(stopped)));
    EXPECT_TRUE(fs::is_empty(dir() / "tmp"));
    EXPECT_EQ(leftovers(dir()), std::vector<std::string>{});
    EXPECT_TRUE(loads_as_package(package));
  }
}

}  // namespace
}  // namespace ryn_gemm_e2e
