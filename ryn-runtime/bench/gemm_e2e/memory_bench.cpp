// Peak memory of the program's main job over many runs: runs the real ryn-gemm-e2e on
// the default 2048 x 2048 x 2048 GEMM on the simulated Q450 with RYN_GEMM_RUNS at 1, 2,
// 5 and 20, and reports the median peak resident set of each. Each run gives back what
// it took, so 20 runs must stay within 5 % of 2; the exit status is 1 when they do not.
//
//   ryn_gemm_e2e_memory_bench [repetitions]     (default 5 processes for each count)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
using ryn_gemm_e2e::testing::ProgramRun;

constexpr int run_counts[] = {1, 2, 5, 20};

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / fmt::format("ryn_gemm_e2e_memory_bench.{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  auto environment = ryn_gemm_e2e::testing::default_run_environment(RYN_SDK_ROOT, RYN_SIM_CONFIG, dir);
  std::map<int, long> median_kib;
  std::printf("%-8s %14s %14s %14s\n", "runs", "median peak", "lowest", "highest");
  for (const int runs : run_counts) {
    environment["RYN_GEMM_RUNS"] = std::to_string(runs);
    std::vector<long> peaks;
    for (int i = 0; i < repetitions; ++i) {
      const ProgramRun run = ryn_gemm_e2e::testing::run_program(RYN_GEMM_E2E_PROGRAM, environment, dir);
      if (run.status != 0) {
        std::fprintf(stderr, "%s", ryn_gemm_e2e::testing::describe(run).c_str());
        fs::remove_all(dir);
        return 1;
      }
      peaks.push_back(run.peak_rss_kib);
    }
    std::sort(peaks.begin(), peaks.end());
    median_kib[runs] = peaks[peaks.size() / 2];
    std::printf("%-8d %11.1f MB %11.1f MB %11.1f MB\n", runs, static_cast<double>(median_kib[runs]) / 1024,
                static_cast<double>(peaks.front()) / 1024, static_cast<double>(peaks.back()) / 1024);
  }
  fs::remove_all(dir);
  const double growth = static_cast<double>(median_kib[20]) / static_cast<double>(median_kib[2]) - 1;
  std::printf("20 runs against 2: %+.1f %% (at most +5 %%)\n", growth * 100);
  return growth <= 0.05 ? 0 : 1;
}
