// The simulator is a check of the packages, not an echo of them: each small change to a
// correct package of a small GEMM (planned over all 1,472 tiles) makes the host run
// fail, with a wrong result caught by the bit-exact check or with a tile exception,
// never a pass. Every change goes where it matters: into a row that fills a kernel's
// operand, a block the output is made from, or code that the run executes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "ryn_driver/tile_exception.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/plan.hpp"
#include "ryn_sdk/native_traps.hpp"
#include "ryn_runtime/blocked_data.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_runtime/packaging_pipeline.hpp"
#include "ryn_runtime/tile_memory.hpp"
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

// The word at `address` of a tile's image, or nothing where it loads none.
std::optional<std::uint32_t> word_at(const Application& app, std::uint32_t physical_tile, std::uint32_t address) {
  for (const auto& tile : app.tiles) {
    if (tile.physical_tile != physical_tile) continue;
    for (const auto& segment : tile.segments) {
      if (address < segment.address || address + 4 > segment.address + segment.file_size) continue;
      return ryn_support::load_le32(app.blobs[segment.blob].bytes.data() + segment.blob_offset +
                                    (address - segment.address));
    }
  }
  return std::nullopt;
}

// The first word at or after `from` (and before `from` + 4·`limit`) of a tile's image
// that `match` accepts.
std::optional<std::uint32_t> find_word(const Application& app, std::uint32_t physical_tile, std::uint32_t from,
                                       std::uint32_t limit, const std::function<bool(std::uint32_t)>& match) {
  for (std::uint32_t k = 0; k < limit; ++k) {
    const auto word = word_at(app, physical_tile, from + 4 * k);
    if (word && match(*word)) return from + 4 * k;
  }
  return std::nullopt;
}

std::uint32_t symbol_of(std::uint16_t logical, const std::string& name) {
  return small_state().image(logical).symbols.at(name);
}

// A logical tile that computes GEMM blocks: at least two kernel calls.
std::uint16_t computing_tile() {
  const PackagingState& state = small_state();
  for (std::uint16_t t = 0; t < state.programs.size(); ++t) {
    std::size_t kernels = 0;
    for (const auto& step : state.programs[t].steps) {
      const auto* compute = step.as_compute();
      kernels += compute && compute->command.specialization.operation.starts_with("gemm_");
    }
    if (kernels >= 2) return t;
  }
  ADD_FAILURE() << "no computing tile";
  return 0;
}

// Logical tiles that compute nothing, exchange nothing and take part in no host phase,
// other than the completion tile, in logical order.
std::vector<std::uint16_t> idle_tiles() {
  const PackagingState& state = small_state();
  const std::uint32_t completion = small_gemm().app.outputs.back().slices.front().tile;
  std::vector<std::uint16_t> idle;
  for (std::uint16_t t = 0; t < state.programs.size(); ++t) {
    bool busy = !state.tile_host_plans[t].active.empty() || physical(t) == completion;
    for (const auto& step : state.programs[t].steps) {
      const auto* exchange = step.as_exchange();
      busy = busy || step.as_compute() ||
             (exchange && (exchange->row->size() < 3 || !std::equal(exchange->row->begin(), exchange->row->begin() + 3,
                                                                    ryn_exchange::kIdleRow.begin())));
    }
    if (!busy) idle.push_back(t);
  }
  return idle;
}

// A host phase of the small GEMM: the tile that runs it and its entry.
struct HostPhaseOf {
  std::uint16_t logical = 0;
  ActiveHostPhase phase;
  bool found = false;
};

// The first phase whose packet words satisfy `match`.
HostPhaseOf host_phase(const std::function<bool(const Application&, std::uint32_t, const ActiveHostPhase&)>& match) {
  const PackagingState& state = small_state();
  for (std::uint16_t t = 0; t < state.programs.size(); ++t) {
    for (const ActiveHostPhase& phase : state.tile_host_plans[t].active) {
      if (match(small_gemm().app, physical(t), phase)) return HostPhaseOf{t, phase, true};
    }
  }
  return {};
}

// A phase that moves host words into its target's memory: its packet words hold a
// host-to-tile header.
HostPhaseOf input_target_phase() {
  return host_phase([](const Application& app, std::uint32_t tile, const ActiveHostPhase& phase) {
    const auto word0 = word_at(app, tile, phase.packet_copy.source);
    return phase.packet_copy.destination == 0x50008 && word0 && (*word0 >> 30) == 3;
  });
}

// A phase in which the tile is the xreq tile: it sends only the two mask words.
HostPhaseOf xreq_phase() {
  return host_phase([](const Application&, std::uint32_t, const ActiveHostPhase& phase) {
    return phase.packet_copy.destination == 0x50000 && phase.packet_copy.words == 2;
  });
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

// The row a tile runs in exchange step `step` (counted over its exchange steps).
const std::vector<std::uint32_t>& row_of(std::uint16_t logical, std::size_t step) {
  const TileExchangePlans& plans = small_state().tile_exchange_plans[logical];
  for (const StoredPlanRow& row : plans.rows) {
    if (row.address == plans.addresses.at(step)) return row.words;
  }
  ADD_FAILURE() << "tile " << logical << " has no row for exchange step " << step;
  return plans.rows.front().words;
}

// The exchange cycle at which each word of a row begins.
std::vector<std::int64_t> word_cycles(std::span<const std::uint32_t> row) {
  std::vector<std::int64_t> cycles;
  std::int64_t cycle = 0;
  for (std::uint32_t w : row) {
    cycles.push_back(cycle);
    cycle += ryn_exchange::instruction_advance(w);
  }
  return cycles;
}

// Whether every window that receives the words of send word `i` of tile `s`'s row in
// exchange step `step` lasts at least one cycle past them (and receives some).
bool windows_have_slack(std::uint16_t s, std::size_t step, std::size_t i) {
  const auto& row = row_of(s, step);
  const std::int64_t first_word = word_cycles(row)[i];
  const std::int64_t words = ryn_exchange::instruction_advance(row[i]);
  const std::uint32_t direction = fmt_::Send_direction.get(row[i]);
  bool received = false;
  for (std::uint16_t r = 0; r < small_state().programs.size(); ++r) {
    if (direction != 3 && direction != ryn_exchange::direction(physical(s), physical(r))) continue;
    const auto& window_row = row_of(r, step);
    const auto cycles = word_cycles(window_row);
    const std::int64_t first = first_word + ryn_exchange::time_to_mux(physical(s), physical(r));
    for (std::size_t k = 0; k < window_row.size(); ++k) {
      const std::uint32_t w = window_row[k];
      if (!fmt_::DelayXpic.matches(w) || fmt_::DelayXpic_operand.get(w) != physical(s)) continue;
      const std::int64_t open = cycles[k] + ryn_exchange::instruction_advance(w) - 1;
      std::int64_t close = std::numeric_limits<std::int64_t>::max();
      for (std::size_t n = k + 1; n < window_row.size(); ++n) {
        if (!fmt_::DelayXpic.matches(window_row[n])) continue;
        close = cycles[n] + ryn_exchange::instruction_advance(window_row[n]) - 1;
        break;
      }
      if (first + words <= open || close <= first) continue;  // not this window's words
      if (first < open || first + words >= close) return false;
      received = true;
    }
  }
  return received;
}

// A send (with a plain delay before it) after which every window receiving the
// sender's words lasts at least one cycle past them: a sender one cycle late still fits
// its windows, and only the place of each word tells the difference. Timing as the
// fabric defines it.
RowWord send_with_slack() {
  const PackagingState& state = small_state();
  const std::size_t steps = state.tile_exchange_plans.front().addresses.size();
  for (std::size_t step = 0; step < steps; ++step) {
    for (std::uint16_t s = 0; s < state.programs.size(); ++s) {
      const auto& row = row_of(s, step);
      for (std::size_t i = 1; i < row.size(); ++i) {
        if (!fmt_::Send.matches(row[i]) || !fmt_::Delay.matches(row[i - 1])) continue;
        bool slack = true;
        for (std::size_t later = i; later < row.size() && slack; ++later) {
          const bool sends = fmt_::Send.matches(row[later]) || fmt_::SendOff.matches(row[later]);
          slack = !sends || windows_have_slack(s, step, later);
        }
        if (!slack) continue;
        return RowWord{s, state.tile_exchange_plans[s].addresses[step] + 4 * static_cast<std::uint32_t>(i), true};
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

// The addresses of a tile's generated program words that `match` accepts.
std::vector<std::uint32_t> generated_words(std::uint16_t logical, const std::function<bool(std::uint32_t)>& match) {
  const std::vector<std::uint8_t>& bytes = small_state().generated[logical];
  std::vector<std::uint32_t> found;
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    if (match(ryn_support::load_le32(bytes.data() + at))) {
      found.push_back(small_state().program_bases[logical] + static_cast<std::uint32_t>(at));
    }
  }
  return found;
}

// A word of a tile's stored exchange rows that `match` accepts.
RowWord row_word(const std::function<bool(std::uint32_t)>& match) {
  const PackagingState& state = small_state();
  for (std::uint16_t t = 0; t < state.programs.size(); ++t) {
    for (const StoredPlanRow& row : state.tile_exchange_plans[t].rows) {
      for (std::size_t i = 0; i < row.words.size(); ++i) {
        if (match(row.words[i])) return RowWord{t, row.address + 4 * static_cast<std::uint32_t>(i), true};
      }
    }
  }
  return {};
}

// The send of an output target's closing request: the words delay 1, a two-word send
// (the closing header) and sync 0 in a phase's code.
RowWord closing_request_send() {
  const PackagingState& state = small_state();
  const Application& app = small_gemm().app;
  for (std::uint16_t t = 0; t < state.programs.size(); ++t) {
    for (const ActiveHostPhase& phase : state.tile_host_plans[t].active) {
      for (std::uint32_t k = 0; k < 256; ++k) {
        const std::uint32_t at = phase.address + 4 * k;
        const auto before = word_at(app, physical(t), at - 4);
        const auto send = word_at(app, physical(t), at);
        const auto after = word_at(app, physical(t), at + 4);
        if (!before || !send || !after) break;
        if (*before == ryn_exchange::delay(1) && fmt_::Send.matches(*send) && fmt_::Send_count_minus_one.get(*send) == 1 &&
            *after == ryn_exchange::sync_word(0)) {
          return RowWord{t, at, true};
        }
      }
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
  // When set: the exception some tile must hold, or the head of the host run's error.
  std::optional<ryn_driver::TileException> exception = std::nullopt;
  std::string_view error_head = {};
};

// Every change to the small GEMM's package or input, with the outcome it must have. The
// targets come from the pipeline's own decisions about this very package.
std::vector<Mutation> package_mutations() {
  return {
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
      // Exchange words are placed by the cycle they arrive in: the receivers' blocks shift
      // by a word and run into their neighbours.
      {"the delay before a send whose windows have slack one cycle longer", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const RowWord w = send_with_slack();
         ASSERT_TRUE(w.found);
         change_word(app, physical(w.logical), w.address - 4, [](std::uint32_t d) {
           EXPECT_TRUE(fmt_::Delay.matches(d));
           return fmt_::Delay.match | fmt_::Delay_cycles.put(fmt_::Delay_cycles.get(d) + 1);
         });
       }},
      // Barrier membership is fixed: an idle tile arriving more often than the others.
      {"an idle tile's idle exchange row arriving with sans 1", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = idle_tiles().front();
         const auto row = find_word(app, physical(tile), kPlanRegionBase, 4,
                                    [](std::uint32_t w) { return w == ryn_exchange::sans(0); });
         ASSERT_TRUE(row);
         change_word(app, physical(tile), *row, [](std::uint32_t) { return ryn_exchange::sans(1); });
       }},
      // Host words land only as far as the target waits for them.
      {"an input target waiting for one host word fewer", Outcome::WrongResult,
       [](Application& app, std::vector<std::uint8_t>&) {
         const HostPhaseOf p = input_target_phase();
         ASSERT_TRUE(p.found);
         const auto count = find_word(app, physical(p.logical), p.phase.address, 8, [&](std::uint32_t w) {
           return fmt_::SetziM.matches(w) && fmt_::SetziM_reg.get(w) == 8 &&
                  word_at(app, physical(p.logical), p.phase.address) != w && fmt_::SetziM_immediate.get(w) > 1;
         });
         ASSERT_TRUE(count);
         change_word(app, physical(p.logical), *count, [](std::uint32_t w) { return w - 1; });
       }},
      // The last-packet marker is accepted only as the encoder writes it.
      {"an input transfer's last packet without its marker", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const HostPhaseOf p = input_target_phase();
         ASSERT_TRUE(p.found);
         const auto last = find_word(app, physical(p.logical), p.phase.packet_copy.source, p.phase.packet_copy.words,
                                     [](std::uint32_t w) { return (w >> 30) == 3 && (w >> 26 & 3) == 3; });
         ASSERT_TRUE(last);
         change_word(app, physical(p.logical), *last, [](std::uint32_t w) { return w & ~(3u << 26); });
       }},
      // Worker work reads and writes as late as the generated code allows.
      {"the worker barrier before a computing tile's second exchange step dropped", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = computing_tile();
         const std::uint32_t barrier = symbol_of(tile, "ryn_stack_static_worker_barrier");
         const std::uint32_t barrier_call =
             fmt_::CallM.match | fmt_::CallM_return_reg.put(7) | fmt_::CallM_target_word.put(barrier / 4);
         const std::uint32_t program = small_state().program_bases[tile];
         const auto first =
             find_word(app, physical(tile), program, 64, [&](std::uint32_t w) { return w == barrier_call; });
         ASSERT_TRUE(first);
         const auto second =
             find_word(app, physical(tile), *first + 4, 64, [&](std::uint32_t w) { return w == barrier_call; });
         ASSERT_TRUE(second);
         change_word(app, physical(tile), *second, [](std::uint32_t) { return ryn_exchange::sans(0); });
       }},
      // Every runtime value drives the simulation or is checked.
      {"a computing tile's worker base moved by 4", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = computing_tile();
         change_word(app, physical(tile), symbol_of(tile, "ryn_stack_static_worker_base"),
                     [](std::uint32_t setzi) { return setzi + 4; });
       }},
      // Unwritten memory is poison.
      {"a computing tile's init kernel turned into an accumulate kernel", Outcome::WrongResult,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = computing_tile();
         change_word(app, physical(tile), symbol_of(tile, "ryn_stack_gemm_f32_init_large_rows"),
                     [](std::uint32_t trap) {
                       EXPECT_EQ(trap, ryn_sdk::native_trap_word(ryn_sdk::NativeTrap::GemmF32InitLargeRows));
                       return ryn_sdk::native_trap_word(ryn_sdk::NativeTrap::GemmF32AccumulateLargeRows);
                     });
       }},
      // A tile that faults after its last barrier fails the run.
      {"an idle tile's completion routine loading the completion address from a zero word", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = idle_tiles().front();
         const auto load = find_word(app, physical(tile), symbol_of(tile, "ryn_stack_static_complete"), 8,
                                     [](std::uint32_t w) { return fmt_::Ld32M.matches(w); });
         ASSERT_TRUE(load);
         change_word(app, physical(tile), *load, [](std::uint32_t w) { return fmt_::Ld32M_word_offset.replace(w, 7); });
       }},
      // Violations stop their tile: an xreq mask that also names a tile beyond the chip.
      {"an xreq mask naming a tile outside the device as well", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const HostPhaseOf p = xreq_phase();
         ASSERT_TRUE(p.found);
         // Bit 22 of the second word: row 23, beyond the chip's 23 rows of 64 tiles.
         change_word(app, physical(p.logical), p.phase.packet_copy.source + 4,
                     [](std::uint32_t w) { return w | 1u << 22; });
       }},
      // A runaway tile stops instead of hanging the process.
      {"a kernel call returning through another register", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = computing_tile();
         const std::uint32_t kernel = symbol_of(tile, "ryn_stack_gemm_f32_init_large_rows");
         const auto call = find_word(app, physical(tile), small_state().program_bases[tile], 64, [&](std::uint32_t w) {
           return fmt_::CallM.matches(w) && 4 * fmt_::CallM_target_word.get(w) == kernel;
         });
         ASSERT_TRUE(call);
         change_word(app, physical(tile), *call, [](std::uint32_t w) { return fmt_::CallM_return_reg.replace(w, 9); });
       }},
      // The host run routine waits for the workers before its first phase: the output
      // copy still reads the exchange window that a phase's entry writes packet words to.
      {"every host run entered past its wait for the workers", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         std::size_t calls = 0;
         for (std::uint16_t t = 0; t < small_state().programs.size(); ++t) {
           const std::uint32_t host_run = symbol_of(t, std::string(static_codegen::kHostRun));
           const std::uint32_t call =
               fmt_::CallM.match | fmt_::CallM_return_reg.put(9) | fmt_::CallM_target_word.put(host_run / 4);
           for (std::uint32_t at : generated_words(t, [&](std::uint32_t w) { return w == call; })) {
             change_word(app, physical(t), at, [](std::uint32_t w) { return w + fmt_::CallM_target_word.put(1); });
             ++calls;
           }
         }
         ASSERT_GT(calls, 0u);
       },
       ryn_driver::TileException::WorkerHazard},
      // Runtime values with one right value are checked against exactly that value.
      {"a computing tile's stack bottom 16 bytes lower in its runtime descriptor", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = computing_tile();
         // The stack bottom / 16 is the low half of the descriptor's word at 20.
         change_word(app, physical(tile), symbol_of(tile, "ryn_stack_static_descriptor") + 20,
                     [](std::uint32_t w) { return w - 1; });
       },
       ryn_driver::TileException::InvalidOperand},
      {"a computing tile's worker-synchronisation context base moved by 8", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = computing_tile();
         change_word(app, physical(tile), symbol_of(tile, "ryn_stack_static_worker_sync_context_base"),
                     [](std::uint32_t setzi) { return setzi + 8; });
       },
       ryn_driver::TileException::InvalidOperand},
      // Selectors, selection operands and special values the chip does not define.
      {"an idle tile's idle exchange row opening with sans 2", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = idle_tiles().front();
         const auto row = find_word(app, physical(tile), kPlanRegionBase, 4,
                                    [](std::uint32_t w) { return w == ryn_exchange::sans(0); });
         ASSERT_TRUE(row);
         change_word(app, physical(tile), *row, [](std::uint32_t) { return ryn_exchange::sans(2); });
       },
       ryn_driver::TileException::InvalidOperand},
      {"an exchange row opening with sync 5", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const RowWord w = row_word([](std::uint32_t word) { return word == ryn_exchange::kRowEntryWord; });
         ASSERT_TRUE(w.found);
         change_word(app, physical(w.logical), w.address, [](std::uint32_t) { return ryn_exchange::sync_word(5); });
       },
       ryn_driver::TileException::InvalidOperand},
      {"a selection of no sender naming 1601 instead of 1600", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const RowWord w = row_word(
             [](std::uint32_t word) { return fmt_::DelayXpic.matches(word) && fmt_::DelayXpic_operand.get(word) == 1600; });
         ASSERT_TRUE(w.found);
         change_word(app, physical(w.logical), w.address,
                     [](std::uint32_t xpic) { return fmt_::DelayXpic_operand.replace(xpic, 1601); });
       },
       ryn_driver::TileException::InvalidOperand},
      {"a computing tile's special 0xA7 set from the stack pointer instead of zero", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::uint16_t tile = computing_tile();
         const std::uint32_t put = ryn_exchange::encode_put_special_m(0xA7, 15).value();
         const auto at = generated_words(tile, [&](std::uint32_t w) { return w == put; });
         ASSERT_FALSE(at.empty());
         change_word(app, physical(tile), at.front(), [](std::uint32_t w) { return fmt_::PutSpecialM_reg.replace(w, 11); });
       },
       ryn_driver::TileException::InvalidOperand},
      // The host link serves exactly the requests of the tiles an xreq mask names.
      {"an xreq mask naming an idle tile of its column as well", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const HostPhaseOf p = xreq_phase();
         ASSERT_TRUE(p.found);
         const std::uint32_t xreq = physical(p.logical);
         const std::uint32_t mask = p.phase.packet_copy.source;
         std::vector<std::uint32_t> idle;
         for (std::uint16_t t : idle_tiles()) idle.push_back(physical(t));
         for (std::uint32_t e = 0; e < 46; ++e) {
           const std::uint32_t target = (xreq & 0x3D) | (e / 2) << 6 | (e % 2) << 1;
           const std::uint32_t address = e < 24 ? mask : mask + 4;
           const std::uint32_t bit = 1u << (e < 24 ? e : e - 24);
           const auto word = word_at(app, xreq, address);
           ASSERT_TRUE(word);
           if ((*word & bit) != 0 || std::ranges::find(idle, target) == idle.end()) continue;
           change_word(app, xreq, address, [&](std::uint32_t w) { return w | bit; });
           return;
         }
         ADD_FAILURE() << "no idle tile in the xreq tile's column";
       },
       ryn_driver::TileException::HostLinkMisuse},
      {"an output target's closing request never sent", Outcome::TileException,
       [](Application& app, std::vector<std::uint8_t>&) {
         const RowWord w = closing_request_send();
         ASSERT_TRUE(w.found);
         // A delay of the send's two cycles keeps the phase's timing.
         change_word(app, physical(w.logical), w.address, [](std::uint32_t) { return ryn_exchange::delay(1); });
       },
       ryn_driver::TileException::HostLinkMisuse},
      // After completion every tile must have completed: here one idle tile waits at
      // sync 0 for units it never asked for, and another alone at a barrier.
      {"two idle tiles left waiting instead of completing", Outcome::HostRunError,
       [](Application& app, std::vector<std::uint8_t>&) {
         const std::vector<std::uint16_t> idle = idle_tiles();
         ASSERT_GE(idle.size(), 2u);
         // After the routine's first word, the call of the worker barrier.
         const std::uint32_t first = symbol_of(idle[0], "ryn_stack_static_complete") + 4;
         change_word(app, physical(idle[0]), first,
                     [](std::uint32_t) { return ryn_exchange::encode_put_special_m(166, 11).value(); });
         change_word(app, physical(idle[0]), first + 4, [](std::uint32_t) { return ryn_exchange::sync_word(0); });
         change_word(app, physical(idle[1]), symbol_of(idle[1], "ryn_stack_static_complete") + 4,
                     [](std::uint32_t) { return ryn_exchange::sync_word(1); });
       },
       std::nullopt, "application tiles not complete after completion: "},
      // The loader takes no tile beyond those the bootloader was installed for: 64 idle
      // tiles left out, so the last batch names tiles beyond the first 1,408.
      {"a package of 1,408 tiles that keeps tiles numbered from 1,408 on", Outcome::HostRunError,
       [](Application& app, std::vector<std::uint8_t>&) {
         std::vector<std::uint32_t> dropped;
         for (std::uint16_t t : idle_tiles()) {
           if (physical(t) < 1408 && dropped.size() < 64) dropped.push_back(physical(t));
         }
         ASSERT_EQ(dropped.size(), 64u);
         std::erase_if(app.tiles, [&](const ryn_package::TileImage& image) {
           return std::ranges::find(dropped, image.physical_tile) != dropped.end();
         });
       }},
  };
}

TEST(SimGemmMutation, EveryChangedPackageFails) {
  const PackagedGemm& gemm = small_gemm();
  // The mutations' targets come from the pipeline's own decisions about this very package.
  ASSERT_TRUE(*assemble_package(small_state()) == gemm.app);

  for (const Mutation& m : package_mutations()) {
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
    if (m.exception) {
      bool held = false;
      for (std::uint32_t t = 0; t < run.sim->tile_count(); ++t) {
        held = held || ryn_driver::exception_from_status(run.sim->tile(t).contexts[0].status) == *m.exception;
      }
      EXPECT_TRUE(held) << "no tile holds " << ryn_driver::architecture_name(*m.exception) << ": "
                        << error.substr(0, 300);
    }
    if (!m.error_head.empty()) {
      EXPECT_TRUE(error.starts_with(m.error_head)) << error.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace ryn_runtime::testing_sim
