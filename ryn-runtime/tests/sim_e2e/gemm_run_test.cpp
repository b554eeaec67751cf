// Whole runs of a real GEMM package on the simulated Q450, through the host run with the
// bit-exact check: the package passes, and two runs leave identical output bytes, cycle
// samples and counters, statistics, tile memory and device trace, whatever the threads
// and the follower fast path.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "ryn_runtime/profile_decode.hpp"
#include "sim_gemm.hpp"

namespace ryn_runtime::testing_sim {
namespace {

// The mutation table's GEMM: planned over all 1,472 tiles like the default one.
constexpr std::uint16_t small_dimension = 128;

TEST(SimGemmRun, SmallGemmPassesTheBitExactCheck) {
  const PackagedGemm& gemm = packaged_gemm(small_dimension);
  const SimRun run = run_on_simulator(gemm);
  ASSERT_TRUE(run.output) << run.output.error().display();
  EXPECT_EQ(run.output->size(), 4u * small_dimension * small_dimension);
  EXPECT_TRUE(run.sim->violations().empty()) << run.sim->violations().front();
  const ryn_sim::Statistics& s = run.sim->statistics();
  EXPECT_GT(s.kernel_calls, 0u);
  EXPECT_EQ(s.multiply_adds, std::uint64_t{small_dimension} * small_dimension * small_dimension);
  EXPECT_GT(s.exchange_words, 0u);
  EXPECT_GT(s.gated_generations, 0u);
  // Idle tiles follow the host phases in the follower loop, which the fast path takes.
  EXPECT_GT(s.parked_iterations, 0u);
}

// The first byte where two simulators' tile memories differ, as "tile T at 0x...".
std::optional<std::string> memory_difference(const ryn_sim::Simulator& a, const ryn_sim::Simulator& b) {
  using ryn_sim::TileMemory;
  for (std::uint32_t t = 0; t < a.tile_count(); ++t) {
    for (std::size_t c = 0; c < TileMemory::chunk_count; ++c) {
      const std::uint8_t* x = a.tile(t).memory.chunk_data(c);
      const std::uint8_t* y = b.tile(t).memory.chunk_data(c);
      if (std::memcmp(x, y, TileMemory::chunk) == 0) continue;
      std::size_t at = 0;
      while (x[at] == y[at]) ++at;
      return fmt::format("tile {} at 0x{:x}", t, TileMemory::start + c * TileMemory::chunk + at);
    }
  }
  return std::nullopt;
}

// On a package that samples every tile's cycle counter at every step: the samples come
// back with the result, so equal outputs mean equal cycle samples.
TEST(SimGemmRun, RunsAreIdenticalWhateverTheThreadsAndTheFollowerFastPath) {
  const PackagedGemm& gemm = packaged_gemm(small_dimension, ProfileGranularity::Step);
  const SimRun first = run_on_simulator(gemm);
  ASSERT_TRUE(first.output) << first.output.error().display();
  const auto profile = decode_profile(*gemm.profile, *first.output, 1'500'000'000);
  ASSERT_TRUE(profile) << profile.error().display();
  ASSERT_EQ(profile->tiles.size(), ryn_sim::q450_tiles);
  // The samples are the tiles' counters: the kernels' steps take cycles, and each tile
  // ends its last step at its counter's final value.
  std::uint64_t kernel_steps = 0;
  for (const ryn_package::TileProfile& tile : profile->tiles) {
    ASSERT_FALSE(tile.samples.empty());
    for (const ryn_package::CycleSample& sample : tile.samples) {
      ASSERT_LE(sample.start_cycle, sample.end_cycle);
      if (sample.step.kernel.starts_with("gemm_")) kernel_steps += sample.end_cycle > sample.start_cycle;
    }
    EXPECT_LE(tile.samples.back().end_cycle, first.sim->tile(tile.physical_tile).core.cycles);
  }
  EXPECT_GT(kernel_steps, 0u);
  const std::pair<const char*, ryn_sim::Options> variants[] = {
      {"again", {}},
      {"one thread", {.parallel = false}},
      {"every follower word stepped", {.follower_fast_path = false}},
  };
  for (const auto& [name, options] : variants) {
    SCOPED_TRACE(name);
    const SimRun again = run_on_simulator(gemm, options);
    ASSERT_TRUE(again.output) << again.output.error().display();
    EXPECT_EQ(*again.output, *first.output);
    ryn_sim::Statistics expected = first.sim->statistics();
    if (!options.follower_fast_path) expected.parked_iterations = 0;
    EXPECT_EQ(again.sim->statistics(), expected);
    // Cycle counters, registers and run states of every tile's supervisor.
    for (std::uint32_t t = 0; t < first.sim->tile_count(); ++t) {
      ASSERT_EQ(again.sim->tile(t).core, first.sim->tile(t).core) << "tile " << t;
      ASSERT_EQ(again.sim->tile(t).contexts, first.sim->tile(t).contexts) << "tile " << t;
    }
    EXPECT_EQ(memory_difference(*again.sim, *first.sim), std::nullopt);
    // Every event at the seam, in order: register reads and writes with their values,
    // requests and consumed marks.
    ASSERT_EQ(again.sim->trace().size(), first.sim->trace().size());
    EXPECT_TRUE(again.sim->trace() == first.sim->trace());
    EXPECT_EQ(again.sim->now(), first.sim->now());
  }
}

}  // namespace
}  // namespace ryn_runtime::testing_sim
