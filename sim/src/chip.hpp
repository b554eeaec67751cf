#pragma once
// The executing chip: what the tile cores report while they step (arrivals, exchange
// sends and selections, host words), and the chip-wide units that act on it between
// steps: barrier generations, the exchange fabric and the host link.
//
// Tiles step in rounds. In a round every ready tile runs until it waits; the tiles of a
// round run in parallel and only touch their own state. A serial join then folds their
// reports in tile order, so results never depend on thread timing. When no tile is
// ready the chip resolves the exchange, serves the host link and releases barrier
// generations, which makes tiles ready again, until nothing moves.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ryn_driver/tile_exception.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_sim::detail {

struct Arrival {
  std::uint64_t generation = 0;
  std::uint64_t cycle = 0;
  bool waits = false;
  bool gated = false;
};

// Words of one send word to the fabric.
struct FabricSend {
  std::uint64_t cycle = 0;  // exchange cycle of the first word
  std::uint32_t words = 0;
  std::uint32_t address = 0;
  std::uint32_t direction = 0;
};

// A multiplexer selection: from `cycle` on the tile receives from `source` (a physical
// tile, or anything else for none), written from `destination` once a PIC delay names it.
struct Selection {
  std::uint64_t cycle = 0;
  std::uint32_t source = 0;
  std::optional<std::uint32_t> destination;
};

// A tile in the host-phase follower loop: the loop at `loop` (brz, add, setzi, br) calls
// the stub at `stub` (sans 1, sync 1, br) `iterations` more times, arriving at the two
// generations from `first_generation` on in each.
struct Park {
  std::uint64_t first_generation = 0;
  std::uint32_t iterations = 0;
  std::uint32_t loop = 0;
  std::uint32_t stub = 0;
  std::uint8_t count_register = 0;
  std::uint8_t return_register = 0;
};

// What a tile reports between joins, and its exchange and host-link state.
struct TileRun {
  std::vector<Arrival> arrivals;
  std::optional<Park> park;

  // Fabric traffic since the last exchange resolution.
  std::vector<FabricSend> sends;
  std::vector<Selection> selections;
  std::uint32_t last_send_end = 0;
  bool exchange_pending() const { return !sends.empty() || !selections.empty(); }

  // Words sent to the host link while the host multiplexer was selected.
  std::vector<std::uint32_t> host_words;
  std::size_t host_read = 0;
  // After `sync 15` the next two host words are an xreq mask: they go to `mask`.
  std::uint32_t mask_words_due = 0;
  std::vector<std::uint32_t> mask;
  bool host_broken = false;   // a malformed request: nothing more is served
  std::uint32_t units_moved = 0;

  bool completed = false;
  std::uint64_t words_since_wait = 0;
  // Whether the tile is on the chip's exchange and host-link lists.
  bool on_exchange_list = false;
  bool on_host_list = false;
  Statistics stats;
  std::chrono::nanoseconds kernel_time{0};
  std::vector<std::string> violations;
};

struct StepEnv {
  std::uint32_t tile = 0;
  std::uint64_t word_limit = 0;
  bool fast_path = false;
};

// Runs a ready core until it waits, halts or parks (tile_core.cpp).
void run_core(Tile& tile, TileRun& run, const StepEnv& env);
// Stops the supervisor with a tile exception at the current word.
void raise_exception(Tile& tile, ryn_driver::TileException code);

// Native routines (natives.cpp).
struct NativeResult {
  enum Kind : std::uint8_t { Continue, Complete, Fault } kind = Continue;
  ryn_driver::TileException code = ryn_driver::TileException::None;
};
// The literal operand words that follow the trap word of routine `id`, or nothing for
// an id outside the table.
std::optional<std::uint32_t> native_operand_words(std::uint32_t id);
NativeResult run_native(std::uint32_t id, Tile& tile, TileRun& run, std::span<const std::uint32_t> operands);

// One barrier generation that has not been released.
struct Generation {
  std::uint32_t arrivals = 0;
  std::uint64_t latest = 0;
  bool gated = false;
  std::vector<std::uint32_t> waiters;
};

class Chip {
 public:
  explicit Chip(Simulator& sim);

  // Forgets everything that ran (the bootloader restarts the tiles).
  void reset();
  // Starts the given tiles at the entry stub and runs them until nothing moves.
  void start(std::span<const std::uint32_t> tiles);
  // A GS2 acknowledgement after the rendezvous; taken by a gated generation.
  void acknowledge();
  // The debug unit resumed a tile's supervisor.
  void resume(std::uint32_t tile);

  std::uint64_t generation() const { return current_; }
  bool waiting_for_host() const;
  const Statistics& statistics() const { return stats_; }
  const WallTimes& wall_times() const { return times_; }

 private:
  void run_until_quiescent();
  void step_round();
  void join(std::uint32_t tile);
  Generation& generation_at(std::uint64_t g);
  void count_parked_steady(std::uint64_t g, Generation& gen) const;
  bool release_ready();
  void release(Generation gen);
  void unpark(std::uint32_t tile, std::uint64_t release_cycle);
  void make_ready(std::uint32_t tile);

  void resolve_exchange();  // barriers_exchange.cpp
  bool serve_host_link();   // host_link.cpp
  void serve_tile(std::uint32_t tile);
  void close_host_phase();

  Simulator& sim_;
  std::vector<TileRun> runs_;
  std::vector<std::optional<Park>> parked_;
  std::vector<std::uint32_t> ready_;
  std::vector<std::uint32_t> held_;          // ready, but stopped by the debug unit
  std::vector<std::uint32_t> paused_;        // waiting for the exchange resolution
  std::vector<std::uint32_t> host_waiting_;  // at `sync 0`
  std::vector<std::uint32_t> exchange_tiles_;
  std::vector<std::uint32_t> host_tiles_;
  std::vector<std::uint32_t> host_broken_;  // nothing more served this phase

  std::uint64_t current_ = 0;
  std::deque<Generation> generations_;  // from current_ on
  std::uint32_t live_ = 0;
  std::uint64_t release_cycle_[2] = {0, 0};  // releases of current_ - 1 and current_ - 2
  bool ack_pending_ = false;
  bool last_release_gated_ = false;

  // Parked tiles after their first follower iteration, by the parity of their first
  // generation: how many, and the changes per generation.
  std::int64_t steady_[2] = {0, 0};
  std::map<std::uint64_t, std::int64_t> steady_changes_[2];
  std::map<std::uint64_t, std::vector<std::uint32_t>> unpark_at_;

  // Host link: per column (tile & 0x3D), the tiles its xreq mask named this phase.
  std::map<std::uint32_t, std::vector<std::uint32_t>> named_;

  Statistics stats_;
  WallTimes times_;
};

}  // namespace ryn_sim::detail
