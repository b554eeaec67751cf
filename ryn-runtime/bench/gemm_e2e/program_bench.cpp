// Where the wall time of the program's main job goes: runs the real ryn-gemm-e2e on the
// default 2048 x 2048 x 2048 GEMM on the simulated Q450, as the run script does but with
// an empty kernel cache, and splits its wall time by the time stamps of its JSON log
// events into kernel builds, planning and packaging, loading, the run and the check.
//
//   ryn_gemm_e2e_bench [runs]     (default 1 run of the program, 1 GEMM run each)
//
// The check (the bit-exact comparison of the output) logs no event of its own: it is
// timed here on the same plan and a correct output, and taken out of the run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "check.hpp"
#include "default_gemm.hpp"
#include "program_run.hpp"
#include "ryn_runtime/blocked_data.hpp"

namespace {

namespace fs = std::filesystem;
using ryn_gemm_e2e::testing::ProgramRun;
using json = nlohmann::ordered_json;

constexpr std::uint16_t dimension = 2048;

// "2026-12-12T16:59:16.623704Z" as microseconds since the Unix epoch.
std::optional<std::int64_t> unix_micros(const std::string& stamp) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm)) * 1'000'000 + micros;
}

struct Split {
  double wall_ms = 0;
  double kernel_builds_ms = 0;
  double planning_packaging_ms = 0;
  double loading_ms = 0;
  double run_and_check_ms = 0;
};

// The time of the first event with this message at or after `from`, in milliseconds
// since the first event.
struct Timeline {
  std::vector<std::pair<std::string, double>> events;

  std::optional<std::size_t> find(std::string_view message, std::size_t from = 0) const {
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].first == message) return i;
    }
    return std::nullopt;
  }
};

std::optional<Split> split_of(const ProgramRun& run, double wall_ms) {
  Timeline timeline;
  std::optional<std::int64_t> origin;
  std::optional<double> compile_ms;
  for (const json& event : run.events()) {
    auto at = unix_micros(event.value("timestamp", ""));
    if (!at) return std::nullopt;
    if (!origin) origin = *at;
    const std::string message = event["fields"].value("message", "");
    timeline.events.emplace_back(message, static_cast<double>(*at - *origin) / 1000.0);
    if (message == "packaged blocked FP32 GEMM") compile_ms = event["fields"].value("compile_ms", 0.0);
  }
  Split split;
  split.wall_ms = wall_ms;
  // Each kernel build, from its start to its artifact; the second one (the GEMM kernel)
  // lies inside compile_ms.
  double gemm_kernel_ms = 0;
  std::size_t from = 0;
  for (int k = 0; k < 2; ++k) {
    auto start = timeline.find("compiling kernel", from);
    auto end = start ? timeline.find("kernel artifact created", *start) : std::nullopt;
    if (!end) return std::nullopt;
    const double ms = timeline.events[*end].second - timeline.events[*start].second;
    split.kernel_builds_ms += ms;
    if (k == 1) gemm_kernel_ms = ms;
    from = *end + 1;
  }
  auto opening = timeline.find("opening RYN device");
  auto loaded = timeline.find("application loaded and initial synchronization completed");
  auto passed = timeline.find("blocked FP32 GEMM iteration passed");
  if (!compile_ms || !opening || !loaded || !passed) return std::nullopt;
  split.planning_packaging_ms = *compile_ms - gemm_kernel_ms;
  split.loading_ms = timeline.events[*loaded].second - timeline.events[*opening].second;
  split.run_and_check_ms = timeline.events[*passed].second - timeline.events[*loaded].second;
  return split;
}

// The check of a passing run: the mismatch search over a correct default output.
double check_ms() {
  const auto& plan = ryn_runtime::static_codegen::testing_gemm::default_gemm_plan();
  auto output = ryn_runtime::blocked_data::blocked_matrix(
      plan.output, ryn_runtime::blocked_data::BlockLayout::AmpC16, [](std::uint16_t row, std::uint16_t column) {
        return ryn_gemm_e2e::expected_value(dimension, static_cast<std::uint16_t>(row % 7),
                                            static_cast<std::uint16_t>(column % 5));
      });
  if (!output) std::abort();
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto mismatch = ryn_gemm_e2e::find_mismatch(dimension, *output, plan.output);
    const auto end = std::chrono::steady_clock::now();
    if (!mismatch || *mismatch) std::abort();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const fs::path dir = fs::temp_directory_path() / fmt::format("ryn_gemm_e2e_bench.{}", ::getpid());
  const double check = check_ms();
  std::printf("%-6s %10s %10s %12s %10s %10s %10s %10s\n", "", "wall", "kernels", "plan+pack", "load", "run", "check",
              "other");
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = ryn_gemm_e2e::testing::run_program(RYN_GEMM_E2E_PROGRAM, ryn_gemm_e2e::testing::default_run_environment(RYN_SDK_ROOT, RYN_SIM_CONFIG, dir), dir);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto split = run.status == 0 ? split_of(run, wall) : std::nullopt;
    if (!split) {
      std::fprintf(stderr, "%s", ryn_gemm_e2e::testing::describe(run).c_str());
      fs::remove_all(dir);
      return 1;
    }
    // Other: process start, reading the images, the device's close and the exit.
    const double other = split->wall_ms - split->kernel_builds_ms - split->planning_packaging_ms - split->loading_ms -
                         split->run_and_check_ms;
    std::printf("%-6s %8.0fms %8.0fms %10.0fms %8.0fms %8.0fms %8.0fms %8.0fms\n",
                fmt::format("run {}", i + 1).c_str(), split->wall_ms, split->kernel_builds_ms,
                split->planning_packaging_ms, split->loading_ms, split->run_and_check_ms - check, check, other);
  }
  fs::remove_all(dir);
  return 0;
}
