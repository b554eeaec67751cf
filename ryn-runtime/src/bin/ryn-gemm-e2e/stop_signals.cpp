// The program's stop signals: blocking them, and noticing one between two steps.

#include "stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace ryn_gemm_e2e {

namespace {

// The stop signals held: those the program was not started ignoring.
sigset_t held_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&held, signal);
  }
  return held;
}

sigset_t g_held;
int g_taken = 0;

}  // namespace

void hold_stop_signals() {
  g_held = held_signals();
  pthread_sigmask(SIG_BLOCK, &g_held, nullptr);
}

std::optional<int> stop_signal() {
  if (g_taken == 0) {
    const timespec now{};
    int signal = -1;
    do {
      signal = sigtimedwait(&g_held, nullptr, &now);
    } while (signal < 0 && errno == EINTR);
    if (signal > 0) g_taken = signal;
  }
  if (g_taken == 0) return std::nullopt;
  return g_taken;
}

std::expected<void, ryn_runtime::Error> stop_if_interrupted() {
  if (const auto signal = stop_signal()) return ryn_runtime::fail(fmt::format("interrupted by {}", signal_name(*signal)));
  return {};
}

std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal);
}

}  // namespace ryn_gemm_e2e
