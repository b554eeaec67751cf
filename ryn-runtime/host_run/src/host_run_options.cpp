// Host-run options from the environment, and the process-wide generator that draws a
// jitter seed when none is given.

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

#include "ryn_runtime/host_run.hpp"
#include "ryn_support/environment.hpp"
#include "ryn_support/try.hpp"

namespace ryn_runtime {

namespace {

// A generator seeded from the system's random source; should that ever fail, the clock
// and the address of a local still give every process a different seed.
std::mt19937_64 system_seeded_generator() {
  std::array<std::uint32_t, 8> words{};
  std::size_t filled = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  while (filled < sizeof words) {
    ssize_t n = ::getrandom(bytes + filled, sizeof words - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled < sizeof words) {
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto here = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&words));
    words[0] ^= static_cast<std::uint32_t>(now);
    words[1] ^= static_cast<std::uint32_t>(now >> 32);
    words[2] ^= static_cast<std::uint32_t>(here);
    words[3] ^= static_cast<std::uint32_t>(here >> 32);
  }
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937_64(seq);
}

// Seeded once, on first use; draws from several threads are serialised.
std::uint64_t random_seed() {
  static std::mutex mutex;
  static std::mt19937_64 generator = system_seeded_generator();
  std::lock_guard lock(mutex);
  return generator();
}

// Whole microseconds as the driver's nanosecond duration, saturating at its maximum.
ryn_driver::Duration microseconds_saturating(std::uint64_t micros) {
  constexpr auto max_micros = static_cast<std::uint64_t>(ryn_driver::Duration::max().count() / 1000);
  if (micros > max_micros) return ryn_driver::Duration::max();
  return std::chrono::duration_cast<ryn_driver::Duration>(std::chrono::microseconds(micros));
}

// A number variable, with the reader's error as this namespace's message.
std::expected<std::optional<std::uint64_t>, Error> environment_number(std::string_view name) {
  auto number = ryn_support::environment::number<std::uint64_t>(name);
  if (!number) return std::unexpected(Error::message(number.error().display()));
  return *number;
}

}  // namespace

std::expected<HostRunOptions, Error> HostRunOptions::from_environment() {
  RYN_TRY_LET(max_us, environment_number("RYN_HOST_WRITE_JITTER_MAX_US"));
  if (!max_us) return HostRunOptions{};
  RYN_TRY_LET(seed, environment_number("RYN_HOST_WRITE_JITTER_SEED"));
  return HostRunOptions{HostWriteJitter{seed ? *seed : random_seed(), microseconds_saturating(*max_us)}};
}

}  // namespace ryn_runtime
