// The program's steps: settings from the environment, the kernel builds, planning,
// packaging or loading, the checked runs and the stop.

#include "program.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "check.hpp"
#include "log_target.hpp"
#include "named_files.hpp"
#include "reports.hpp"
#include "ryn_driver/device.hpp"
#include "ryn_driver/loader.hpp"
#include "ryn_elf/toolchain.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_package/application.hpp"
#include "ryn_package/file.hpp"
#include "ryn_runtime/blocked_data.hpp"
#include "ryn_runtime/host_run.hpp"
#include "ryn_runtime/packaging.hpp"
#include "ryn_runtime/tracing.hpp"
#include "ryn_support/environment.hpp"
#include "ryn_support/file.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/temporaries.hpp"
#include "ryn_support/try.hpp"
#include "ryn_support/number.hpp"
#include "ryn_support/utf8.hpp"
#include "stop_signals.hpp"

namespace ryn_gemm_e2e {

namespace {

namespace fs = std::filesystem;
using ryn_compiler::BlockPlacement;
using ryn_runtime::blocked_data::BlockLayout;
using ryn_support::log::Level;
using Clock = std::chrono::steady_clock;

// The GEMM the planner is asked for, beside the shape from the environment.
constexpr std::uint16_t tile_count = ryn_exchange::kQ450TileCount;
constexpr std::uint32_t data_base = 0xA0000;
constexpr std::uint32_t data_limit = 0xE8000;

constexpr std::uint16_t default_dimension = 2048;
constexpr std::uint16_t default_inner_block = 64;
constexpr std::uint64_t default_runs = 1;
constexpr std::string_view default_device = "/dev/ryn0";

namespace env = ryn_support::environment;

// A number variable of the shape; a value that is not UTF-8 counts as unset, and one
// that does not parse fails with "{message}: {why}".
template <std::unsigned_integral T>
std::expected<std::optional<T>, Error> environment_number(std::string_view name, std::string_view message) {
  auto number = env::number<T>(name);
  if (number) return *number;
  if (number.error().kind == env::Error::Kind::NotUtf8) return std::nullopt;
  return std::unexpected(Error::message(fmt::format("{}: {}", message, number.error().number)));
}

std::uint64_t whole_ms_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(elapsed.count());
}

// This process's directory for the kernel builds. Not created here: the builds create
// it when they run the tools.
fs::path build_directory() {
  return ryn_support::system_temp_dir() / fmt::format("ryn-stack-gemm-{}", ::getpid());
}

// Both normal ends and an interruption leave nothing behind; any other stop keeps the
// directory for inspection.
void remove_build_directory() {
  std::error_code ignored;
  fs::remove_all(build_directory(), ignored);
}

}  // namespace

std::expected<std::string, Error> required_env(std::string_view name) {
  const auto value = env::utf8(name);
  if (!value) return std::unexpected(Error::message(fmt::format("{} is required", name)));
  return std::string(*value);
}

std::expected<std::optional<std::uint16_t>, Error> environment_u16(std::string_view name, std::string_view message) {
  return environment_number<std::uint16_t>(name, message);
}

std::expected<std::optional<std::uint64_t>, Error> environment_u64(std::string_view name, std::string_view message) {
  return environment_number<std::uint64_t>(name, message);
}

std::expected<std::pair<ryn_runtime::ExecutableGraph, std::vector<std::uint8_t>>, Error> gemm_graph_and_input(
    std::uint16_t dimension, ryn_compiler::BlockedGemmPlan plan) {
  using ryn_runtime::blocked_data::append_blocked_matrix;
  using ryn_runtime::blocked_data::block_binding;
  RYN_TRY_LET(left, block_binding("left", dimension, dimension, plan.left));
  RYN_TRY_LET(right, block_binding("right", dimension, dimension, plan.right));
  RYN_TRY_LET(output, block_binding("output", dimension, dimension, plan.output));

  // Two square operands of 4-byte elements: at most 8 x 65535^2 bytes, well within 64 bits.
  std::vector<std::uint8_t> input;
  input.reserve(static_cast<std::size_t>(8 * (std::uint64_t{dimension} * dimension)));
  RYN_TRY(append_blocked_matrix(input, plan.left, BlockLayout::AmpA8, left_value));
  RYN_TRY(append_blocked_matrix(input, plan.right, BlockLayout::AmpB8x16, right_value));

  ryn_runtime::ExecutableGraph graph{
      .schedule = std::move(plan.schedule),
      .initial_buffers = {},
      .outputs = {},
      .host_weights = {},
      .host_inputs = {std::move(left), std::move(right)},
      .host_outputs = {std::move(output)},
  };
  return std::pair{std::move(graph), std::move(input)};
}

namespace {

// The GEMM's shape and where it runs, from the environment.
struct RunSettings {
  std::uint16_t dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  fs::path sdk;
  std::vector<std::uint8_t> configuration;
  std::vector<std::uint8_t> bootloader;
  std::string device;
};

std::expected<RunSettings, Error> read_run_settings() {
  RunSettings settings;
  RYN_TRY_LET(dimension_setting, environment_u16("RYN_GEMM_DIMENSION", "RYN_GEMM_DIMENSION must be a u16"));
  settings.dimension = dimension_setting.value_or(default_dimension);
  RYN_TRY_LET(inner_setting, environment_u16("RYN_GEMM_INNER_BLOCK", "RYN_GEMM_INNER_BLOCK must be a u16"));
  settings.inner_block_dimension = inner_setting.value_or(default_inner_block);

  RYN_TRY_LET(sdk_text, required_env("KELVAR_SDK_ENABLED"));
  settings.sdk = sdk_text;
  RYN_TRY_LET(configuration_path, required_env("RYN_CONFIG"));
  RYN_TRY_LET(configuration, ryn_support::read_file(configuration_path, ryn_driver::configuration_image_limit));
  settings.configuration = std::move(configuration);
  RYN_TRY_LET(bootloader, ryn_support::read_file(bootloader_path(settings.sdk), ryn_driver::bootloader_image_limit));
  settings.bootloader = std::move(bootloader);
  settings.device = std::string(env::utf8("RYN_DEVICE").value_or(default_device));
  return settings;
}

// The GEMM planned over the Q450's tiles with RYN_GEMM_ROW_BLOCK rows per output block,
// else the planner's choice.
struct PlannedGemm {
  ryn_compiler::BlockedGemmPlan plan;
  std::uint16_t row_block_dimension = 0;
};

std::expected<PlannedGemm, Error> plan_gemm(std::uint16_t dimension, std::uint16_t inner_block_dimension) {
  RYN_TRY_LET(row_block_setting, environment_u16("RYN_GEMM_ROW_BLOCK", "RYN_GEMM_ROW_BLOCK must be a u16"));
  std::uint16_t row_block_dimension = 0;
  if (row_block_setting) {
    row_block_dimension = *row_block_setting;
  } else {
    const auto chosen =
        ryn_compiler::choose_gemm_row_block(dimension, inner_block_dimension, dimension, block_dimension, tile_count);
    if (!chosen) return std::unexpected(Error::message("GEMM shape has no feasible row blocking"));
    row_block_dimension = *chosen;
  }

  const ryn_compiler::BlockedGemmConfig config{
      .rows = dimension,
      .inner_dimension = dimension,
      .columns = dimension,
      .block_dimension = block_dimension,
      .inner_block_dimension = inner_block_dimension,
      .row_block_dimension = row_block_dimension,
      .tile_count = tile_count,
      .data_base = data_base,
      .data_limit = data_limit,
      .data_type = ryn_compiler::GemmDataType::F32{},
      // Kept also without cycle profiling, so every package carries the same metadata.
      .retain_profile_metadata = true,
  };
  RYN_TRY_LET(plan, ryn_compiler::plan_blocked_gemm(config));
  RYN_TRY(stop_if_interrupted());
  return PlannedGemm{std::move(plan), row_block_dimension};
}

// The row counts of the output blocks: the kernel is built for the smallest and the
// largest, and the block rows are the GEMM's row shards.
struct OutputRows {
  std::uint16_t minimum = 0;
  std::uint16_t maximum = 0;
  std::uint32_t shards = 0;
};

std::expected<OutputRows, Error> output_rows(std::span<const BlockPlacement> output_placements) {
  if (output_placements.empty()) return std::unexpected(Error::message("GEMM plan has no output placements"));
  const auto [smallest, largest] = std::minmax_element(
      output_placements.begin(), output_placements.end(),
      [](const BlockPlacement& a, const BlockPlacement& b) { return a.rows < b.rows; });
  std::uint16_t greatest_block_row = 0;
  for (const BlockPlacement& p : output_placements) greatest_block_row = std::max(greatest_block_row, p.block_row);
  return OutputRows{smallest->rows, largest->rows, std::uint32_t{greatest_block_row} + 1};
}

std::expected<ryn_elf::KernelArtifact, Error> compile_gemm_kernel(const ryn_elf::Toolchain& toolchain,
                                                                 std::uint16_t inner_block_dimension,
                                                                 const OutputRows& rows) {
  const std::vector<std::string> kernel_flags = {
      fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", inner_block_dimension),
      fmt::format("-DGEMM_SMALL_ROWS={}", rows.minimum),
      fmt::format("-DGEMM_LARGE_ROWS={}", rows.maximum),
  };
  RYN_TRY_LET(kernel, toolchain.compile(kernel_source(), build_directory(), "gemm-f32-64", kernel_flags));
  RYN_TRY(stop_if_interrupted());
  return kernel;
}

// The package to run and, when it was packaged with cycle sampling, its profile layout.
struct RunPackage {
  ryn_package::Application app;
  std::optional<ryn_runtime::ProfileLayout> profile_layout;
};

// The saved package of RYN_GEMM_LOAD_PACKAGE, else the graph packaged from the tile
// objects, with cycle sampling when a cycle profile is to be written.
std::expected<RunPackage, Error> load_or_package(const ryn_runtime::ExecutableGraph& graph,
                                                 std::span<const std::vector<std::uint8_t>> objects,
                                                 const std::optional<fs::path>& profile_output) {
  const std::optional<fs::path> load_path = env::path("RYN_GEMM_LOAD_PACKAGE");
  if (profile_output && load_path) {
    return std::unexpected(Error::message("a cached package does not carry this run's profile layout"));
  }

  RunPackage package;
  if (load_path) {
    RYN_TRY_LET(file, ryn_package::File::open(*load_path));
    RYN_TRY_LET(loaded, ryn_package::Application::read(std::move(file), *load_path));
    package.app = std::move(loaded);
  } else if (profile_output) {
    RYN_TRY_LET(profiled, package_graph_profiled(graph, objects));
    package.app = std::move(profiled.app);
    package.profile_layout = std::move(profiled.layout);
  } else {
    RYN_TRY_LET(packaged, ryn_runtime::package_graph(graph, objects));
    package.app = std::move(packaged);
  }
  return package;
}

// Runs the package RYN_GEMM_RUNS times, each run's output checked by the inspector and,
// with a cycle profile, written to it; logs every run and all of them.
std::expected<void, Error> run_checked_gemms(const RunSettings& settings, const RunPackage& package,
                                             const std::optional<fs::path>& profile_output,
                                             std::span<const std::uint8_t> input,
                                             const std::vector<BlockPlacement>& output_placements) {
  const std::uint16_t dimension = settings.dimension;
  RYN_TRY_LET(runs_setting, environment_u64("RYN_GEMM_RUNS", "RYN_GEMM_RUNS must be an integer"));
  const std::uint64_t runs = runs_setting.value_or(default_runs);
  if (runs == 0) return std::unexpected(Error::message("RYN_GEMM_RUNS must be nonzero"));
  if (profile_output && runs != 1) {
    return std::unexpected(Error::message("cycle profiling currently requires exactly one GEMM run"));
  }

  RYN_TRY_LET(requested_block, diagnostic_block(dimension));
  RYN_TRY_LET(options, ryn_runtime::HostRunOptions::from_environment());

  const ryn_runtime::HostInspector inspector = [&](const ryn_driver::Device& device,
                                                   std::span<const std::uint8_t> output) {
    return inspect_output(device, dimension, output, output_placements, requested_block);
  };
  const auto all_runs_start = Clock::now();
  for (std::uint64_t i = 0; i < runs; ++i) {
    const auto run_start = Clock::now();
    auto output = ryn_runtime::run_host_with_inspector(package.app, settings.bootloader, settings.configuration,
                                                       settings.device, input, options, inspector);
    if (!output) {
      return std::unexpected(
          Error::message(fmt::format("GEMM run {}/{} failed: {}", i + 1, runs, output.error().display())));
    }
    // The device is not driven between two runs, so a stop signal ends the program here.
    RYN_TRY(stop_if_interrupted());
    if (profile_output && package.profile_layout) {
      RYN_TRY(write_cycle_profile(*package.profile_layout, *profile_output, dimension, *output));
    }
    RYN_EVENT(Level::Info, kLogTarget, "blocked FP32 GEMM iteration passed", {"dimension", dimension},
              {"completed", i + 1}, {"runs", runs}, {"run_ms", whole_ms_since(run_start)},
              {"output_bytes", output->size()});
  }
  RYN_EVENT(Level::Info, kLogTarget, "all blocked FP32 GEMM iterations passed", {"dimension", dimension},
            {"runs", runs}, {"elapsed_ms", whole_ms_since(all_runs_start)});
  return {};
}

}  // namespace

std::expected<void, Error> run() {
  // Before anything is written: no output may be written over an input or another output.
  RYN_TRY(refuse_shared_files(named_files()));
  // Made by the kernel builds; listed before, so that an end without unwinding removes it.
  ryn_support::temporaries::add(build_directory());
  RYN_TRY_LET(settings, read_run_settings());
  const std::uint16_t dimension = settings.dimension;

  const auto toolchain = ryn_elf::Toolchain::from_sdk(settings.sdk);
  RYN_TRY_LET(runtime, toolchain.compile(runtime_source(), build_directory(), "gemm-runtime", {}));
  RYN_TRY(stop_if_interrupted());

  const auto compile_start = Clock::now();
  RYN_TRY_LET(planned, plan_gemm(dimension, settings.inner_block_dimension));
  const std::vector<BlockPlacement> output_placements = planned.plan.output;
  RYN_TRY_LET(rows, output_rows(output_placements));
  RYN_TRY_LET(kernel, compile_gemm_kernel(toolchain, settings.inner_block_dimension, rows));

  RYN_TRY_LET(graph_and_input, gemm_graph_and_input(dimension, std::move(planned.plan)));
  auto& [graph, input] = graph_and_input;

  RYN_TRY(write_memory_profile(graph));

  std::vector<std::vector<std::uint8_t>> objects;
  for (const ryn_elf::KernelArtifact* artifact : {&runtime, &kernel}) {
    RYN_TRY_LET(object, ryn_support::read_file(artifact->object, ryn_elf::kKernelFileLimit));
    objects.push_back(std::move(object));
  }

  const std::optional<fs::path> profile_output = env::path("RYN_PROFILE_OUTPUT");
  RYN_TRY_LET(package, load_or_package(graph, objects, profile_output));

  RYN_TRY(stop_if_interrupted());

  RYN_EVENT(Level::Info, kLogTarget, "packaged blocked FP32 GEMM", {"dimension", dimension},
            {"inner_block_dimension", settings.inner_block_dimension},
            {"row_block_dimension", planned.row_block_dimension}, {"row_shards", rows.shards},
            {"minimum_rows", rows.minimum}, {"maximum_rows", rows.maximum},
            {"compile_ms", whole_ms_since(compile_start)}, {"input_bytes", input.size()});

  if (const auto package_path = env::path("RYN_GEMM_PACKAGE")) RYN_TRY(write_model_file(package.app, *package_path));
  if (env::is_set("RYN_GEMM_PACKAGE_ONLY")) {
    remove_build_directory();
    return {};
  }

  RYN_TRY(run_checked_gemms(settings, package, profile_output, input, output_placements));
  remove_build_directory();
  return {};
}

std::string stop_message(const Error& error) {
  const ryn_support::ErrorInfo info = ryn_support::error_info(error);
  std::string text = fmt::format("Error: {}\n", info.display);
  for (const ryn_support::ErrorInfo* cause = info.cause.get(); cause != nullptr; cause = cause->cause.get()) {
    text += fmt::format("Caused by: {}\n", cause->display);
  }
  return text;
}

int main() {
  ryn_runtime::init_tracing();
  auto outcome = run();
  std::fflush(stdout);
  if (outcome) {
    end_here();
    return 0;
  }
  if (const auto signal = stop_signal()) {
    // Whatever the step failed with, the signal is why it stopped (a tool it ended, say).
    remove_build_directory();
    return end_interrupted(*signal);
  }
  const std::string text = stop_message(outcome.error());
  std::fwrite(text.data(), 1, text.size(), stderr);
  end_here();
  return stop_status;
}

}  // namespace ryn_gemm_e2e
