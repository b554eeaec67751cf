// The program's main job, once: the default 2048 x 2048 x 2048 GEMM on the simulated
// Q450 with nothing set but what the run script sets, checked bit for bit; and a tuned
// blocking of the same GEMM.

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include "program_run.hpp"
#include "ryn_compiler/gemm.hpp"

namespace ryn_gemm_e2e {
namespace {

namespace fs = std::filesystem;

TEST(ProgramDefaultGemm, PassesOnTheSimulatedQ450) {
  const testing::ScratchDirectory scratch("ryn-gemm-e2e-default-run");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "tmp");
  const testing::ProgramRun run = testing::run_program(RYN_GEMM_E2E_PROGRAM, testing::default_run_environment(RYN_SDK_ROOT, RYN_SIM_CONFIG, dir), dir);
  ASSERT_EQ(run.status, 0) << testing::describe(run);
  EXPECT_EQ(run.err, "");

  const auto packaged = run.fields_of("packaged blocked FP32 GEMM");
  ASSERT_EQ(packaged.size(), 1u);
  EXPECT_EQ(packaged[0]["dimension"], 2048);
  EXPECT_EQ(packaged[0]["inner_block_dimension"], 64);
  EXPECT_EQ(packaged[0]["row_block_dimension"], ryn_compiler::choose_gemm_row_block(2048, 64, 2048, 64, 1472).value());
  EXPECT_EQ(packaged[0]["input_bytes"], 8u * 2048 * 2048);
  const auto passed = run.fields_of("blocked FP32 GEMM iteration passed");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0]["completed"], 1);
  const auto all = run.fields_of("all blocked FP32 GEMM iterations passed");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["runs"], 1);
  EXPECT_TRUE(all[0].contains("elapsed_ms"));
}

// Inner blocks of 16 and row blocks of 22: exchange phases whose later slots start late
// enough that no sender's words reach a window it opened in an earlier slot.
TEST(ProgramTunedGemm, InnerBlock16RowBlock22PassesOnTheSimulatedQ450) {
  const testing::ScratchDirectory scratch("ryn-gemm-e2e-tuned-run");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "tmp");
  testing::Environment environment = testing::default_run_environment(RYN_SDK_ROOT, RYN_SIM_CONFIG, dir);
  environment["RYN_GEMM_INNER_BLOCK"] = "16";
  environment["RYN_GEMM_ROW_BLOCK"] = "22";
  const testing::ProgramRun run = testing::run_program(RYN_GEMM_E2E_PROGRAM, environment, dir);
  ASSERT_EQ(run.status, 0) << testing::describe(run);
  EXPECT_EQ(run.err, "");
  const auto packaged = run.fields_of("packaged blocked FP32 GEMM");
  ASSERT_EQ(packaged.size(), 1u);
  EXPECT_EQ(packaged[0]["inner_block_dimension"], 16);
  EXPECT_EQ(packaged[0]["row_block_dimension"], 22);
  EXPECT_EQ(run.fields_of("all blocked FP32 GEMM iterations passed").size(), 1u);
}

}  // namespace
}  // namespace ryn_gemm_e2e
