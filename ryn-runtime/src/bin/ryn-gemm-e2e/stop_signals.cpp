// The program's stop signals: blocking them, the thread that takes them, and ending the
// process from it.

#include "stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ryn_support/temporaries.hpp"

namespace ryn_gemm_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The stop signals held: those the program was not started ignoring.
sigset_t held_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&held, signal);
  }
  return held;
}

// Set before any other thread starts, read only after.
sigset_t g_held;
bool g_watched = false;

std::atomic<int> g_taken{0};
std::atomic<bool> g_reported{false};

// How long the ending thread waits for a thread that is making a temporary path, and for
// standard error to take the message: a file system or reader that hangs must not keep
// the process from ending.
constexpr std::chrono::milliseconds end_patience{200};

// The next held signal within `timeout`; 0 when none came.
int next_signal(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    const int signal = sigtimedwait(&g_held, nullptr, &wait);
    if (signal > 0) return signal;
    if (errno != EINTR) return 0;
  }
}

[[noreturn]] void end_process(int signal) {
  ryn_support::temporaries::remove_all_and_hold(end_patience);
  report_interruption(signal);
  std::_Exit(128 + signal);
}

// The thread of the stop signals: the first asks the program to stop, and ends the
// process when the program has not stopped by itself within `grace`.
void watch_stop_signals(std::chrono::milliseconds grace) {
  int first = 0;
  if (sigwait(&g_held, &first) != 0) return;
  g_taken.store(first);
  ryn_support::temporaries::mark_ending();
  next_signal(grace);
  end_process(first);
}

}  // namespace

void hold_stop_signals(std::chrono::milliseconds grace) {
  g_held = held_signals();
  pthread_sigmask(SIG_BLOCK, &g_held, nullptr);
  // Started ignoring all of them: there is nothing to wait for.
  if (sigisemptyset(&g_held)) return;
  try {
    std::thread(watch_stop_signals, grace).detach();
    g_watched = true;
  } catch (const std::system_error&) {
    // No thread to spare: the program still takes the signals between steps.
  }
}

std::optional<int> stop_signal() {
  if (!g_watched && g_taken.load() == 0) {
    const timespec now{};
    int signal = -1;
    do {
      signal = sigtimedwait(&g_held, nullptr, &now);
    } while (signal < 0 && errno == EINTR);
    if (signal > 0) g_taken.store(signal);
  }
  const int taken = g_taken.load();
  if (taken == 0) return std::nullopt;
  return taken;
}

std::expected<void, ryn_runtime::Error> stop_if_interrupted() {
  if (const auto signal = stop_signal()) return ryn_runtime::fail(fmt::format("interrupted by {}", signal_name(*signal)));
  return {};
}

void report_interruption(int signal) {
  if (g_reported.exchange(true)) return;
  const std::string text = fmt::format("Error: interrupted by {}\n", signal_name(signal));
  std::string_view left = text;
  while (!left.empty()) {
    // Standard error may be a pipe nobody reads: the message is given up rather than the end.
    pollfd writable{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(end_patience.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (writable.revents & POLLOUT) == 0) return;
    const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal);
}

}  // namespace ryn_gemm_e2e
