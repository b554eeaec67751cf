#pragma once
// A test of ryn-gemm-e2e as a child process: a directory of the test's own, and runs of
// a dimension-64 GEMM on the simulated Q450 with JSON log lines.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_run.hpp"

namespace ryn_gemm_e2e::testing {

namespace fs = std::filesystem;

// Changes to the base environment: a value sets the variable, nothing unsets it.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    write_empty_configuration(dir_ / "config.rcfg");
  }

  const fs::path& dir() const { return dir_; }

  // A dimension-64 GEMM on the simulated Q450, JSON log lines, and a kernel cache and
  // a temporary directory of this test's own.
  ProgramRun run(const Changes& changes = {}, std::optional<rlim_t> file_size_limit = std::nullopt) const {
    return run(changes, Launch{.file_size_limit = file_size_limit});
  }
  ProgramRun run(const Changes& changes, const Launch& launch) const {
    return run_program(RYN_GEMM_E2E_PROGRAM, environment(changes), dir_, launch);
  }
  // The same, without waiting for its end.
  Started start(const Changes& changes, const Launch& launch = {}) const {
    return start_program(RYN_GEMM_E2E_PROGRAM, environment(changes), dir_, launch);
  }

  Environment environment(const Changes& changes) const {
    Environment environment = default_run_environment(RYN_SDK_ROOT, dir_ / "config.rcfg", dir_);
    environment["RYN_GEMM_DIMENSION"] = "64";
    for (const auto& [name, value] : changes) {
      if (value) {
        environment[name] = *value;
      } else {
        environment.erase(name);
      }
    }
    return environment;
  }

  // The per-process build directory of that run.
  fs::path build_directory(const ProgramRun& run) const {
    return dir_ / "tmp" / fmt::format("ryn-stack-gemm-{}", run.pid);
  }

 private:
  ScratchDirectory scratch_{std::string("ryn-gemm-e2e-program-") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  const fs::path dir_ = scratch_.path();
};

}  // namespace ryn_gemm_e2e::testing
