#pragma once
// A square FP32 GEMM built the way the program builds it (planned over all 1,472 tiles
// with the planner's row block, graph and input from the program's
// gemm_graph_and_input, packaged by package_graph, or with cycle sampling, with the
// stand-in SDK's tile objects)
// and run on a simulated Q450 through the real host run, with the program's result
// check as its inspector.
//
// Needs the compile definitions of kernel_objects.hpp, and RYN_SIM_CONFIG and
// RYN_SDK_BOOTLOADER (the build's configuration image and bootloader).

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check.hpp"
#include "kernel_objects.hpp"
#include "program.hpp"
#include "ryn_compiler/gemm.hpp"
#include "ryn_driver/device.hpp"
#include "ryn_driver/loader.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/host_run.hpp"
#include "ryn_runtime/packaging.hpp"
#include "ryn_runtime/profile_layout.hpp"
#include "ryn_runtime/profile_steps.hpp"
#include "ryn_runtime/profiled_packaging.hpp"
#include "ryn_support/try.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"
#include "ryn_support/file.hpp"

namespace ryn_runtime::testing_sim {

inline constexpr std::uint16_t inner_block_dimension = 64;
inline constexpr std::uint16_t gemm_tiles = 1472;

// The program's plan of a dimension-cubed GEMM: the planner's row block, inner block 64.
inline std::expected<ryn_compiler::BlockedGemmPlan, Error> plan_gemm(std::uint16_t dimension) {
  using namespace ryn_compiler;
  const auto row_block = choose_gemm_row_block(dimension, inner_block_dimension, dimension, 64, gemm_tiles);
  if (!row_block) return std::unexpected(Error::message("GEMM shape has no feasible row blocking"));
  const BlockedGemmConfig config{dimension, dimension, dimension, 64, inner_block_dimension, *row_block, gemm_tiles,
                                 0xA0000,   0xE8000,   GemmDataType::F32{}, true};
  RYN_TRY_LET(plan, plan_blocked_gemm(config));
  return plan;
}

// A packaged GEMM and everything its runs and checks need.
struct PackagedGemm {
  std::uint16_t dimension = 0;
  ryn_compiler::BlockedGemmPlan plan;
  ExecutableGraph graph;
  std::vector<std::uint8_t> input;
  ryn_package::Application app;
  // Where the cycle samples lie in the output, for a profiled package.
  std::optional<ProfileLayout> profile;
};

// Packaged by package_graph, or with cycle sampling at `granularity` as the program's
// profiled runs are.
inline std::expected<PackagedGemm, Error> package_gemm(std::uint16_t dimension,
                                                       std::optional<ProfileGranularity> granularity = std::nullopt) {
  PackagedGemm gemm{.dimension = dimension, .plan = {}, .graph = {}, .input = {}, .app = {}, .profile = {}};
  RYN_TRY_LET(plan, plan_gemm(dimension));
  gemm.plan = std::move(plan);
  RYN_TRY_LET(built, ryn_gemm_e2e::gemm_graph_and_input(dimension, gemm.plan));
  gemm.graph = std::move(built.first);
  gemm.input = std::move(built.second);
  const auto& objects = testing_kernels::gemm_kernel_objects(gemm.plan);
  if (granularity) {
    RYN_TRY_LET(profiled, package_graph_profiled_with(gemm.graph, objects, *granularity));
    gemm.app = std::move(profiled.app);
    gemm.profile = std::move(profiled.layout);
  } else {
    RYN_TRY_LET(app, package_graph(gemm.graph, objects));
    gemm.app = std::move(app);
  }
  return gemm;
}

// The package of a dimension-cubed GEMM, built once per dimension, granularity and
// process.
inline const PackagedGemm& packaged_gemm(std::uint16_t dimension,
                                         std::optional<ProfileGranularity> granularity = std::nullopt) {
  static std::map<std::pair<std::uint16_t, std::optional<ProfileGranularity>>, PackagedGemm> built;
  const auto key = std::pair{dimension, granularity};
  if (auto it = built.find(key); it != built.end()) return it->second;
  auto gemm = package_gemm(dimension, granularity);
  if (!gemm) {
    fmt::print(stderr, "the {}-cubed GEMM does not package: {}\n", dimension, gemm.error().display());
    std::abort();
  }
  return built.emplace(key, std::move(*gemm)).first->second;
}

inline const std::vector<std::uint8_t>& sim_configuration() {
  static const std::vector<std::uint8_t> bytes = ryn_support::read_file(RYN_SIM_CONFIG, ryn_driver::configuration_image_limit).value();
  return bytes;
}
inline const std::vector<std::uint8_t>& sdk_bootloader() {
  static const std::vector<std::uint8_t> bytes = ryn_support::read_file(RYN_SDK_BOOTLOADER, ryn_driver::bootloader_image_limit).value();
  return bytes;
}

// The simulator a run used (for inspection afterwards) and the host run's result.
struct SimRun {
  std::shared_ptr<ryn_sim::Simulator> sim;
  std::expected<std::vector<std::uint8_t>, Error> output;
};

// Runs `app` on a fresh executing simulator with `options` (its tile count and mode
// are set here), reached as "sim:<a name of its own>", through run_host_impl with
// `inspector` (empty: none). The host run blocks its thread's signals: it gets a thread
// of its own.
inline SimRun run_package_on_simulator(const ryn_package::Application& app, std::span<const std::uint8_t> input,
                                       const HostInspector& inspector = {}, ryn_sim::Options options = {}) {
  static std::atomic<std::uint64_t> runs{0};
  options.tiles = ryn_sim::q450_tiles;
  options.mode = ryn_sim::Mode::Executing;
  SimRun run{std::make_shared<ryn_sim::Simulator>(options), std::unexpected(Error::message("not run"))};
  const std::string name = fmt::format("sim-gemm-{}", runs++);
  ryn_driver::register_port(ryn_sim::port_prefix());
  ryn_sim::register_simulator(name, run.sim);
  std::thread thread([&] {
    run.output = run_host_impl(app, sdk_bootloader(), sim_configuration(), "sim:" + name, input, HostRunOptions{},
                               inspector);
  });
  thread.join();
  ryn_sim::unregister_simulator(name);
  return run;
}

// The same with the result check of a `dimension`-cubed GEMM as the inspector.
inline SimRun run_on_simulator(const ryn_package::Application& app, std::span<const std::uint8_t> input,
                               std::uint16_t dimension, std::span<const ryn_compiler::BlockPlacement> output_placements,
                               ryn_sim::Options options = {}) {
  const HostInspector inspector = [&](const ryn_driver::Device& device, std::span<const std::uint8_t> output) {
    return ryn_gemm_e2e::inspect_output(device, dimension, output, output_placements, std::nullopt);
  };
  return run_package_on_simulator(app, input, inspector, options);
}

inline SimRun run_on_simulator(const PackagedGemm& gemm, ryn_sim::Options options = {}) {
  return run_on_simulator(gemm.app, gemm.input, gemm.dimension, gemm.plan.output, options);
}

}  // namespace ryn_runtime::testing_sim
