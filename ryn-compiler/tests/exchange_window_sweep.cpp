// Sweeps square FP32 GEMM shapes the way a user tuning the planner would, lowers the
// exchange phases of every shape the planner accepts and reads every receive window back.
// One line per shape:
//   {dimension} {inner block} {row block} ok {windows} {words} {faults} {digest}
//   {dimension} {inner block} {row block} refused {message}
// where the digest covers every phase's groups and tile programs, so that two builds can
// be compared shape by shape. Not run by the tests: a full sweep takes minutes.
//
//   ryn_compiler_window_sweep DIMENSIONS INNER_BLOCKS FIRST_ROW_BLOCK LAST_ROW_BLOCK
//   e.g. ryn_compiler_window_sweep 1024,2048 8,16,32,64 1 128

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "exchange_windows.hpp"
#include "ryn_compiler/gemm.hpp"
#include "ryn_compiler/lowering.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_support/sha256.hpp"

namespace {

using namespace ryn_compiler;

std::vector<std::uint16_t> numbers(std::string_view text) {
  std::vector<std::uint16_t> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    std::uint16_t value = 0;
    std::from_chars(item.data(), item.data() + item.size(), value);
    out.push_back(value);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return out;
}

void feed(ryn_support::Sha256& hash, std::span<const std::uint32_t> words) {
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()));
}

std::string sweep_one(const ryn_exchange::Topology& topology, std::uint16_t dimension, std::uint16_t inner,
                      std::uint16_t rows) {
  const std::string shape = fmt::format("{} {} {}", dimension, inner, rows);
  const BlockedGemmConfig config{dimension, dimension, dimension,           64,  inner, rows, 1472,
                                 0xA0000,   0xE8000,   GemmDataType::F32{}, true};
  auto plan = plan_blocked_gemm(config);
  if (!plan) return fmt::format("{} refused {}", shape, plan.error().display());
  const AllocationIndex index(plan->schedule.allocations);
  auto lowered = plan->schedule.lower_exchanges_with_index(topology, index);
  if (!lowered) return fmt::format("{} refused {}", shape, lowered.error().display());

  testing_support::WindowReport total;
  ryn_support::Sha256 hash;
  for (const LoweredExchangePhase& phase : *lowered) {
    testing_support::WindowReport report = testing_support::check_exchange_windows(phase, topology, index);
    total.windows += report.windows;
    total.words += report.words;
    total.faults.insert(total.faults.end(), report.faults.begin(), report.faults.end());
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      for (const LoweredExchangeGroup& group : epoch.groups) {
        feed(hash, group.sender);
        for (const auto& receiver : group.receivers) feed(hash, receiver);
      }
      for (const auto& [tile, words] : epoch.tile_rows) {
        const std::uint32_t t = tile;
        feed(hash, std::span(&t, 1));
        feed(hash, *words);
      }
    }
  }
  std::string line = fmt::format("{} ok {} {} {} {}", shape, total.windows, total.words, total.faults.size(),
                                 ryn_support::hex_string(hash.finish()));
  if (!total.faults.empty()) line += fmt::format(" first: {}", total.faults.front());
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DIMENSIONS INNER_BLOCKS FIRST_ROW_BLOCK LAST_ROW_BLOCK\n", argv[0]);
    return 2;
  }
  struct Shape {
    std::uint16_t dimension, inner, rows;
  };
  std::vector<Shape> shapes;
  const std::uint16_t first = numbers(argv[3]).front();
  const std::uint16_t last = numbers(argv[4]).front();
  for (std::uint16_t dimension : numbers(argv[1])) {
    for (std::uint16_t inner : numbers(argv[2])) {
      for (std::uint32_t rows = first; rows <= last; ++rows) {
        shapes.push_back({dimension, inner, static_cast<std::uint16_t>(rows)});
      }
    }
  }
  const ryn_exchange::Topology topology = ryn_exchange::Topology::q450();
  std::vector<std::string> lines(shapes.size());
  tbb::parallel_for(std::size_t{0}, shapes.size(), [&](std::size_t i) {
    lines[i] = sweep_one(topology, shapes[i].dimension, shapes[i].inner, shapes[i].rows);
  });
  for (const std::string& line : lines) std::puts(line.c_str());
  return 0;
}
