// Links the static runtime and the GEMM kernel once per tile of a Q450 card, each tile
// with its own executable regions, the way packaging's final links do.

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ryn_elf/link.hpp"
#include "ryn_elf/toolchain.hpp"

namespace {

using ryn_elf::LinkOptions;
using ryn_elf::Object;

constexpr std::size_t kTiles = 1472;

struct Inputs {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<Object> objects;
  std::vector<LinkOptions> options;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ryn_elf_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> build(const char* source, const char* name, std::vector<std::string> flags) {
  auto toolchain = ryn_elf::Toolchain::from_sdk(RYN_SDK_ROOT);
  auto artifact = toolchain.compile(source, RYN_BENCH_DIR "/out", name, flags);
  if (!artifact) fail(artifact.error().debug());
  std::ifstream in(artifact->object, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Executable regions cut from the ten 16 KiB elements of [0x58000, 0x80000): tile i
// gets the runs of the elements set in a mask of its own. Only 1,023 masks exist, so
// later tiles also retain the sampling routines, as profiled packaging does; every
// (regions, retained symbols) pair is distinct.
LinkOptions tile_options(std::size_t tile) {
  LinkOptions o;
  o.entry_symbol = "ryn_stack_static_start";
  o.retained_symbols = {"ryn_stack_copy_u64", "ryn_stack_gemm_f32_accumulate_large_rows",
                        "ryn_stack_gemm_f32_accumulate_small_rows", "ryn_stack_gemm_f32_init_large_rows",
                        "ryn_stack_gemm_f32_init_small_rows"};
  if (tile >= 1023) {
    o.retained_symbols.insert(o.retained_symbols.begin(), {"ryn_stack_static_sample_cycle",
                                                           "ryn_stack_static_sample_cycle_next"});
  }
  unsigned mask = static_cast<unsigned>(tile % 1023) + 1;
  for (unsigned e = 0; e < 10;) {
    if ((mask >> e & 1) == 0) {
      ++e;
      continue;
    }
    unsigned end = e;
    while (end < 10 && (mask >> end & 1) != 0) ++end;
    o.regions.emplace_back(0x58000 + e * 0x4000, 0x58000 + end * 0x4000);
    e = end;
  }
  o.image_base = o.regions.front().first;
  return o;
}

const Inputs& inputs() {
  static const Inputs in = [] {
    setenv("RYN_KERNEL_CACHE", RYN_BENCH_DIR "/kernel-cache", 1);
    Inputs in;
    in.bytes.push_back(build(RYN_STATIC_RUNTIME_SOURCE, "gemm-runtime", {}));
    in.bytes.push_back(build(RYN_GEMM_KERNEL_SOURCE, "gemm-f32-64",
                             {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=44", "-DGEMM_LARGE_ROWS=45"}));
    for (const auto& b : in.bytes) {
      auto parsed = Object::parse(b);
      if (!parsed) fail(parsed.error().debug());
      in.objects.push_back(std::move(*parsed));
    }
    for (std::size_t t = 0; t < kTiles; ++t) in.options.push_back(tile_options(t));
    return in;
  }();
  return in;
}

void BM_ParseBothObjects(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    for (const auto& b : in.bytes) benchmark::DoNotOptimize(Object::parse(b));
  }
}
BENCHMARK(BM_ParseBothObjects)->Unit(benchmark::kMicrosecond);

void BM_LinkOneTile(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(ryn_elf::link_parsed(in.objects, in.options[0]));
}
BENCHMARK(BM_LinkOneTile)->Unit(benchmark::kMicrosecond);

// All tiles' links one after another, as packaging's serial final-link loop would run
// them if every tile had a key of its own.
void BM_LinkAllTilesSerial(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    for (const auto& options : in.options) {
      auto image = ryn_elf::link_parsed(in.objects, options);
      if (!image) state.SkipWithError(image.error().display().c_str());
      benchmark::DoNotOptimize(image);
    }
  }
  state.counters["links"] = kTiles;
}
BENCHMARK(BM_LinkAllTilesSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same links spread over the default pool, results in tile order.
void BM_LinkAllTilesParallel(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    std::vector<std::expected<ryn_elf::LinkedImage, ryn_elf::ElfError>> images(kTiles);
    tbb::parallel_for(std::size_t{0}, kTiles,
                      [&](std::size_t t) { images[t] = ryn_elf::link_parsed(in.objects, in.options[t]); });
    for (const auto& image : images) {
      if (!image) state.SkipWithError(image.error().display().c_str());
    }
    benchmark::DoNotOptimize(images);
  }
  state.counters["links"] = kTiles;
}
BENCHMARK(BM_LinkAllTilesParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
