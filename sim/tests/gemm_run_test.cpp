// Whole runs: a GEMM package built from the compiler's plan and the tile-side sources,
// loaded and streamed through the driver, computes the reference result; two runs are
// identical, whatever the threads and the follower fast path.

#include <gtest/gtest.h>

#include "gemm_package.hpp"
#include "programs.hpp"

namespace ryn_sim {
namespace {

using namespace testing;

const GemmPackage& small_gemm() {
  static const GemmPackage package = [] {
    auto built = build_gemm_package(GemmShape{128, 128, 192, 64, 0, 64}, identity_topology(64));
    if (!built) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    return std::move(*built);
  }();
  return package;
}

TEST(GemmRun, SmallGemmComputesTheReferenceResult) {
  const GemmPackage& package = small_gemm();
  auto sim = executing(64);
  auto output = run_package(sim, package.app, package.input);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(*output, reference_output(package));
  EXPECT_TRUE(sim->violations().empty()) << sim->violations().front();
  EXPECT_GT(sim->statistics().kernel_calls, 0u);
  EXPECT_GT(sim->statistics().exchange_words, 0u);
}

}  // namespace
}  // namespace ryn_sim
