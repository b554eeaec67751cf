// Host-run options read from the environment.

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_runtime/host_run.hpp"
#include "scoped_variable.hpp"

namespace ryn_runtime {
namespace {

// The variable names that from_environment reads; the seed is read only when the maximum delay is
// set.
constexpr const char* max_us = "RYN_HOST_WRITE_JITTER_MAX_US";
constexpr const char* seed = "RYN_HOST_WRITE_JITTER_SEED";

using ryn_support::testing::ScopedVariable;

TEST(HostRunOptions, FromEnvironment) {
  using std::chrono::microseconds;
  using Expected = std::variant<std::optional<HostWriteJitter>, std::string>;
  // An unset optional leaves the variable unset; expected holds either the jitter (nullopt for no
  // jitter) or the exact error text.
  struct Case {
    std::optional<std::string> max;
    std::optional<std::string> seed;
    Expected expected;
  };
  // "9223372036854775" µs is the largest that fits the nanosecond duration, giving
  // 9223372036854775000 ns; one more saturates. Only a lowercase 0x prefix is read as hex, and
  // leading spaces and signs are refused.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "not a number", std::nullopt},  // the seed is not read
      {"0x10", "42", HostWriteJitter{42, microseconds(16)}},
      {"0", "0x2a", HostWriteJitter{42, ryn_driver::Duration::zero()}},
      {"9223372036854775", "1", HostWriteJitter{1, ryn_driver::Duration(9223372036854775000)}},
      // Beyond the driver's nanosecond duration: the longest delay, never a negative one.
      {"9223372036854776", "1", HostWriteJitter{1, ryn_driver::Duration::max()}},
      {"18446744073709551615", "1", HostWriteJitter{1, ryn_driver::Duration::max()}},
      {"0X10", "1",
       std::string(R"~(invalid RYN_HOST_WRITE_JITTER_MAX_US value "0X10": invalid digit found in string)~")},
      {" 16", "1", std::string(R"~(invalid RYN_HOST_WRITE_JITTER_MAX_US value " 16": invalid digit found in string)~")},
      {"16", "-1", std::string(R"~(invalid RYN_HOST_WRITE_JITTER_SEED value "-1": invalid digit found in string)~")},
      {"16", "",
       std::string(R"~(invalid RYN_HOST_WRITE_JITTER_SEED value "": cannot parse integer from empty string)~")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max.value_or("unset") + " / " + c.seed.value_or("unset"));
    // Each scoped variable sets or unsets its name for this case only and leaves the environment
    // as it was for the next.
    ScopedVariable max_variable(max_us, c.max);
    ScopedVariable seed_variable(seed, c.seed);
    auto options = HostRunOptions::from_environment();
    if (const auto* jitter = std::get_if<std::optional<HostWriteJitter>>(&c.expected)) {
      ASSERT_TRUE(options) << options.error().display();
      EXPECT_EQ(options->write_jitter, *jitter);
    } else {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().display(), std::get<std::string>(c.expected));
    }
  }
}

// Without a seed, every read draws a fresh one from the one process-wide generator,
// from any thread.
TEST(HostRunOptions, DrawsSeedsFromOneGenerator) {
  // Seed left unset, so every from_environment call has to draw from the generator.
  ScopedVariable max_variable(max_us, "100");
  ScopedVariable seed_variable(seed, std::nullopt);
  constexpr int threads = 4, draws = 64;
  std::vector<std::vector<std::uint64_t>> seeds(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker writes only its own vector, so no lock is needed here; the generator's own lock
    // is what the test exercises.
    workers.emplace_back([&seeds, t] {
      for (int i = 0; i < draws; ++i) {
        auto options = HostRunOptions::from_environment();
        ASSERT_TRUE(options && options->write_jitter);
        EXPECT_EQ(options->write_jitter->max_delay, std::chrono::microseconds(100));
        seeds[t].push_back(options->write_jitter->seed);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::set<std::uint64_t> distinct;
  for (const auto& list : seeds) distinct.insert(list.begin(), list.end());
  // 4 × 64 = 256 seeds, all distinct: no draw was repeated across calls or threads.
  EXPECT_EQ(distinct.size(), std::size_t{threads * draws});
}

}  // namespace
}  // namespace ryn_runtime
