// The code generation passes, preliminary and retained symbols, and support image
// patches.

#include "ryn_runtime/codegen_passes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_runtime/static_codegen/emitter.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_runtime {
namespace {

namespace programs = static_codegen::testing_programs;

// Checks the code generation passes on small fixed programs. Preliminary symbol tables must place
// every routine and each distinct kernel at one shared address. Retained symbol lists must come
// out sorted, with no duplicates. emit_program for tile 1 must give the same bytes as a direct
// static_codegen::emit with that tile's profile entry. patch_support_image must rewrite only the
// immediates of named patch points in a synthetic two-segment image, and failure cases compare the
// exact error text.
std::vector<std::string> names(const static_codegen::SymbolTable& symbols) {
  std::vector<std::string> out;
  for (const auto& [name, address] : symbols) {
    // Every preliminary symbol sits at 0x4C010, so after this check only the names and their order
    // remain to compare. The expected lists are in ascending name order.
    EXPECT_EQ(address, 0x4C010u) << name;
    out.push_back(name);
  }
  return out;
}

TEST(PreliminarySymbols, EveryRoutineAndEachKernelOnceAtTheEntryStub) {
  const std::vector<std::string> routines{"ryn_stack_static_complete",       "ryn_stack_static_exchange_compute_run",
                                          "ryn_stack_static_host_run",       "ryn_stack_static_repeat_call",
                                          "ryn_stack_static_sample_cycle",   "ryn_stack_static_sample_cycle_next",
                                          "ryn_stack_static_template_patch", "ryn_stack_static_worker_barrier"};
  // Idle exchange and compute steps call no kernel, so only the eight routines appear.
  EXPECT_EQ(names(preliminary_symbols(programs::program({programs::idle_exchange(0), programs::idle_compute(1)}))),
            routines);

  auto with_kernels = routines;
  // A kernel symbol is ryn_stack_ followed by the kernel name, and these sort ahead of the static
  // routines. gemm_f32_init_large_rows runs on two tiles but is listed once.
  with_kernels.insert(with_kernels.begin(), {"ryn_stack_copy_u64", "ryn_stack_gemm_f32_init_large_rows"});
  EXPECT_EQ(names(preliminary_symbols(
                programs::program({programs::compute(0, "gemm_f32_init_large_rows", 0xA0000, {0xA1000}),
                                   programs::compute(1, "copy_u64", 0xA0000, {0xA1000}),
                                   programs::compute(2, "gemm_f32_init_large_rows", 0xA0000, {0xA2000})}))),
            with_kernels);
}

TEST(RetainedSymbols, RoutinesKernelsAndCompactRunsSortedOnce) {
  const auto program = programs::program(
      {programs::compute(0, "copy_u64", 0xA0000, {0xA1000}), programs::compute(1, "copy_u64", 0xA0000, {0xA1000})});
  TileExchangePlans plans;
  // Two tiles running copy_u64 retain its symbol once, plus four routines. With both
  // runtime_symbols flags false, the exchange-compute run, sampling and template patch routines
  // are absent.
  EXPECT_EQ(tile_retained_symbols(program, plans, runtime_symbols(false, false)),
            (std::vector<std::string>{"ryn_stack_copy_u64", "ryn_stack_static_complete", "ryn_stack_static_host_run",
                                      "ryn_stack_static_repeat_call", "ryn_stack_static_worker_barrier"}));
  plans.compute_runs.push_back({});
  // An empty program with one planned compute run and both flags set retains all eight routines
  // and no kernel symbol.
  EXPECT_EQ(tile_retained_symbols(programs::program({}), plans, runtime_symbols(true, true)),
            (std::vector<std::string>{"ryn_stack_static_complete", "ryn_stack_static_exchange_compute_run",
                                      "ryn_stack_static_host_run", "ryn_stack_static_repeat_call",
                                      "ryn_stack_static_sample_cycle", "ryn_stack_static_sample_cycle_next",
                                      "ryn_stack_static_template_patch", "ryn_stack_static_worker_barrier"}));
}

TEST(CodegenPasses, TileIGetsProfileEntryI) {
  const std::vector<ryn_compiler::LoweredTileProgram> all{
      programs::program({programs::compute(0, "copy_u64", 0xA0000, {0xA1000})}, 0),
      programs::program({programs::compute(0, "copy_u64", 0xA0000, {0xA1000})}, 1)};
  const std::vector<TileHostPlans> host_plans(2);
  const std::vector<TileExchangePlans> exchange_plans(2);
  std::vector<static_codegen::ProfileCode> profile(2);
  // The two entries differ only in initial, so the equality with the direct emit ties tile 1 to
  // entry 1.
  profile[0] = {.initial = 0xE7000, .after_sync = {false}, .after_step = {true}, .aggregate_end = std::nullopt};
  profile[1] = {.initial = 0xE6000, .after_sync = {false}, .after_step = {true}, .aggregate_end = std::nullopt};
  ryn_exchange::Topology topology{{0, 1}};
  const HostPhaseCode host = *build_host_phase_code({});
  TileCodegenInputs inputs{all, host_plans, exchange_plans, profile, &topology, &host, 1};

  static_codegen::SymbolTable symbols = preliminary_symbols(all[1]);
  auto emitted = emit_program(inputs, 1, symbols, 0x60000);
  ASSERT_TRUE(emitted) << emitted.error().display();
  // The direct emit is given profile[1] explicitly, with the same symbols and base 0x60000.
  auto direct = static_codegen::emit(all[1], symbols, {}, {}, {}, {}, &profile[1], 0x60000, 1);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*emitted, *direct);

  // Without profile code the program takes no samples: it is shorter.
  inputs.profile_code = {};
  auto unprofiled = preliminary_program_size(inputs, 1);
  ASSERT_TRUE(unprofiled);
  EXPECT_LT(*unprofiled, emitted->size());
}

// ---- Support image patches ------------------------------------------------------------

// Two segments: [0x4C100, 0x4C140) at offset 0 and [0x60000, 0x60020) at offset 0x40;
// every word starts as a setzi whose immediate is all ones.
ryn_elf::LinkedImage support_image() {
  ryn_elf::LinkedImage image;
  image.base = 0x4C100;
  image.bytes.resize(0x60);
  for (std::size_t k = 0; k < image.bytes.size(); k += 4) ryn_support::store_le32(image.bytes.data() + k, 0xABCFFFFF);
  image.segments = {{0x4C100, 0, 0x40}, {0x60000, 0x40, 0x20}};
  // Each patch point maps to a file offset through its segment. 0x4C100 to 0x4C10C give offsets 0
  // to 0xC, 0x60000 gives 0x40, and 0x6001C gives 0x1C + 0x40 = 0x5C.
  image.symbols = {
      {"ryn_stack_static_program_address", 0x4C100},      {"ryn_stack_static_worker_sync_context_base", 0x4C104},
      {"ryn_stack_static_worker_base", 0x4C108},          {"ryn_stack_static_prng_seed_base", 0x4C10C},
      {"ryn_stack_static_host_staging_address", 0x60000}, {"ryn_stack_static_completion_address", 0x6001C}};
  return image;
}

constexpr SupportPatchValues kValues{.program_address = 0x5C000,
                                     .worker_sync_context_base = 24,
                                     .worker_base = 0x4C6F8,
                                     .prng_seed_base = 0x1B0,
                                     .host_staging_address = 0x50180,
                                     .completion_address = 0x4C618};

TEST(SupportImagePatches, ReplaceTheImmediatesOfEveryPatchPoint) {
  auto patched = patch_support_image(support_image(), kValues, false);
  ASSERT_TRUE(patched) << patched.error().display();
  auto word = [&](std::size_t offset) { return ryn_support::load_le32(patched->data() + offset); };
  // Only the low 20 bits change and the top twelve, 0xABC, stay. So program_address 0x5C000 gives
  // 0xABC5C000, and a worker_sync_context_base of 24 gives 0xABC00018.
  EXPECT_EQ(word(0x00), 0xABC5C000u);
  EXPECT_EQ(word(0x04), 0xABC00018u);
  EXPECT_EQ(word(0x08), 0xABC4C6F8u);
  EXPECT_EQ(word(0x0C), 0xABC001B0u);
  EXPECT_EQ(word(0x40), 0xABC50180u);
  EXPECT_EQ(word(0x5C), 0xABC4C618u);
  // Offset 0x10 is not a patch point, so it keeps its all-ones immediate.
  EXPECT_EQ(word(0x10), 0xABCFFFFFu);
}

TEST(SupportImagePatches, RefuseMissingAndMisplacedPatchPoints) {
  struct Case {
    const char* name;
    void (*change)(ryn_elf::LinkedImage&);
    bool profiled;
    SupportPatchValues values;
    std::string error;  // empty: accepted
  };
  auto add_samples = [](ryn_elf::LinkedImage& image) {
    // Both sampling points land in the second segment, at file offsets 0x44 and 0x48.
    image.symbols["ryn_stack_static_sample_worker_base"] = 0x60004;
    image.symbols["ryn_stack_static_sample_next_worker_base"] = 0x60008;
  };
  // 0x4C140 is the exclusive end of the first segment, so it falls between the segments. 0x100000
  // is 2^20, one past the widest 20-bit immediate. The unnamed fields of that case keep their
  // defaults.
  const Case cases[] = {
      {"no sampling points without profiling", [](ryn_elf::LinkedImage&) {}, false, kValues, ""},
      {"profiling needs the sampling points", [](ryn_elf::LinkedImage&) {}, true, kValues,
       "static runtime has no ryn_stack_static_sample_worker_base symbol"},
      {"profiling with the sampling points", add_samples, true, kValues, ""},
      {"no completion point",
       [](ryn_elf::LinkedImage& image) { image.symbols.erase("ryn_stack_static_completion_address"); }, false, kValues,
       "static runtime has no ryn_stack_static_completion_address symbol"},
      {"point between the segments",
       [](ryn_elf::LinkedImage& image) { image.symbols["ryn_stack_static_worker_base"] = 0x4C140; }, false, kValues,
       "ryn_stack_static_worker_base is outside linked image segments"},
      {"value wider than the immediate", [](ryn_elf::LinkedImage&) {}, false,
       SupportPatchValues{.program_address = 0x100000}, "setzi patch is outside its encoding range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh image, so one case's change cannot reach the next.
    ryn_elf::LinkedImage image = support_image();
    c.change(image);
    auto patched = patch_support_image(image, c.values, c.profiled);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only when patched actually holds an error.
      EXPECT_TRUE(patched) << patched.error().display();
    } else {
      ASSERT_FALSE(patched);
      EXPECT_EQ(patched.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace ryn_runtime
