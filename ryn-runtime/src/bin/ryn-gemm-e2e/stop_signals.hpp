#pragma once
// The program's stop signals, SIGINT and SIGTERM. They are blocked on the program's
// thread before any other thread starts, so every thread (the worker pool's too)
// inherits the block and none is ended or interrupted by them in the middle of a step:
// a signal that arrives stays pending until the program takes it between two steps and
// stops, its temporary files removed, with "Error: interrupted by {name}" on standard
// error and exit status 128 + the signal's number. A signal the program was started
// ignoring stays ignored.

#include <expected>
#include <optional>
#include <string>

#include "ryn_runtime/error.hpp"

namespace ryn_gemm_e2e {

// At start-up, before any other thread exists.
void hold_stop_signals();

// Between steps: "interrupted by {name}" once a stop signal has arrived.
std::expected<void, ryn_runtime::Error> stop_if_interrupted();

// The stop signal that stopped the program, or one pending now; none if none arrived.
std::optional<int> stop_signal();

// "SIGINT", "SIGTERM": "SIG" and the signal's abbreviation, or its number.
std::string signal_name(int signal);

}  // namespace ryn_gemm_e2e
