// The simulator is a check of the packages, not an echo of them: each small change to a
// correct package of a small GEMM (planned over all 1,472 tiles) makes the host run
// fail, with a wrong result caught by the bit-exact check or with a tile exception,
// never a pass. Every change goes where it matters: into a row that fills a kernel's
// operand, a block the output is made from, or code that the run executes.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ryn_exchange/instruction.hpp"
#include "ryn_runtime/blocked_data.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_support/bytes.hpp"
#include "sim_gemm.hpp"

namespace ryn_runtime::testing_sim {
namespace {

namespace fmt_ = ryn_exchange::format;
using ryn_package::Application;

constexpr std::uint16_t small_dimension = 128;

const PackagedGemm& small_gemm() { return packaged_gemm(small_dimension); }

// What packaging decided for the small GEMM, to find the targets in its package.
const PackagingState& small_state() {
  static const PackagingState state = [] {
    const auto& objects = testing_kernels::gemm_kernel_objects(small_gemm().plan);
    auto s = run_packaging_pipeline(small_gemm().graph, objects, {}, std::nullopt, {}, 1);
    if (!s) {
      fmt::print(stderr, "the small GEMM does not package: {}\n", s.error().display());
      std::abort();
    }
    return std::move(*s);
  }();
  return state;
}

std::uint32_t physical(std::uint16_t logical) { return *small_state().topology.physical(logical); }

ryn_package::TileImage& image_of(Application& app, std::uint32_t physical_tile) {
  for (auto& tile : app.tiles) {
    if (tile.physical_tile == physical_tile) return tile;
  }
  ADD_FAILURE() << "no image of tile " << physical_tile;
  return app.tiles.front();
}

// Replaces the word at `address` of a tile's image by change(word); the segment gets a
// blob of its own, since blobs are shared between tiles.
void change_word(Application& app, std::uint32_t physical_tile, std::uint32_t address,
                 const std::function<std::uint32_t(std::uint32_t)>& change) {
  for (auto& segment : image_of(app, physical_tile).segments) {
    if (address < segment.address || address + 4 > segment.address + segment.file_size) continue;
    const auto& blob = app.blobs[segment.blob].bytes;
    const auto first = blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
    std::vector<std::uint8_t> bytes(first, first + segment.file_size);
    std::uint8_t* word = &bytes[address - segment.address];
    const std::uint32_t before = ryn_support::load_le32(word);
    const std::uint32_t after = change(before);
    ASSERT_NE(after, before);
    ryn_support::store_le32(word, after);
    segment.blob = app.add_blob(std::move(bytes));
    segment.blob_offset = 0;
    return;
  }
  ADD_FAILURE() << "tile " << physical_tile << " loads nothing at 0x" << std::hex << address;
}

// A place in a tile's stored exchange rows.
struct RowWord {
  std::uint16_t logical = 0;
  std::uint32_t address = 0;
  bool found = false;
};

// The selection (delay.xpic) of a real sender whose window fills an operand of the
// tile's next GEMM kernel: a plain delay before it, the destination (delay.pic) after.
RowWord operand_window() {
  const PackagingState& state = small_state();
  for (std::uint16_t t = 0; t < state.programs.size(); ++t) {
    const TileExchangePlans& plans = state.tile_exchange_plans[t];
    std::optional<std::uint32_t> row_address;
    std::size_t exchange = 0;
    for (const auto& step : state.programs[t].steps) {
      if (step.as_exchange()) row_address = plans.addresses[exchange++];
      const auto* compute = step.as_compute();
      if (!compute || !row_address || !compute->command.specialization.operation.starts_with("gemm_")) continue;
      const auto& inputs = compute->command.input_addresses;
      for (const StoredPlanRow& row : plans.rows) {
        if (row.address != *row_address) continue;
        for (std::size_t i = 1; i + 1 < row.words.size(); ++i) {
          const std::uint32_t before = row.words[i - 1], select = row.words[i], name = row.words[i + 1];
          if (!fmt_::Delay.matches(before) || !fmt_::DelayXpic.matches(select) || !fmt_::DelayPic.matches(name)) continue;
          if (fmt_::DelayXpic_operand.get(select) >= ryn_exchange::Topology::q450().tile_count()) continue;
          const std::uint32_t destination = 0x50000 + 4 * (fmt_::DelayPic_operand.get(name) & 0x1FFF);
          if (std::find(inputs.begin(), inputs.end(), destination) == inputs.end()) continue;
          return RowWord{t, row.address + 4 * static_cast<std::uint32_t>(i), true};
        }
      }
    }
  }
  return {};
}

// The send word that sends the first left block from its home.
RowWord left_block_send() {
  const PackagingState& state = small_state();
  const auto& block = small_gemm().plan.left.front();
  for (const StoredPlanRow& row : state.tile_exchange_plans[block.tile].rows) {
    for (std::size_t i = 0; i < row.words.size(); ++i) {
      const std::uint32_t w = row.words[i];
      if (fmt_::Send.matches(w) && 4 * fmt_::Send_base_word.get(w) == block.address) {
        return RowWord{block.tile, row.address + 4 * static_cast<std::uint32_t>(i), true};
      }
    }
  }
  return {};
}

// Where the linker applied a relocation in `routine` of the static runtime on a tile, and
// the word the object holds there before relocation: the first one on a setzi.
struct Relocated {
  std::uint32_t address = 0;
  std::uint32_t unrelocated = 0;
  bool found = false;
};

Relocated relocated_setzi(std::uint16_t logical, std::string_view routine) {
  const PackagingState& state = small_state();
  const ryn_elf::Object& runtime = state.objects.front();
  for (const ryn_elf::Symbol& symbol : runtime.symbols()) {
    if (symbol.name != routine || !symbol.section) continue;
    const ryn_elf::Section* section = *runtime.section(*symbol.section);
    const std::uint32_t linked = state.image(logical).symbols.at(std::string(routine));
    for (const ryn_elf::Relocation& r : runtime.relocations(*symbol.section)) {
      const std::uint32_t word = ryn_support::load_le32(section->contents.data() + r.offset);
      if (!fmt_::SetziM.matches(word)) continue;
      return Relocated{linked + static_cast<std::uint32_t>(r.offset - symbol.value), word, true};
    }
  }
  return {};
}

// The input with the first right block laid out as its transpose: the element the
// kernel reads at (row, column) is B[column][row].
void transpose_first_right_block(std::vector<std::uint8_t>& input) {
  using namespace blocked_data;
  const auto& block = small_gemm().plan.right.front();
  const auto order = block_order(BlockLayout::AmpB8x16, block.rows, block.columns);
  ASSERT_TRUE(order);
  ASSERT_EQ(block.rows, block.columns);
  std::uint8_t* out = input.data() + 4 * std::size_t{small_dimension} * small_dimension;  // after the left operand
  for (const ElementPosition p : order->positions) {
    const float v = ryn_gemm_e2e::right_value(static_cast<std::uint16_t>(block.row_start + p.column),
                                              static_cast<std::uint16_t>(block.column_start + p.row));
    ryn_support::store_le32(out, std::bit_cast<std::uint32_t>(v));
    out += 4;
  }
}

// How a run ends: the check finds a wrong element; a tile stops with an exception; or
// the host run fails otherwise (a handshake the tiles never answer, for instance).
enum class Outcome : std::uint8_t { Passes, WrongResult, TileException, HostRunError };

std::string_view name_of(Outcome o) {
  switch (o) {
    case Outcome::Passes: return "passes";
    case Outcome::WrongResult: return "wrong result";
    case Outcome::TileException: return "tile exception";
    case Outcome::HostRunError: return "host run error";
  }
  return "?";
}

struct Mutation {
  const char* name;
  Outcome expected;
  std::function<void(Application&, std::vector<std::uint8_t>& input)> apply;
};

TEST(SimGemmMutation, EveryChangedPackageFails) {
  const PackagedGemm& gemm = small_gemm();
  // The targets below come from the pipeline's own decisions about this very package.
  ASSERT_TRUE(*assemble_package(small_state()) == gemm.app);

  const Mutation mutations[] = {
      {"unchanged", Outcome::Passes, [](Application&, std::vector<std::uint8_t>&) {}},
      {"a delay before an operand's window one cycle longer", Outcome::WrongResult,
       [](Application& app, std::vector<std::uint8_t>&) {
         const RowWord w = operand_window();
         ASSERT_TRUE(w.found);
         change_word(app, physical(w.logical), w.address - 4, [](std::uint32_t d) {
           return fmt_::Delay.match | fmt_::Delay_cycles.put(fmt_::Delay_cycles.get(d) + 1);
         });
       }},
      {"an operand's receive destination one word further", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const RowWord w = operand_window();
         ASSERT_TRUE(w.found);
         change_word(app, physical(w.logical), w.address + 4, [](std::uint32_t pic) { return pic + 1; });
       }},
      {"the first left block sent from one word further", Outcome::WrongResult,
       [](Application& app, std::vector<std::uint8_t>&) {
         const RowWord w = left_block_send();
         ASSERT_TRUE(w.found);
         change_word(app, physical(w.logical), w.address,
                     [](std::uint32_t send) { return send + fmt_::Send_base_word.put(1); });
       }},
      {"the images of the first two output blocks' tiles swapped", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const auto& output = small_gemm().plan.output;
         ryn_package::TileImage& a = image_of(app, physical(output[0].tile));
         ryn_package::TileImage& b = image_of(app, physical(output[1].tile));
         std::swap(a, b);
         std::swap(a.physical_tile, b.physical_tile);
       }},
      {"a relocation of the host run routine left unapplied", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         // The first left block's home runs the routine in the first host phase.
         const std::uint16_t tile = small_gemm().plan.left.front().tile;
         const Relocated r = relocated_setzi(tile, static_codegen::kHostRun);
         ASSERT_TRUE(r.found);
         change_word(app, physical(tile), r.address, [&](std::uint32_t) { return r.unrelocated; });
       }},
      {"the first right block laid out transposed", Outcome::WrongResult,
       [](Application&, std::vector<std::uint8_t>& input) { transpose_first_right_block(input); }},
  };

  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    Application app = gemm.app;
    std::vector<std::uint8_t> input = gemm.input;
    m.apply(app, input);
    ASSERT_FALSE(HasFatalFailure());
    const SimRun run = run_on_simulator(app, input, gemm.dimension, gemm.plan.output);
    bool exception = false;
    for (std::uint32_t t = 0; t < run.sim->tile_count(); ++t) {
      exception = exception || run.sim->tile(t).contexts[0].status != 0;
    }
    const std::string error = run.output ? "" : run.output.error().display();
    const Outcome outcome = run.output                             ? Outcome::Passes
                            : error.starts_with("GEMM mismatch at") ? Outcome::WrongResult
                            : exception                             ? Outcome::TileException
                                                                    : Outcome::HostRunError;
    // The error names every tile's state: its head says what went wrong.
    EXPECT_EQ(name_of(outcome), name_of(m.expected)) << error.substr(0, 300);
  }
}

}  // namespace
}  // namespace ryn_runtime::testing_sim
