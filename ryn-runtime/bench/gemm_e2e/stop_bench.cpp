// How soon a stop signal ends the program while it writes its large outputs: runs the
// real ryn-gemm-e2e on a 4096 x 4096 x 4096 GEMM on the simulated Q450 with every output
// on (the package, the allocator memory profile and the cycle profile with a sample per
// step, about 75 MB and 690 MB), and sends SIGINT while one of them is being written:
// once its temporary file holds a given share of the bytes the finished file has. Prints
// the time from the signal to the process's end, each run's and their lowest, median and
// highest, and checks every stop: status 130, "Error: interrupted by SIGINT", no
// temporary file left, and each output path holding its earlier file or the whole new one.
// The exit status is 1 when a stop was wrong or took a second or more.
//
//   ryn_gemm_e2e_stop_bench [runs] [program]
//
// (default 20 signalled runs of the program built with this tree; one unsignalled run
// before them gives the finished sizes and fills the kernel cache). Each run holds about
// 4 GB of memory and writes close to 800 MB beside it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ryn_gemm_e2e::testing::Environment;
using ryn_gemm_e2e::testing::ProgramRun;
using ryn_gemm_e2e::testing::Started;

struct Output {
  const char* variable;
  const char* name;
  std::uintmax_t finished_size = 0;
};

// The outputs in the order the program writes them.
Output outputs[] = {
    {"RYN_MEMORY_PROFILE_OUTPUT", "memory.profile"},
    {"RYN_GEMM_PACKAGE", "gemm.rynpkg"},
    {"RYN_PROFILE_OUTPUT", "cycles.profile"},
};
constexpr std::string_view earlier_text = "earlier";

// Which output a run stops in, and at what share of its finished size.
struct Target {
  const Output* output;
  double share;
};

// Mostly the cycle profile, from its first bytes to its last (a share of 1 is the flush
// and rename); every fourth run one of the smaller two.
Target target_of(int run) {
  if (run % 4 == 3) return {&outputs[(run / 4) % 2], (run / 8) % 2 == 0 ? 0.0 : 0.5};
  static constexpr double shares[] = {0.0, 0.2, 0.4, 0.6, 0.8, 0.95, 1.0};
  const int profile_run = run - run / 4;
  return {&outputs[2], shares[profile_run % std::size(shares)]};
}

// The bytes of this process's temporary file beside `output`, if there is one.
std::optional<std::uintmax_t> temporary_size(const fs::path& dir, const Output& output) {
  const std::string prefix = fmt::format(".{}.tmp-", output.name);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) return static_cast<std::uintmax_t>(info.st_size);
  }
  return std::nullopt;
}

void lay_earlier_files(const fs::path& dir) {
  for (const Output& output : outputs) std::ofstream(dir / output.name) << earlier_text;
}

// What is wrong with the ended stop; empty when nothing is.
std::string check_stop(const ProgramRun& run, const fs::path& dir) {
  if (run.end_signal != 0 || run.status != 128 + SIGINT) return ryn_gemm_e2e::testing::describe(run);
  if (run.err != "Error: interrupted by SIGINT\n") return "message: " + run.err;
  const std::vector<std::string> left = ryn_gemm_e2e::testing::leftovers(dir);
  if (!left.empty()) return "left behind: " + left.front();
  if (!fs::is_empty(dir / "tmp")) return "the build directory is left behind";
  for (const Output& output : outputs) {
    const fs::path path = dir / output.name;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return fmt::format("{} is gone", output.name);
    if (size == output.finished_size) continue;
    if (ryn_gemm_e2e::testing::read_text(path) != earlier_text) {
      return fmt::format("{} holds {} bytes, neither the earlier file nor the whole new one", output.name, size);
    }
  }
  return {};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path program = argc > 2 ? fs::path(argv[2]) : fs::path(RYN_GEMM_E2E_PROGRAM);
  const fs::path dir = fs::temp_directory_path() / fmt::format("ryn_gemm_e2e_stop_bench.{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  Environment environment = ryn_gemm_e2e::testing::default_run_environment(RYN_SDK_ROOT, RYN_SIM_CONFIG, dir);
  environment["RYN_GEMM_DIMENSION"] = "4096";
  environment["RYN_PROFILE_GRANULARITY"] = "step";
  for (const Output& output : outputs) environment[output.variable] = (dir / output.name).string();

  const ProgramRun whole = ryn_gemm_e2e::testing::run_program(program, environment, dir);
  if (whole.status != 0) {
    std::fprintf(stderr, "%s", ryn_gemm_e2e::testing::describe(whole).c_str());
    fs::remove_all(dir);
    return 1;
  }
  for (Output& output : outputs) output.finished_size = fs::file_size(dir / output.name);
  std::printf("program: %s\n", program.c_str());
  for (const Output& output : outputs) std::printf("%-27s %12ju bytes\n", output.variable, output.finished_size);

  std::printf("%-4s %-27s %6s %12s %10s\n", "run", "written when signalled", "share", "bytes", "end ms");
  std::vector<double> end_ms;
  int failures = 0;
  for (int run = 0; run < runs; ++run) {
    lay_earlier_files(dir);
    const Target target = target_of(run);
    const auto wanted = static_cast<std::uintmax_t>(target.share * static_cast<double>(target.output->finished_size));
    Started started = ryn_gemm_e2e::testing::start_program(program, environment, dir);
    if (started.run.pid == 0) {
      std::fprintf(stderr, "%s\n", started.run.err.c_str());
      return 1;
    }
    std::optional<std::uintmax_t> seen;
    while (!ryn_gemm_e2e::testing::has_ended(started.run.pid)) {
      seen = temporary_size(dir, *target.output);
      if (seen && *seen >= wanted) break;
      std::this_thread::sleep_for(200us);
    }
    const auto sent = Clock::now();
    ::kill(started.run.pid, SIGINT);
    const bool ended = ryn_gemm_e2e::testing::ends_within(started.run.pid, 1min);
    const auto took = Clock::now() - sent;
    if (!ended) ::kill(started.run.pid, SIGKILL);
    const ProgramRun stopped = ryn_gemm_e2e::testing::finish_program(std::move(started));
    if (!seen || *seen < wanted) {
      // The write went by between two looks: not a stop during a write.
      std::printf("%-4d %-27s %6.2f %12s %10s\n", run, target.output->variable, target.share, "missed", "-");
      continue;
    }
    end_ms.push_back(ms(took));
    std::printf("%-4d %-27s %6.2f %12ju %10.1f\n", run, target.output->variable, target.share, *seen, ms(took));
    const std::string wrong = check_stop(stopped, dir);
    if (!wrong.empty() || took >= 1s) {
      ++failures;
      std::printf("     wrong: %s\n", wrong.empty() ? "took a second or more" : wrong.c_str());
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().filename() != "stdout" && entry.path().filename() != "stderr") {
        fs::remove(entry.path());
      }
    }
  }
  fs::remove_all(dir);
  if (end_ms.empty()) return 1;
  std::sort(end_ms.begin(), end_ms.end());
  std::printf("end after the signal over %zu stops during a write: lowest %.1f ms, median %.1f ms, highest %.1f ms\n",
              end_ms.size(), end_ms.front(), end_ms[end_ms.size() / 2], end_ms.back());
  return failures == 0 ? 0 : 1;
}
