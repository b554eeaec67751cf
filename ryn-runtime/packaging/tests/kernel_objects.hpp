#pragma once
// The two tile objects every packaging link receives, built by the stand-in SDK of the
// build tree from the real tile-side sources: the static runtime, then the GEMM kernel
// for the given row counts (or a plan's). Built once per (small, large) row pair and
// process into a private kernel cache in the system temporary directory, removed when
// the process ends.
//
// Needs the compile definitions RYN_SDK_ROOT, RYN_STATIC_RUNTIME_SOURCE and
// RYN_GEMM_KERNEL_SOURCE (see ryn-runtime/CMakeLists.txt).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ryn_compiler/gemm.hpp"
#include "ryn_elf/toolchain.hpp"
#include "ryn_support/file.hpp"

namespace ryn_runtime::testing_kernels {

using Objects = std::vector<std::vector<std::uint8_t>>;

// The private build directory; removed at process exit.
inline const std::filesystem::path& kernel_build_dir() {
  struct Dir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("ryn-packaging-kernels-{}", getpid());
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path;
}

// The static runtime object and the GEMM kernel object for these row counts.
inline const Objects& kernel_objects(std::uint16_t small_rows, std::uint16_t large_rows) {
  static std::map<std::pair<std::uint16_t, std::uint16_t>, Objects> built;
  auto found = built.find({small_rows, large_rows});
  if (found != built.end()) return found->second;

  const std::filesystem::path& dir = kernel_build_dir();
  const char* previous = std::getenv("RYN_KERNEL_CACHE");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("RYN_KERNEL_CACHE", (dir / "cache").c_str(), 1);
  const auto toolchain = ryn_elf::Toolchain::from_sdk(RYN_SDK_ROOT);
  const std::vector<std::string> gemm_flags{"-DGEMM_INNER_BLOCK_DIMENSION=64",
                                            fmt::format("-DGEMM_SMALL_ROWS={}", small_rows),
                                            fmt::format("-DGEMM_LARGE_ROWS={}", large_rows)};
  auto runtime = toolchain.compile(RYN_STATIC_RUNTIME_SOURCE, dir / "build", "gemm-runtime", {});
  auto gemm = toolchain.compile(RYN_GEMM_KERNEL_SOURCE, dir / "build", "gemm-f32-64", gemm_flags);
  if (saved) {
    setenv("RYN_KERNEL_CACHE", saved->c_str(), 1);
  } else {
    unsetenv("RYN_KERNEL_CACHE");
  }
  if (!runtime || !gemm) {
    fmt::print(stderr, "tile kernels do not build: {}\n", (!runtime ? runtime : gemm).error().display());
    std::abort();
  }
  Objects objects{ryn_support::read_file(runtime->object, ryn_elf::kKernelFileLimit).value(),
                  ryn_support::read_file(gemm->object, ryn_elf::kKernelFileLimit).value()};
  return built.emplace(std::pair{small_rows, large_rows}, std::move(objects)).first->second;
}

// The static runtime and the GEMM kernel built for the plan's least and greatest output
// block rows.
inline const Objects& gemm_kernel_objects(const ryn_compiler::BlockedGemmPlan& plan) {
  std::uint16_t small = plan.output.front().rows;
  std::uint16_t large = small;
  for (const auto& block : plan.output) {
    small = std::min(small, block.rows);
    large = std::max(large, block.rows);
  }
  return kernel_objects(small, large);
}

}  // namespace ryn_runtime::testing_kernels
