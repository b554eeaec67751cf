// Host-run options and the numbers they are read from.

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_runtime/environment_number.hpp"
#include "ryn_runtime/host_run.hpp"

namespace ryn_runtime {
namespace {

// The variable names that the tests set and read.
constexpr const char* max_us = "RYN_HOST_WRITE_JITTER_MAX_US";
constexpr const char* seed = "RYN_HOST_WRITE_JITTER_SEED";

// Sets (or, with nothing, unsets) a variable for one scope.
class ScopedVariable {
 public:
  // With a value the constructor sets the variable, overwriting any earlier value; with
  // std::nullopt it removes the variable. The destructor always removes it and never restores an
  // earlier value.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  // Copying is deleted so that only one object unsets a given variable.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // The pointer is stored as given, so the name must outlive the object. Here every name is a
  // string literal.
  const char* name_;
};

// Builds the expected error for the maximum-delay variable. `quoted` must already carry its quotes
// and escapes.
std::string invalid(const std::string& quoted, const char* why) {
  return "invalid RYN_HOST_WRITE_JITTER_MAX_US value " + quoted + ": " + why;
}

constexpr const char* empty = "cannot parse integer from empty string";
constexpr const char* digit = "invalid digit found in string";
constexpr const char* large = "number too large to fit in target type";

// Each row gives either the parsed value or the exact error text.
TEST(EnvironmentNumber, ParsingTable) {
  struct Case {
    std::string value;
    std::variant<std::uint64_t, std::string> expected;
  };
  // One '+' may come first in decimal ("+16") or right after "0x" ("0x+a" is 10), but not before
  // "0x". Only a lower-case "0x" prefix is accepted. Overflow is reported when it is reached
  // before a bad character, so "99999999999999999999x" gives "too large" while "1x99…" gives a
  // digit error. Valid non-ASCII text is quoted as given, control characters are escaped in the
  // quote, and invalid UTF-8 gets its own message without the value.
  const std::vector<Case> cases = {
      {"0", 0u},
      {"16", 16u},
      {"+16", 16u},
      {"0x10", 16u},
      {"0xfF", 255u},
      {"0x+a", 10u},
      {"000000000000000000000000000042", 42u},
      {"18446744073709551615", 18446744073709551615u},
      {"0xffffffffffffffff", 18446744073709551615u},
      {"18446744073709551616", invalid(R"~("18446744073709551616")~", large)},
      {"0x10000000000000000", invalid(R"~("0x10000000000000000")~", large)},
      {"99999999999999999999x", invalid(R"~("99999999999999999999x")~", large)},  // the first fault names it
      {"1x99999999999999999999", invalid(R"~("1x99999999999999999999")~", digit)},
      {"", invalid(R"~("")~", empty)},
      {"+", invalid(R"~("+")~", empty)},
      {"0x", invalid(R"~("0x")~", empty)},
      {"0x+", invalid(R"~("0x+")~", empty)},
      {"0X10", invalid(R"~("0X10")~", digit)},
      {"+0x10", invalid(R"~("+0x10")~", digit)},
      {" 16", invalid(R"~(" 16")~", digit)},
      {"16 ", invalid(R"~("16 ")~", digit)},
      {"-1", invalid(R"~("-1")~", digit)},
      {"0x-1", invalid(R"~("0x-1")~", digit)},
      {"++1", invalid(R"~("++1")~", digit)},
      {"12a", invalid(R"~("12a")~", digit)},
      {"0xg", invalid(R"~("0xg")~", digit)},
      {"1\"\\\n", invalid(R"~("1\"\\\n")~", digit)},
      {"\xC3\xA9", invalid("\"\xC3\xA9\"", digit)},
      {"1\xFF", "RYN_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"},
      {"\xED\xA0\x80", "RYN_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_environment_number(max_us, c.value);
    // The variant's alternative decides whether the row expects a number or an error.
    if (const auto* number = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(*parsed, *number);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), std::get<std::string>(c.expected));
    }
  }
}

// An unset variable is a success holding std::nullopt. A set one is parsed as in the table above,
// and invalid UTF-8 is an error.
TEST(EnvironmentNumber, ReadsTheVariableOnlyWhenSet) {
  {
    ScopedVariable unset(max_us, std::nullopt);
    EXPECT_EQ(optional_environment_number(max_us).value(), std::nullopt);
  }
  {
    ScopedVariable set(max_us, "0x10");
    EXPECT_EQ(optional_environment_number(max_us).value(), 16u);
  }
  ScopedVariable bad(max_us, "1\xFF");
  EXPECT_EQ(optional_environment_number(max_us).error().display(), "RYN_HOST_WRITE_JITTER_MAX_US is not valid UTF-8");
}

// The value is read in microseconds and becomes a nanosecond duration: 9223372036854775 µs × 1000
// = 9223372036854775000 ns still fits, while 9223372036854776 µs would exceed the largest value
// and gives Duration::max() instead. Without a maximum there is no jitter, and the seed is not
// parsed at all. "0x2a" as a seed is 42.
TEST(HostRunOptions, FromEnvironment) {
  using std::chrono::microseconds;
  using Expected = std::variant<std::optional<HostWriteJitter>, std::string>;
  struct Case {
    std::optional<std::string> max;
    std::optional<std::string> seed;
    Expected expected;
  };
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
    // Both variables are set or removed for each row and removed again when the iteration ends.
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
  ScopedVariable max_variable(max_us, "100");
  // The maximum is set but no seed is given, so every call to from_environment() must draw a new
  // seed.
  ScopedVariable seed_variable(seed, std::nullopt);
  // This gives 4 × 64 = 256 draws in all.
  constexpr int threads = 4, draws = 64;
  std::vector<std::vector<std::uint64_t>> seeds(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&seeds, t] {
      for (int i = 0; i < draws; ++i) {
        auto options = HostRunOptions::from_environment();
        // A failing ASSERT here leaves only the lambda, not the test, though the failure is still
        // recorded.
        ASSERT_TRUE(options && options->write_jitter);
        EXPECT_EQ(options->write_jitter->max_delay, std::chrono::microseconds(100));
        // Each thread appends only to its own vector, seeds[t], so the threads never write to the
        // same vector.
        seeds[t].push_back(options->write_jitter->seed);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::set<std::uint64_t> distinct;
  for (const auto& list : seeds) distinct.insert(list.begin(), list.end());
  // All 256 seeds must be distinct, so a repeat within one thread or across threads fails the
  // test.
  EXPECT_EQ(distinct.size(), std::size_t{threads * draws});
}

}  // namespace
}  // namespace ryn_runtime
