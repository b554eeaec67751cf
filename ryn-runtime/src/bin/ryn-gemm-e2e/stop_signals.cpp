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

#include "ryn_support/stop.hpp"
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

// Set by the thread that ends the process: the program's thread on its way out, or the
// stop-signal thread.
std::atomic<bool> g_ending{false};

// How long the ending thread waits for a thread that is making a temporary path or
// starting a child, for the children to go, and for standard error to take the message:
// a file system or reader that hangs must not keep the process from ending.
constexpr std::chrono::milliseconds end_patience{200};

// Whether the calling thread is the first to end the process.
bool claim_end() { return !g_ending.exchange(true); }

// Another thread ends the process: this one waits for that, and ends nothing itself.
[[noreturn]] void wait_for_the_end() {
  while (true) ::pause();
}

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

// Writes "Error: interrupted by {name}" to standard error, giving up on a reader that
// takes nothing for a while.
void report_interruption(int signal) {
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

// Ends the process for the recorded stop, at once: the children killed, the listed
// temporary paths removed, the message written.
[[noreturn]] void end_process() {
  if (!claim_end()) wait_for_the_end();
  ryn_support::stop::kill_all_and_hold(end_patience);
  ryn_support::temporaries::remove_all_and_hold(end_patience);
  const int signal = ryn_support::stop::requested().value_or(SIGKILL);
  report_interruption(signal);
  std::_Exit(128 + signal);
}

// The thread of the stop signals: the first asks the program to stop and passes the
// signal on to the children running, and the process is ended when the program has not
// stopped by itself within `grace`.
void watch_stop_signals(std::chrono::milliseconds grace) {
  int first = 0;
  if (sigwait(&g_held, &first) != 0) return;
  ryn_support::stop::request(first);
  next_signal(grace);
  end_process();
}

}  // namespace

void hold_stop_signals(std::chrono::milliseconds grace) {
  g_held = held_signals();
  pthread_sigmask(SIG_BLOCK, &g_held, nullptr);
  // A child that one of them ends stops the program as well.
  ryn_support::stop::set_signals(g_held);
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
  if (!g_watched && !ryn_support::stop::requested()) {
    const timespec now{};
    int signal = -1;
    do {
      signal = sigtimedwait(&g_held, nullptr, &now);
    } while (signal < 0 && errno == EINTR);
    if (signal > 0) ryn_support::stop::request(signal);
  }
  return ryn_support::stop::requested();
}

std::expected<void, ryn_runtime::Error> stop_if_interrupted() {
  if (const auto signal = stop_signal()) return ryn_runtime::fail(fmt::format("interrupted by {}", signal_name(*signal)));
  return {};
}

void end_here() {
  if (!claim_end()) wait_for_the_end();
}

int end_interrupted(int signal) {
  end_here();
  ryn_support::stop::kill_all_and_hold(end_patience);
  report_interruption(signal);
  return 128 + signal;
}

std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal);
}

}  // namespace ryn_gemm_e2e
