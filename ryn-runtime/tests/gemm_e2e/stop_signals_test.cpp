// The program's stop signals in a process of their own: blocked on every thread, taken
// by one thread, a second signal ending the process at once, and one end of the process.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "stop_signals.hpp"

namespace ryn_gemm_e2e {
namespace {

using namespace std::chrono_literals;

bool all_stop_signals_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1;
}

// Waits until the program has taken a stop signal; false after 30 s.
bool taken() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!stop_signal()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(StopSignals, BlockedOnEveryThreadAndTakenForTheProgram) {
  EXPECT_EXIT(
      {
        hold_stop_signals(1min);
        bool later_thread_blocks = false;
        std::thread([&] { later_thread_blocks = all_stop_signals_blocked(); }).join();
        const bool nothing_yet = !stop_signal() && stop_if_interrupted().has_value();
        ::kill(::getpid(), SIGHUP);
        const bool stopped = taken() && *stop_signal() == SIGHUP &&
                             stop_if_interrupted().error().display() == "interrupted by SIGHUP";
        std::_Exit(all_stop_signals_blocked() && later_thread_blocks && nothing_yet && stopped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The second signal does not wait for the grace, and the first names the stop.
TEST(StopSignals, ASecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        hold_stop_signals(1min);
        ::kill(::getpid(), SIGINT);
        if (!taken()) std::_Exit(1);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(30s);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "^Error: interrupted by SIGINT\n$");
}

// Without the program stopping by itself, the grace ends it the same way.
TEST(StopSignals, AProgramThatDoesNotStopIsEndedAfterTheGrace) {
  EXPECT_EXIT(
      {
        hold_stop_signals(10ms);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(30s);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "^Error: interrupted by SIGTERM\n$");
}

// The program's thread and the stop-signal thread end the process at nearly the same
// moment, in either order: the message is there, once, and the status is the stop's.
TEST(StopSignals, TheMessageIsWrittenOnceWhicheverThreadEnds) {
  for (int offset_us = 0; offset_us < 2000; offset_us += 100) {
    SCOPED_TRACE(offset_us);
    EXPECT_EXIT(
        {
          hold_stop_signals(1ms);
          ::kill(::getpid(), SIGTERM);
          if (!taken()) std::_Exit(1);
          std::this_thread::sleep_for(std::chrono::microseconds(offset_us));
          std::_Exit(end_interrupted(*stop_signal()));
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "^Error: interrupted by SIGTERM\n$");
  }
}

}  // namespace
}  // namespace ryn_gemm_e2e
