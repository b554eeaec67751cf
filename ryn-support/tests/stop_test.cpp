// A process's stop, each case in a process of its own: the stop passed on to the
// children's groups and nothing started after it, a child ended by a stop signal
// stopping the process, and the children killed at the end.

#include "ryn_support/stop.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace ryn_support::stop {
namespace {

using namespace std::chrono_literals;

// Starts `sh -c script` in a session of its own, listed; 0 when it could not start.
pid_t start_shell(const char* script) {
  const Started started = start_listed([&](pid_t& pid) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string shell = "sh", option = "-c", text = script;
    char* argv[] = {shell.data(), option.data(), text.data(), nullptr};
    const int error = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return error;
  });
  return started.error == 0 ? started.pid : 0;
}

void set_stop_signal(int signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signal);
  set_signals(signals);
}

bool ended_by(const std::expected<int, int>& status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// Whether the process ends within a second: gone, or a zombie its new parent has not
// reaped yet.
bool ended_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Exits with 0 when `checks` all hold, else with 1 + the index of the first that failed.
[[noreturn]] void exit_with(std::initializer_list<bool> checks) {
  int index = 1;
  for (const bool check : checks) {
    if (!check) std::_Exit(index);
    ++index;
  }
  std::_Exit(0);
}

// The stop's signal reaches a child and what the child started in its group, and no
// child starts after the stop.
TEST(Stop, AStopReachesTheChildrensGroupsAndStartsNoMore) {
  EXPECT_EXIT(
      {
        set_stop_signal(SIGTERM);
        const std::string sleeper = "/tmp/ryn-support-stop-test-" + std::to_string(::getpid());
        const std::string script = "sleep 30 & echo $! > " + sleeper + "; wait";
        const pid_t child = start_shell(script.c_str());
        // The child has started its own before the stop.
        pid_t grandchild = 0;
        for (int i = 0; i < 5000 && grandchild == 0; ++i) {
          std::ifstream(sleeper) >> grandchild;
          std::this_thread::sleep_for(1ms);
        }
        const bool nothing_yet = !requested();
        const int recorded = request(SIGTERM);
        const auto status = wait_listed(child);
        const bool grandchild_ended = ended_soon(grandchild);
        std::remove(sleeper.c_str());
        exit_with({child != 0, grandchild != 0, nothing_yet, recorded == SIGTERM, requested() == SIGTERM,
                   request(SIGINT) == SIGTERM, ended_by(status, SIGTERM), grandchild_ended,
                   start_shell("exit 0") == 0});
      },
      ::testing::ExitedWithCode(0), "");
}

// A child ended by one of the stop signals stops the process with it; by any other
// signal it does not.
TEST(Stop, AChildEndedByAStopSignalStopsTheProcess) {
  EXPECT_EXIT(
      {
        set_stop_signal(SIGHUP);
        const auto other = wait_listed(start_shell("kill -TERM $$"));
        const bool not_stopped = !requested();
        const auto stopped = wait_listed(start_shell("kill -HUP $$"));
        exit_with({ended_by(other, SIGTERM), not_stopped, ended_by(stopped, SIGHUP), requested() == SIGHUP});
      },
      ::testing::ExitedWithCode(0), "");
}

// A child that ignores the stop's signal is killed at the end.
TEST(Stop, TheEndKillsTheChildrenLeft) {
  EXPECT_EXIT(
      {
        set_stop_signal(SIGTERM);
        const pid_t child = start_shell("trap '' TERM; sleep 30");
        std::this_thread::sleep_for(50ms);
        request(SIGTERM);
        std::this_thread::sleep_for(50ms);
        siginfo_t info{};
        const bool ignored = ::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
        kill_all_and_hold(5s);
        info = siginfo_t{};
        const bool killed = ::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                            info.si_pid == child && info.si_status == SIGKILL;
        exit_with({child != 0, ignored, killed});
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ryn_support::stop
