// A process's stop by a signal: the signals, the recorded stop and the children it ends.

#include "ryn_support/stop.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace ryn_support::stop {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stop waits for the list held by a thread that is starting or reaping a
// child.
constexpr std::chrono::milliseconds list_patience{200};

struct StartSignals {
  sigset_t mask;
  sigset_t ignored;
};

StartSignals read_start_signals() {
  StartSignals start{};
  sigemptyset(&start.ignored);
  pthread_sigmask(SIG_BLOCK, nullptr, &start.mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) sigaddset(&start.ignored, signal);
  }
  return start;
}

const StartSignals& start_signals() {
  static const StartSignals start = read_start_signals();
  return start;
}

// Read before `main`, while the process has the dispositions it was started with.
[[maybe_unused]] const StartSignals& g_start_read = start_signals();

sigset_t g_signals = [] {
  sigset_t none;
  sigemptyset(&none);
  return none;
}();

std::atomic<int> g_requested{0};

struct List {
  std::timed_mutex mutex;
  std::vector<pid_t> children;
};

// Never destroyed: a thread that ends the process may still use it while the main
// thread runs the static destructors on its way out.
List& list() {
  static List* const instance = new List;
  return *instance;
}

void forget(pid_t child) {
  auto& children = list().children;
  children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

bool has_ended(pid_t child) {
  siginfo_t info{};
  if (::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == child;
}

}  // namespace

void set_signals(const sigset_t& signals) { g_signals = signals; }

bool is_stop_signal(int signal) { return signal > 0 && signal < NSIG && sigismember(&g_signals, signal) == 1; }

int request(int signal) {
  int recorded = 0;
  if (!g_requested.compare_exchange_strong(recorded, signal)) return recorded;
  List& held = list();
  // A thread stuck starting a child must not hold up the stop: its children go at the end.
  if (held.mutex.try_lock_for(list_patience)) {
    for (const pid_t child : held.children) ::kill(-child, signal);
    held.mutex.unlock();
  }
  return signal;
}

std::optional<int> requested() {
  const int recorded = g_requested.load();
  if (recorded == 0) return std::nullopt;
  return recorded;
}

const sigset_t& start_mask() { return start_signals().mask; }

const sigset_t& ignored_at_start() { return start_signals().ignored; }

Lock hold() { return Lock(list().mutex); }

void add(pid_t child) { list().children.push_back(child); }

std::expected<int, int> wait_listed(pid_t child) {
  // Not reaped yet: the child's id, and so its group's, cannot go to another process
  // while it is listed.
  siginfo_t info{};
  while (::waitid(P_PID, child, &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    const Lock held = hold();
    forget(child);
    return std::unexpected(error);
  }
  // Killed by a stop signal: by the stop passed on, or by one meant for this process.
  if ((info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) && is_stop_signal(info.si_status)) {
    request(info.si_status);
  }
  int status = 0;
  {
    const Lock held = hold();
    // What the child started and left running goes with it: SIGKILL takes each of them
    // before it runs again.
    if (requested()) ::kill(-child, SIGKILL);
    forget(child);
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
  return status;
}

void kill_all_and_hold(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  List& held = list();
  if (!held.mutex.try_lock_until(deadline)) return;
  for (const pid_t child : held.children) ::kill(-child, SIGKILL);
  for (const pid_t child : held.children) {
    while (!has_ended(child) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Not unlocked: the process ends with the list held.
}

}  // namespace ryn_support::stop
