// Graph packaging of the default GEMM (2048 cubed over 1,472 tiles) with the stand-in
// SDK's tile objects already built: the whole of package_graph (lowering included),
// the program's compile step (planning too), and package assembly on its own. Counters
// give the memory the host plans take; labels the build digest of the package, which
// must stay the same whatever makes packaging faster.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <vector>

#include "default_gemm_graph.hpp"
#include "default_gemm_package.hpp"
#include "kernel_objects.hpp"
#include "ryn_runtime/packaging.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_runtime/profiled_packaging.hpp"

namespace ryn_runtime {
namespace {

template <class T>
std::uint64_t vector_bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// The heap and inline bytes of every tile's host plans.
std::uint64_t host_plan_bytes(std::span<const TileHostPlans> plans) {
  std::uint64_t bytes = 0;
  for (const TileHostPlans& p : plans) {
    bytes += sizeof(p) + vector_bytes(p.executable_objects) + vector_bytes(p.ordinary_data_objects) +
             vector_bytes(p.data_objects) + vector_bytes(p.active);
  }
  return bytes;
}

// The shared phase code: transfers, phases, interned blocks and the per-tile index.
std::uint64_t host_code_bytes(const HostPhaseCode& code) {
  std::uint64_t bytes = vector_bytes(code.transfers) + vector_bytes(code.phases) + vector_bytes(code.blocks) +
                        vector_bytes(code.active_by_tile);
  for (const auto& block : code.blocks) bytes += vector_bytes(block);
  for (const auto& phases : code.active_by_tile) bytes += vector_bytes(phases);
  return bytes;
}

void BM_PackageDefaultGemm(benchmark::State& state) {
  const auto& gemm = testing_gemm::default_gemm_graph();
  const auto& objects = testing_gemm::default_gemm_kernel_objects();
  bool labelled = false;
  for (auto _ : state) {
    auto app = package_graph(gemm.graph, objects);
    if (!app) std::abort();
    benchmark::DoNotOptimize(app->tiles.data());
    if (!labelled) {
      state.PauseTiming();
      state.SetLabel(ryn_package::hex_digest(app->build_digest()));
      labelled = true;
      state.ResumeTiming();
    }
  }
  auto pipeline = run_packaging_pipeline(gemm.graph, objects, {}, std::nullopt, {}, 1);
  if (!pipeline) std::abort();
  state.counters["host_plans_MB"] = static_cast<double>(host_plan_bytes(pipeline->tile_host_plans)) / 1e6;
  state.counters["host_code_MB"] = static_cast<double>(host_code_bytes(pipeline->host_code)) / 1e6;
  state.counters["host_transfers"] = static_cast<double>(pipeline->host_code.transfers.size());
  state.counters["final_links"] = static_cast<double>(pipeline->final_links.size());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_PackageDefaultGemm)->Name("package default GEMM")->Unit(benchmark::kMillisecond)->UseRealTime();

// The program's compile step with the kernels built: the plan, the graph with its host
// bindings, lowering and packaging; the plan and package are freed untimed, as the
// program keeps them. (The program also makes its input matrices in this step.)
void BM_PlanAndPackageDefaultGemm(benchmark::State& state) {
  using blocked_data::block_binding;
  const auto& objects = testing_gemm::default_gemm_kernel_objects();
  for (auto _ : state) {
    auto plan = ryn_compiler::plan_blocked_gemm(static_codegen::testing_gemm::default_gemm_config());
    if (!plan) std::abort();
    ExecutableGraph graph;
    graph.host_inputs = {block_binding("left", 2048, 2048, plan->left).value(),
                         block_binding("right", 2048, 2048, plan->right).value()};
    graph.host_outputs = {block_binding("output", 2048, 2048, plan->output).value()};
    graph.schedule = std::move(plan->schedule);
    auto app = package_graph(graph, objects);
    if (!app) std::abort();
    state.PauseTiming();
    state.SetLabel(ryn_package::hex_digest(app->build_digest()));
    *app = {};
    graph = {};
    *plan = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlanAndPackageDefaultGemm)
    ->Name("plan and package default GEMM")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

// The program's profiled road at each granularity (0 Graph, 1 Phase, 2 Step): lowering,
// the profile steps and sample storage of every tile, then the same pipeline.
void BM_PackageDefaultGemmProfiled(benchmark::State& state) {
  const auto& gemm = testing_gemm::default_gemm_graph();
  const auto& objects = testing_gemm::default_gemm_kernel_objects();
  const auto granularity = static_cast<ProfileGranularity>(state.range(0));
  std::size_t samples = 0;
  for (auto _ : state) {
    auto profiled = package_graph_profiled_with(gemm.graph, objects, granularity);
    if (!profiled) std::abort();
    benchmark::DoNotOptimize(profiled->app.tiles.data());
    samples = profiled->app.outputs.at(profiled->app.outputs.size() - 2).shape.at(0);
  }
  state.SetLabel(std::string(profile_granularity_name(granularity)));
  state.counters["sample_words"] = static_cast<double>(samples);
}
BENCHMARK(BM_PackageDefaultGemmProfiled)
    ->Name("package default GEMM profiled")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AssembleDefaultGemm(benchmark::State& state) {
  const auto& package = testing_gemm::default_gemm_package();
  for (auto _ : state) {
    auto app = assemble_package(package.state);
    if (!app) std::abort();
    benchmark::DoNotOptimize(app->tiles.data());
  }
  state.counters["blobs"] = static_cast<double>(package.app.blobs.size());
}
BENCHMARK(BM_AssembleDefaultGemm)->Name("assemble default GEMM package")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ryn_runtime
