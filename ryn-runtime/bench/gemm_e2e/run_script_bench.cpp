// The run script on a built tree: its set-up (the dependency check and the configure
// step, which find everything in place) and the whole script with its main job, the
// default GEMM on the simulated Q450 with the kernels cached. Each is run as a child
// process, as a user runs it; the build tree is the one this benchmark was built in.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
using ryn_gemm_e2e::testing::Environment;
using ryn_gemm_e2e::testing::ScratchDirectory;

const fs::path source_dir = RYN_SOURCE_DIR;
const fs::path build_dir = RYN_BUILD_DIR;

// The caller's search path and home; the program's kernel cache and temporary files in
// `dir`, so that nothing outside it is written.
Environment script_environment(const fs::path& dir) {
  Environment environment{{"RYN_KERNEL_CACHE", (dir / "kernels").string()}, {"TMPDIR", (dir / "tmp").string()}};
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return environment;
}

// One run of a script, or the benchmark skipped with the script's streams.
bool run_script(benchmark::State& state, const fs::path& dir, const char* script, std::vector<std::string> arguments) {
  const auto done = ryn_gemm_e2e::testing::run_program(source_dir / "scripts" / script, script_environment(dir), dir,
                                                       {.arguments = std::move(arguments)});
  if (done.status != 0) state.SkipWithError(ryn_gemm_e2e::testing::describe(done).c_str());
  return done.status == 0;
}

// One directory for the whole process: its kernel cache is filled once.
const fs::path& scratch() {
  static const ScratchDirectory dir("ryn_run_script_bench");
  static const bool made_tmp = fs::create_directories(dir.path() / "tmp");
  (void)made_tmp;
  return dir.path();
}

// The set-up every run of the script does before building: the dependency check and the
// configure step, with the split in the counters (milliseconds per run).
void BM_RunScriptSetUp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> configure = {build_dir.string(), "-DCMAKE_BUILD_TYPE=" RYN_BUILD_TYPE};
  const fs::path& dir = scratch();
  Clock::duration dependencies{}, configuring{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!run_script(state, dir, "install-deps", {})) return;
    const auto checked = Clock::now();
    if (!run_script(state, dir, "configure", configure)) return;
    dependencies += checked - start;
    configuring += Clock::now() - checked;
  }
  const auto per_run_ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["dependency_check_ms"] = per_run_ms(dependencies);
  state.counters["configure_ms"] = per_run_ms(configuring);
}
BENCHMARK(BM_RunScriptSetUp)->Name("run script set-up")->Unit(benchmark::kMillisecond)->UseRealTime();

// The script builds and runs build/ of the checkout: only timed when that is this tree.
void BM_RunScript(benchmark::State& state) {
  std::error_code error;
  if (!fs::equivalent(build_dir, source_dir / "build", error)) {
    state.SkipWithError("the run script uses build/, not this build tree");
    return;
  }
  // Once untimed, as on a built tree: the first run builds the kernels into the cache.
  static const bool warm = run_script(state, scratch(), "run", {});
  if (!warm) return;
  for (auto _ : state) {
    if (!run_script(state, scratch(), "run", {})) return;
  }
}
BENCHMARK(BM_RunScript)
    ->Name("run script")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace
