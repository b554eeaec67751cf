// The program's writing of a package or profile: whole or not at all, also when a stop
// signal arrives while the file is written.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "program.hpp"
#include "program_run.hpp"
#include "ryn_package/memory_profile.hpp"
#include "stop_signals.hpp"

namespace ryn_gemm_e2e {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteModelFile, AStopSignalDuringTheWriteKeepsTheEarlierFile) {
  const testing::ScratchDirectory scratch("ryn-write-model-file");
  const fs::path& dir = scratch.path();
  const fs::path target = dir / "memory";
  std::ofstream(target) << "earlier";
  const ryn_package::memory_profile::MemoryProfile profile{0x4C000, 0x9C000, {}};

  // In a child of its own: the stop signal, once taken, stays the program's. The grace
  // outlasts the test, so the program stops by itself.
  EXPECT_EXIT(
      {
        hold_stop_signals(std::chrono::minutes(1));
        // Taken before the write: as if it arrived while the file was written.
        ::kill(::getpid(), SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop_signal() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto written = write_model_file(profile, target);
        const bool kept = !written && written.error().display() == "interrupted by SIGTERM" &&
                          read_text(target) == "earlier" && entries(dir) == 1;
        std::_Exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(write_model_file(profile, target));
  EXPECT_NE(read_text(target), "earlier");
  EXPECT_EQ(entries(dir), 1u);
}

}  // namespace
}  // namespace ryn_gemm_e2e
