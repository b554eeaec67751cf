#pragma once
// The program's stop signals, SIGINT, SIGTERM and SIGHUP. They are blocked on the
// program's thread before any other thread starts, so every thread (the worker pool's,
// the one driving the device) inherits the block and none is ended or interrupted by
// them in the middle of a step; a thread of their own waits for them. The first asks the
// program to stop, which it does between two steps, and is passed on to the tools
// running (each in a process group of its own, see ryn_support::stop); a tool ended by
// one of them stops the program the same way. The program stops with its temporary
// files removed, "Error: interrupted by {name}" on standard error and exit status 128 +
// the signal's number. A program still running after a short grace (one waiting on a
// pipe with no other end, or in a long step, or on a tool that does not stop) or a
// second signal is ended by that thread the same way, at once: the tools' groups killed,
// the listed temporary paths removed (see ryn_support::temporaries), the same message and
// status, whichever signal came second. One thread ends the process: the program's on
// its way out, or that one; the message is written once, before the end. A signal the
// program was started ignoring stays ignored.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "ryn_runtime/error.hpp"

namespace ryn_gemm_e2e {

// How long the program has after the first stop signal to stop by itself.
inline constexpr std::chrono::milliseconds stop_grace{250};

// At start-up, before any other thread exists.
void hold_stop_signals(std::chrono::milliseconds grace = stop_grace);

// Between steps: "interrupted by {name}" once a stop signal has arrived.
std::expected<void, ryn_runtime::Error> stop_if_interrupted();

// The stop signal that stops the program; none if none arrived.
std::optional<int> stop_signal();

// On the program's thread on its way out: from here it ends the process, and the
// stop-signal thread no longer does. When that thread is ending the process already,
// waits for it and does not return.
void end_here();

// The end of an interrupted program on its thread, after its own removals: `end_here`,
// the tools still running killed, "Error: interrupted by {name}" written, and the status
// 128 + `signal` to return from main.
int end_interrupted(int signal);

// "SIGINT", "SIGTERM": "SIG" and the signal's abbreviation, or its number.
std::string signal_name(int signal);

}  // namespace ryn_gemm_e2e
