// ryn-gemm-e2e as a child process stopped by SIGINT, SIGTERM and SIGHUP where it cannot
// take a signal between two steps: waiting for the other end of a pipe, or for room in
// an output nobody reads. Each stop ends the process within a second, with
// "Error: interrupted by {signal}" and status 128 + the signal's number, no temporary
// file left and the earlier file at every output path as it was.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.hpp"
#include "program_run.hpp"

namespace ryn_gemm_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Changes;
using testing::Launch;
using testing::Program;
using testing::ProgramRun;
using testing::read_text;
using testing::Started;

using Clock = std::chrono::steady_clock;

// The system call the child's main thread sleeps in; nothing while it runs.
std::optional<long> sleeping_in(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::string stat;
  std::getline(std::ifstream(proc / "stat"), stat);
  // The state follows the command name, which is in parentheses.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') return std::nullopt;
  long number = -1;
  if (!(std::ifstream(proc / "syscall") >> number)) return std::nullopt;
  return number;
}

// The system calls of a wait for a pipe's other end, and for room in a pipe.
const std::vector<long> opening = {SYS_openat};
const std::vector<long> writing = {SYS_write, SYS_writev};

// Whether the child comes to sleep in one of `calls` before it ends or two minutes pass.
bool comes_to_wait_in(pid_t pid, const std::vector<long>& calls) {
  const auto deadline = Clock::now() + 2min;
  while (Clock::now() < deadline && !testing::has_ended(pid)) {
    const std::optional<long> call = sleeping_in(pid);
    if (call && std::find(calls.begin(), calls.end(), *call) != calls.end()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct Stopped {
  ProgramRun run;
  Clock::duration took{};  // from the signal to the end
};

// Sends the signal and waits for the end: a minute at most, then SIGKILL.
Stopped stop(Started started, int signal) {
  const pid_t pid = started.run.pid;
  const auto sent = Clock::now();
  ::kill(pid, signal);
  const bool ended = testing::ends_within(pid, 1min);
  const auto took = Clock::now() - sent;
  if (!ended) ::kill(pid, SIGKILL);
  return Stopped{testing::finish_program(std::move(started)), took};
}

std::string signal_name(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

// What every stop by a signal shows and leaves.
void expect_interrupted(const Stopped& stopped, int signal, const fs::path& dir) {
  EXPECT_EQ(stopped.run.end_signal, 0) << testing::describe(stopped.run);
  EXPECT_EQ(stopped.run.status, 128 + signal);
  EXPECT_EQ(stopped.run.err, "Error: interrupted by " + signal_name(signal) + "\n");
  // Within the second promised; far more than the grace and the removals take.
  EXPECT_LT(stopped.took, 1s);
  EXPECT_EQ(testing::leftovers(dir), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A package to load, or to save, that is a pipe nobody opens: the program waits in
// open() for the other end. The output written after it keeps its earlier file.
TEST_F(Program, StopSignalsEndAWaitForAPipesOtherEnd) {
  struct Case {
    const char* what;
    const char* pipe_variable;
    const char* later_output;  // written after the pipe's package is read or saved
    int signal;
  };
  const Case cases[] = {
      {"loading, SIGINT", "RYN_GEMM_LOAD_PACKAGE", "RYN_GEMM_PACKAGE", SIGINT},
      {"loading, SIGTERM", "RYN_GEMM_LOAD_PACKAGE", "RYN_GEMM_PACKAGE", SIGTERM},
      {"saving, SIGINT", "RYN_GEMM_PACKAGE", "RYN_PROFILE_OUTPUT", SIGINT},
      {"saving, SIGTERM", "RYN_GEMM_PACKAGE", "RYN_PROFILE_OUTPUT", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path pipe = dir() / "pipe.rynpkg";
    const fs::path earlier = dir() / "earlier";
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(earlier) << "earlier";
    Started started = start({{c.pipe_variable, pipe.string()}, {c.later_output, earlier.string()}});
    ASSERT_NE(started.run.pid, 0) << started.run.err;
    const bool waits = comes_to_wait_in(started.run.pid, opening);
    const Stopped stopped = stop(std::move(started), c.signal);
    ASSERT_TRUE(waits) << testing::describe(stopped.run);
    expect_interrupted(stopped, c.signal, dir());
    EXPECT_EQ(read_text(earlier), "earlier");
    EXPECT_TRUE(fs::is_fifo(pipe));
  }
}

// A pipe whose write end is open in this process and never written to: nothing more
// can go in once it is full.
struct FullPipe {
  int ends[2] = {-1, -1};
  FullPipe() {
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(ends[1], filler.data(), filler.size()) > 0) {
    }
    // The program shares the descriptor's flags: its writes must wait, not fail.
    ::fcntl(ends[1], F_SETFL, flags);
  }
  ~FullPipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
};

// SIGHUP, the terminal closed, while the package is written: into a file while the
// log line of the write waits for room on standard output, and into a pipe nobody reads.
TEST_F(Program, SighupEndsAPackageWriteThatCannotGoOn) {
  const fs::path earlier = dir() / "gemm.rynpkg";
  std::ofstream(earlier) << "earlier";
  {
    SCOPED_TRACE("into a file");
    FullPipe output;
    // The write's own log line is the first the program writes.
    Started started = start({{"RYN_GEMM_PACKAGE", earlier.string()},
                             {"RYN_GEMM_PACKAGE_ONLY", ""},
                             {"RYN_LOG", "off,ryn_package=info"}},
                            Launch{.stdout_fd = output.ends[1]});
    ASSERT_NE(started.run.pid, 0) << started.run.err;
    const bool waits = comes_to_wait_in(started.run.pid, writing);
    // The package's temporary file beside it is there while the write waits.
    const std::vector<std::string> temporaries = testing::leftovers(dir());
    const Stopped stopped = stop(std::move(started), SIGHUP);
    ASSERT_TRUE(waits) << testing::describe(stopped.run);
    EXPECT_EQ(temporaries.size(), 1u);
    expect_interrupted(stopped, SIGHUP, dir());
    EXPECT_EQ(read_text(earlier), "earlier");
  }
  {
    SCOPED_TRACE("into a pipe");
    const fs::path pipe = dir() / "pipe.rynpkg";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Started started = start({{"RYN_GEMM_PACKAGE", pipe.string()}, {"RYN_GEMM_PACKAGE_ONLY", ""}});
    ASSERT_NE(started.run.pid, 0) << started.run.err;
    const bool waits = comes_to_wait_in(started.run.pid, writing);
    const Stopped stopped = stop(std::move(started), SIGHUP);
    ::close(reader);
    ASSERT_TRUE(waits) << testing::describe(stopped.run);
    expect_interrupted(stopped, SIGHUP, dir());
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(read_text(earlier), "earlier");
  }
}

// Started as under nohup, the program is not stopped by SIGHUP; SIGTERM still stops it.
TEST_F(Program, ASighupIgnoredFromTheStartStaysIgnored) {
  const fs::path pipe = dir() / "pipe.rynpkg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Started started = start({{"RYN_GEMM_PACKAGE", pipe.string()}}, Launch{.ignored = {SIGHUP}});
  ASSERT_NE(started.run.pid, 0) << started.run.err;
  const bool waits = comes_to_wait_in(started.run.pid, opening);
  ::kill(started.run.pid, SIGHUP);
  // Three times the grace in which a stop signal ends it.
  const bool ended_by_sighup = testing::ends_within(started.run.pid, 750ms);
  const Stopped stopped = stop(std::move(started), SIGTERM);
  ASSERT_TRUE(waits) << testing::describe(stopped.run);
  EXPECT_FALSE(ended_by_sighup);
  expect_interrupted(stopped, SIGTERM, dir());
}

}  // namespace
}  // namespace ryn_gemm_e2e
