// Whole runs: a GEMM package built from the compiler's plan and the tile-side sources,
// loaded and streamed through the driver, computes the reference result; two runs are
// identical, whatever the threads and the follower fast path.

#include <functional>

#include <gtest/gtest.h>

#include "gemm_package.hpp"
#include "ryn_support/bytes.hpp"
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

namespace ryn_sim {
namespace {

using namespace testing;

// Everything a run leaves behind that must not depend on threads or the fast path.
struct RunRecord {
  std::vector<std::uint8_t> output;
  Statistics statistics;
  std::vector<std::vector<std::uint8_t>> memory;
  std::vector<Core> cores;
  std::vector<std::string> trace;

  static RunRecord of(const Options& options) {
    const GemmPackage& package = small_gemm();
    auto sim = executing(64, options);
    RunRecord r;
    auto output = run_package(sim, package.app, package.input);
    EXPECT_TRUE(output) << output.error();
    r.output = output.value_or(std::vector<std::uint8_t>{});
    r.statistics = sim->statistics();
    for (std::uint32_t t = 0; t < sim->tile_count(); ++t) {
      r.memory.push_back(sim->tile(t).memory.bytes(TileMemory::start, TileMemory::end - TileMemory::start));
      r.cores.push_back(sim->tile(t).core);
    }
    for (const auto& e : sim->trace()) r.trace.push_back(describe(e));
    return r;
  }
};

bool same_core(const Core& a, const Core& b) {
  return a.registers == b.registers && a.pc == b.pc && a.cycles == b.cycles && a.words == b.words &&
         a.state == b.state && a.next_generation == b.next_generation && a.host_mux == b.host_mux;
}

TEST(GemmRun, RunsAreIdenticalWhateverTheThreadsAndTheFollowerFastPath) {
  const RunRecord first = RunRecord::of(Options{});
  ASSERT_EQ(first.output, reference_output(small_gemm()));
  EXPECT_GT(first.statistics.parked_iterations, 0u);
  const std::pair<const char*, Options> variants[] = {
      {"again", Options{}},
      {"one thread", Options{.parallel = false}},
      {"every follower word stepped", Options{.follower_fast_path = false}},
  };
  for (const auto& [name, options] : variants) {
    SCOPED_TRACE(name);
    RunRecord again = RunRecord::of(options);
    EXPECT_EQ(again.output, first.output);
    Statistics expected = first.statistics;
    if (!options.follower_fast_path) expected.parked_iterations = 0;
    EXPECT_EQ(again.statistics, expected);
    EXPECT_TRUE(again.memory == first.memory);
    for (std::size_t t = 0; t < first.cores.size(); ++t) EXPECT_TRUE(same_core(again.cores[t], first.cores[t])) << t;
    EXPECT_EQ(again.trace, first.trace);
  }
}

}  // namespace
}  // namespace ryn_sim

namespace ryn_sim {
namespace {

using namespace testing;
namespace fmt_ = ryn_exchange::format;

// Replaces the bytes of the segment of tile `physical` that holds `address` by a
// changed copy (blobs are shared between tiles, so the copy gets a blob of its own).
void change_segment(ryn_package::Application& app, std::uint32_t physical, std::uint32_t address,
                    const std::function<void(std::vector<std::uint8_t>&, std::size_t at)>& change) {
  for (auto& tile : app.tiles) {
    if (tile.physical_tile != physical) continue;
    for (auto& segment : tile.segments) {
      if (address < segment.address || address >= segment.address + segment.memory_size) continue;
      const auto& blob = app.blobs[segment.blob].bytes;
      std::vector<std::uint8_t> bytes(blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset),
                                      blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset + segment.file_size));
      change(bytes, address - segment.address);
      segment.blob = app.add_blob(std::move(bytes));
      segment.blob_offset = 0;
      return;
    }
  }
  ADD_FAILURE() << "no segment at 0x" << std::hex << address;
}

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) { return ryn_support::load_le32(&bytes[at]); }
void set_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t w) { ryn_support::store_le32(&bytes[at], w); }

// The first stored exchange-plan word of any tile that `pick` accepts (given the word
// before it): the tile and the word's address.
std::pair<std::uint32_t, std::uint32_t> find_plan_word(const GemmPackage& package,
                                                       const std::function<bool(std::uint32_t, std::uint32_t)>& pick) {
  for (const TileParts& parts : package.tiles) {
    for (const auto& tile : package.app.tiles) {
      if (tile.physical_tile != parts.physical) continue;
      for (const auto& segment : tile.segments) {
        if (segment.address != kPlanBase) continue;
        const auto& blob = package.app.blobs[segment.blob].bytes;
        for (std::uint32_t a = kPlanBase + 4; a < parts.plan_end; a += 4) {
          const std::size_t at = segment.blob_offset + (a - kPlanBase);
          if (pick(word_at(blob, at - 4), word_at(blob, at))) return {parts.physical, a};
        }
      }
    }
  }
  ADD_FAILURE() << "no such plan word";
  return {0, 0};
}

// Changes the plan word `offset` words after the first one `pick` accepts.
void change_plan_word(GemmPackage& p, const std::function<bool(std::uint32_t, std::uint32_t)>& pick, int offset,
                      const std::function<std::uint32_t(std::uint32_t)>& change) {
  const auto [tile, found] = find_plan_word(p, pick);
  change_segment(p.app, tile, found + 4 * offset,
                 [&](auto& bytes, std::size_t at) { set_word(bytes, at, change(word_at(bytes, at))); });
}

bool is_send(std::uint32_t, std::uint32_t w) { return fmt_::Send.matches(w); }

struct Mutation {
  const char* name;
  std::function<void(GemmPackage&)> apply;
};

// Each change to a correct package must fail the run or change its result: the
// simulator is a check of the packages, not an echo of them.
TEST(GemmRun, EveryMutatedPackageFails) {
  const Mutation mutations[] = {
      {"a sender's delay one cycle longer",
       [](GemmPackage& p) {
         change_plan_word(p, [](std::uint32_t before, std::uint32_t w) { return fmt_::Delay.matches(before) && is_send(0, w); },
                          -1, [](std::uint32_t w) { return w + 1; });
       }},
      {"a receive destination one word further",
       [](GemmPackage& p) {
         change_plan_word(p, [](std::uint32_t, std::uint32_t w) { return fmt_::DelayPic.matches(w); }, 0,
                          [](std::uint32_t w) { return w + 1; });
       }},
      {"a send base one word further",
       [](GemmPackage& p) { change_plan_word(p, is_send, 0, [](std::uint32_t w) { return w + (1u << 3); }); }},
      {"two tiles' images swapped",
       [](GemmPackage& p) { std::swap(p.app.tiles[2].segments, p.app.tiles[5].segments); }},
      {"a relocation left unapplied in a tile's program",
       [](GemmPackage& p) {
         const TileParts& parts = p.tiles[7];
         std::size_t at = 0;
         while (!fmt_::CallM.matches(word_at(parts.program, at))) at += 4;
         change_segment(p.app, parts.physical, kProgramBase + static_cast<std::uint32_t>(at),
                        [](auto& bytes, std::size_t a) { set_word(bytes, a, word_at(bytes, a) & ~0xFFFFFu); });
       }},
      {"a right block laid out transposed",
       [](GemmPackage& p) {
         // The first right block: 64 x 64 elements after the left blocks.
         const std::size_t base = p.input.size() - 4 * std::size_t{p.shape.inner} * p.shape.columns;
         std::vector<std::uint8_t> block(p.input.begin() + static_cast<std::ptrdiff_t>(base),
                                         p.input.begin() + static_cast<std::ptrdiff_t>(base + 4 * 64 * 64));
         for (std::size_t r = 0; r < 64; ++r) {
           for (std::size_t c = 0; c < 64; ++c) {
             std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(4 * (c * 64 + r)), 4,
                         p.input.begin() + static_cast<std::ptrdiff_t>(base + 4 * (r * 64 + c)));
           }
         }
       }},
  };
  const std::vector<std::uint8_t> expected = reference_output(small_gemm());
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    GemmPackage package = small_gemm();
    m.apply(package);
    auto sim = executing(64);
    auto output = run_package(sim, package.app, package.input);
    if (output) {
      EXPECT_NE(*output, expected);
      continue;
    }
    // A run that fails shows why: a tile exception or a recorded fault of the program.
    bool exception = false;
    for (std::uint32_t t = 0; t < sim->tile_count(); ++t) exception = exception || sim->tile(t).contexts[0].status != 0;
    EXPECT_TRUE(exception || !sim->violations().empty()) << output.error();
  }
}

}  // namespace
}  // namespace ryn_sim
