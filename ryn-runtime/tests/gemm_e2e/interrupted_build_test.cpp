// ryn-gemm-e2e as a child process stopped while it builds its kernels, with an SDK whose
// tools are slowed as a real kernel compiler is: each waits before it runs the stand-in
// tool. A stop during a build ends the program as an interruption, whatever the tools
// did with the signal, and leaves no tool running after the program; a signal the
// program was started ignoring stays ignored in the tools.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "program_fixture.hpp"
#include "program_run.hpp"

namespace ryn_gemm_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Changes;
using testing::Launch;
using testing::ProgramRun;
using testing::read_text;
using testing::Started;

using Clock = std::chrono::steady_clock;

std::string signal_name(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

// Whether the process exists and has not ended (a zombie has).
bool running(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream(fmt::format("/proc/{}/stat", pid)), stat);
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

class InterruptedBuild : public testing::Program {
 protected:
  // An SDK whose tools run the shell line `first`, record their process id in
  // "tool-pids", wait `wait` and then run the stand-in tool in their place.
  void slow_tools(std::string_view wait, std::string_view first = "") {
    const fs::path sdk = dir() / "slow-sdk";
    fs::create_directories(sdk / "bin");
    if (!fs::exists(sdk / "bin/ryn")) fs::create_directory_symlink(fs::path(RYN_SDK_ROOT) / "bin/ryn", sdk / "bin/ryn");
    for (const char* tool : {"kelc", "kel-objdump"}) {
      const fs::path script = sdk / "bin" / tool;
      std::ofstream(script) << fmt::format("#!/bin/sh\n{}\necho $$ >> '{}'\nsleep {}\nexec '{}' \"$@\"\n", first,
                                           pids_file().string(), wait,
                                           (fs::path(RYN_SDK_ROOT) / "bin" / tool).string());
      fs::permissions(script, fs::perms::owner_all);
    }
  }

  fs::path pids_file() const { return dir() / "tool-pids"; }

  // The tools started so far.
  std::vector<pid_t> tools() const {
    std::vector<pid_t> pids;
    std::ifstream in(pids_file());
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  std::vector<pid_t> tools_running() const {
    std::vector<pid_t> found;
    for (const pid_t pid : tools()) {
      if (running(pid)) found.push_back(pid);
    }
    return found;
  }

  // A run with the slowed tools and a kernel cache that has nothing yet.
  Started start_cold(const Launch& launch, Changes changes = {}) {
    fs::remove(pids_file());
    changes.emplace_back("KELVAR_SDK_ENABLED", (dir() / "slow-sdk").string());
    changes.emplace_back("RYN_KERNEL_CACHE", (dir() / fmt::format("kernels-{}", ++cold_runs_)).string());
    return start(changes, launch);
  }

  // Waits until the first tool has started, for two minutes at most.
  bool comes_to_a_tool(pid_t program) const {
    const auto deadline = Clock::now() + 2min;
    while (tools().empty()) {
      if (Clock::now() >= deadline || testing::has_ended(program)) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits for the end: a minute at most, then SIGKILL.
  static ProgramRun finish(Started started) {
    if (!testing::ends_within(started.run.pid, 1min)) ::kill(started.run.pid, SIGKILL);
    return testing::finish_program(std::move(started));
  }

  // What a stop leaves: the message alone, no temporary path, no tool running.
  void expect_interrupted(const ProgramRun& stopped, int signal) const {
    EXPECT_EQ(stopped.end_signal, 0) << testing::describe(stopped);
    EXPECT_EQ(stopped.status, 128 + signal) << testing::describe(stopped);
    EXPECT_EQ(stopped.err, fmt::format("Error: interrupted by {}\n", signal_name(signal)));
    EXPECT_EQ(testing::leftovers(dir()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(dir() / "tmp"));
    EXPECT_EQ(tools_running(), std::vector<pid_t>{});
  }

 private:
  int cold_runs_ = 0;
};

// Ctrl-C at a terminal: SIGINT to the program's process group at moments spread over
// its kernel builds, in a tool's wait or in the tool itself. Before the tools had
// groups of their own, the tool could die of it first and the program report a tool
// failure (status 101) in a few runs of a hundred.
TEST_F(InterruptedBuild, AGroupSigintDuringTheBuildsIsAnInterruption) {
  // Six tool runs of at least 100 ms each; the signal comes within the first 350 ms.
  slow_tools("0.1");
  for (int moment = 0; moment < 6; ++moment) {
    SCOPED_TRACE(fmt::format("{} ms into the builds", moment * 70));
    Started started = start_cold(Launch{.own_group = true});
    ASSERT_NE(started.run.pid, 0) << started.run.err;
    const bool building = comes_to_a_tool(started.run.pid);
    std::this_thread::sleep_for(moment * 70ms);
    ::kill(-started.run.pid, SIGINT);
    const ProgramRun stopped = finish(std::move(started));
    ASSERT_TRUE(building) << testing::describe(stopped);
    expect_interrupted(stopped, SIGINT);
  }
}

// `kill PID`: SIGTERM to the program alone ends the tool it runs, within the second a
// stop takes, also a tool that ignores SIGTERM; nothing the tool would write comes after
// the program's message.
TEST_F(InterruptedBuild, SigtermToTheProgramAloneEndsItsTools) {
  struct Case {
    const char* what;
    const char* first;
  };
  const Case cases[] = {
      {"a tool that stops", ""},
      {"a tool ignoring SIGTERM", "trap '' TERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slow_tools("5", c.first);
    Started started = start_cold(Launch{});
    ASSERT_NE(started.run.pid, 0) << started.run.err;
    const bool building = comes_to_a_tool(started.run.pid);
    const auto sent = Clock::now();
    ::kill(started.run.pid, SIGTERM);
    const bool ended = testing::ends_within(started.run.pid, 1s);
    const auto took = Clock::now() - sent;
    const ProgramRun stopped = finish(std::move(started));
    ASSERT_TRUE(building) << testing::describe(stopped);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 1s);
    expect_interrupted(stopped, SIGTERM);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read_text(dir() / "stderr"), stopped.err);
  }
}

// A tool ended by a stop signal the program takes (sent to the tool alone) stops the
// program as that signal would; one ended by another signal is a tool failure.
TEST_F(InterruptedBuild, AToolEndedByAStopSignalIsAnInterruption) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal_name(signal));
    slow_tools("0", fmt::format("kill -{} $$", sigabbrev_np(signal)));
    const ProgramRun stopped = finish(start_cold(Launch{}));
    if (signal == SIGKILL) {
      EXPECT_EQ(stopped.status, 101) << testing::describe(stopped);
      EXPECT_EQ(stopped.err, "Error: tool failed: kelc exited with signal: 9 (SIGKILL)\n");
    } else {
      expect_interrupted(stopped, signal);
    }
  }
}

// Under nohup (SIGHUP ignored), or as a script's background job (SIGINT ignored), the
// signal stays ignored in the tools: one sent to each tool and one to the program's
// group leave the run passing. So does a SIGCHLD ignored by the parent, which the
// program needs at its default to wait for the tools.
TEST_F(InterruptedBuild, ASignalIgnoredFromTheStartStaysIgnoredInTheTools) {
  for (const int signal : {SIGHUP, SIGINT, SIGCHLD}) {
    SCOPED_TRACE(signal_name(signal));
    slow_tools("0.05", fmt::format("kill -{} $$", sigabbrev_np(signal)));
    Started started = start_cold(Launch{.ignored = {signal}, .own_group = true});
    ASSERT_NE(started.run.pid, 0) << started.run.err;
    const bool building = comes_to_a_tool(started.run.pid);
    ::kill(-started.run.pid, signal);
    const ProgramRun passed = finish(std::move(started));
    ASSERT_TRUE(building) << testing::describe(passed);
    EXPECT_EQ(passed.status, 0) << testing::describe(passed);
    EXPECT_EQ(passed.fields_of("all blocked FP32 GEMM iterations passed").size(), 1u);
    EXPECT_EQ(tools().size(), 6u);
  }
}

}  // namespace
}  // namespace ryn_gemm_e2e
