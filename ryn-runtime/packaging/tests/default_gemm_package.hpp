#pragma once
// The default GEMM (2048 cubed over 1,472 tiles) packaged end to end: the planner's
// schedule with host bindings "left", "right" (inputs) and "output" (output), one slice
// per block at its physical tile and address (default_gemm_graph.hpp), and the static
// runtime and GEMM kernel built by the stand-in SDK (kernel_objects.hpp). Packaged once
// per process on the whole worker pool, exactly as package_graph does it, keeping what
// every stage decided and the INFO events packaging logged.
//
// Needs the compile definitions of kernel_objects.hpp.

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "default_gemm_graph.hpp"
#include "kernel_objects.hpp"
#include "ryn_package/application.hpp"
#include "ryn_runtime/packaging.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_support/log.hpp"

namespace ryn_runtime::testing_gemm {

// The static runtime and the GEMM kernel built for the default GEMM's output row counts.
inline const testing_kernels::Objects& default_gemm_kernel_objects() {
  return testing_kernels::gemm_kernel_objects(default_gemm_graph().plan);
}

struct DefaultGemmPackage {
  const DefaultGemmGraph& gemm;
  const testing_kernels::Objects& objects;
  // The pipeline's tables (they refer to `gemm.graph`).
  PackagingState state;
  ryn_package::Application app;
  // The INFO events of packaging, in order.
  std::vector<ryn_support::log::Event> events;
};

inline const DefaultGemmPackage& default_gemm_package() {
  static const DefaultGemmPackage package = [] {
    const DefaultGemmGraph& gemm = default_gemm_graph();
    const testing_kernels::Objects& objects = default_gemm_kernel_objects();
    ryn_support::log::Capture capture(ryn_support::log::Filter{ryn_support::log::Level::Info, {}});
    auto state = run_packaging_pipeline(gemm.graph, objects, {}, std::nullopt, {}, 1);
    auto app = state ? assemble_package(*state) : std::unexpected(state.error());
    if (!app) {
      fmt::print(stderr, "default GEMM does not package: {}\n", app.error().display());
      std::abort();
    }
    return DefaultGemmPackage{gemm, objects, std::move(*state), std::move(*app), capture.events()};
  }();
  return package;
}

}  // namespace ryn_runtime::testing_gemm
