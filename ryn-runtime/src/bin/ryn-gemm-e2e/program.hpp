#pragma once
// The ryn-gemm-e2e program: one blocked FP32 GEMM end to end, configured only by the
// environment. It builds the static runtime and the GEMM kernel with the SDK, plans the
// GEMM over the Q450's tiles, lays out the inputs, packages the graph (or loads a saved
// package), runs it the requested number of times with the bit-exact check as the host
// run's inspector, and logs the timing.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ryn_compiler/gemm.hpp"
#include "ryn_package/file.hpp"
#include "ryn_runtime/error.hpp"
#include "ryn_runtime/executable_graph.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/file.hpp"
#include "stop_signals.hpp"

namespace ryn_gemm_e2e {

using Error = ryn_runtime::Error;

// The exit status of every stop.
inline constexpr int stop_status = 101;

// The program: 0 when every run passed (or after a package-only run); after a stop
// signal, or a tool ended by one, "Error: interrupted by {name}" and 128 + its number;
// otherwise the stop's message on standard error and `stop_status`.
int main();

// Everything after the logging set-up: success on both normal ends (after the last run,
// or after packaging when RYN_GEMM_PACKAGE_ONLY is set), else the error that stops.
std::expected<void, Error> run();

// The detailed form of a stop: "Error: <display>", then one "Caused by: <display>"
// line per cause, each line ending in a newline.
std::string stop_message(const Error& error);

// The value of a variable that must be set; unset or not UTF-8 is "{} is required".
std::expected<std::string, Error> required_env(std::string_view name);

// A number variable: unset or not UTF-8 gives nothing; a value that does not parse
// (decimal, or hexadecimal after "0x", with an optional "+") fails with `message`,
// ": " and the parse failure.
std::expected<std::optional<std::uint16_t>, Error> environment_u16(std::string_view name, std::string_view message);
std::expected<std::optional<std::uint64_t>, Error> environment_u64(std::string_view name, std::string_view message);

// The executable graph of the plan (host inputs "left" and "right", host output
// "output") and its input bytes: the left operand's blocks in AmpA8 order, then the
// right operand's in AmpB8x16 order, 8 x dimension^2 bytes in all.
std::expected<std::pair<ryn_runtime::ExecutableGraph, std::vector<std::uint8_t>>, Error> gemm_graph_and_input(
    std::uint16_t dimension, ryn_compiler::BlockedGemmPlan plan);

// Writes `model` (a package or a profile) to the file at `path`, whole or not at all: a
// failed write, or a stop signal that arrived meanwhile, leaves whatever was at the path
// untouched and no temporary file behind (see ryn_support::FileReplacement). A stop
// signal ends the write at its next piece (ryn_support::write_all), and the write then
// fails as interrupted.
template <class Model>
std::expected<void, Error> write_model_file(const Model& model, const std::filesystem::path& path) {
  RYN_TRY_LET(replacement, ryn_support::FileReplacement::create(path));
  // The writer closes a descriptor of its own; the replacement flushes and closes the file.
  const int fd = ::dup(replacement.fd());
  if (fd < 0) return std::unexpected(Error(ryn_support::IoError::from_errno(errno)));
  auto written = model.write(ryn_package::File(fd));
  RYN_TRY(stop_if_interrupted());
  RYN_TRY(std::move(written));
  RYN_TRY(replacement.commit());
  return {};
}

}  // namespace ryn_gemm_e2e
