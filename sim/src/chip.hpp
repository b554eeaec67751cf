#pragma once
// The executing chip: what the tile cores report while they step (arrivals, exchange
// sends and selections, host words, worker work), and the chip-wide units that act on
// it between steps: barrier generations, the exchange fabric and the host link.
//
// Tiles step in rounds. In a round every ready tile runs until it waits; the tiles of a
// round run in parallel and only touch their own state. A serial join then folds their
// reports in tile order, so results never depend on thread timing. When no tile is
// ready the chip lands host words left over from a closed host phase, resolves the
// exchange, serves the host link and releases barrier generations, which makes tiles
// ready again, until nothing moves.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_driver/tile_exception.hpp"
#include "ryn_sim/gemm_kernels.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_sim::detail {

using ryn_driver::TileException;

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

// Bytes [address, address + bytes) of tile memory.
struct MemoryRange {
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  bool overlaps(const MemoryRange& other) const {
    return bytes != 0 && other.bytes != 0 && address < other.address + other.bytes &&
           other.address < address + bytes;
  }
};

// Work the supervisor handed to the workers (a GEMM kernel or copy_u64), checked when
// it was handed out. It reads its inputs and writes its output only when it runs.
struct WorkerTask {
  enum class Kind : std::uint8_t { Gemm, Copy } kind = Kind::Gemm;
  bool init = false;             // Gemm: start the output instead of adding to it
  GemmBlockShape shape{};        // Gemm
  std::uint32_t output = 0;      // Gemm: output block; Copy: destination
  std::uint32_t left = 0;        // Gemm: left block; Copy: source
  std::uint32_t right = 0;       // Gemm: right block
  std::uint32_t copy_bytes = 0;  // Copy

  MemoryRange written() const;
  // The ranges it reads (an accumulating kernel reads its output too); unused ones are
  // empty.
  std::array<MemoryRange, 3> read() const;
};

// What start-up established of the tile's static runtime: the values every later
// native routine is checked against.
struct RuntimeValues {
  std::uint32_t state = 0;           // the state block
  std::uint32_t worker_barrier = 0;  // address of the worker barrier's trap word
  std::uint32_t host_run = 0;        // the host run routine
};

// Host-to-tile words of one request that are not yet in tile memory, or (words 0) a
// closing request, which counts one unit.
struct HostUnits {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t words = 0;
};

// A check the program failed: the exception that stops the tile, and what the
// simulator's violation list says about it.
struct Violation {
  TileException code = TileException::None;
  std::string text;
};

// Words an exchange window copies from a sender's memory into the receiver's.
struct Copy {
  std::uint32_t sender = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t words = 0;
};

// What a receiver takes in one exchange: its copies, or the fault that stops it.
struct Receive {
  std::vector<Copy> copies;
  std::optional<Violation> violation;
  std::uint64_t windows = 0;
  std::uint64_t words = 0;
};

// What a tile reports between joins, and its exchange, host-link and worker state.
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
  // Decoded host-to-tile words and closing requests not yet landed, in order.
  std::deque<HostUnits> units;
  std::uint32_t units_moved = 0;
  // This host phase's host-to-tile request: begun and not ended by its last packet;
  // ended.
  bool request_open = false;
  bool request_ended = false;
  // A tile-to-host transfer has sent data and not yet its closing request.
  bool transfer_open = false;
  // Whether the tile is on the chip's list of tiles served in this host phase.
  bool in_host_phase = false;

  // Worker work handed out and not yet run, in issue order.
  std::vector<WorkerTask> workers;
  std::optional<RuntimeValues> runtime;

  bool completed = false;
  // The cycle counter when the tile last waited or arrived at a barrier.
  std::uint64_t wait_cycles = 0;
  // Whether the tile is on the chip's exchange and host-link lists.
  bool on_exchange_list = false;
  bool on_host_list = false;
  Statistics stats;
  std::chrono::nanoseconds kernel_time{0};
  std::vector<std::string> violations;
  // Why the tile stopped, when it raised an exception while stepping: logged at the join.
  std::string explanation;
};

struct StepEnv {
  std::uint32_t tile = 0;
  std::uint32_t tile_count = 0;
  std::uint64_t cycle_limit = 0;
  bool fast_path = false;
};

// Runs a ready core until it waits, halts or parks (tile_core.cpp).
void run_core(Tile& tile, TileRun& run, const StepEnv& env);
// Stops the supervisor with a tile exception at the current word; `explanation` says
// why, naming the tile and the program counter.
void raise_fault(Tile& tile, TileRun& run, TileException code, std::string explanation);
// Stops the supervisor with the exception of a failed check, and keeps its text.
void raise_violation(Tile& tile, TileRun& run, Violation violation);
// Only the status bits, for a chip unit that explains the exception itself.
void raise_exception(Tile& tile, TileException code);

// Native routines (natives.cpp).
struct NativeResult {
  enum Kind : std::uint8_t { Continue, Complete, Fault } kind = Continue;
  TileException code = TileException::None;
  // Fault: what the routine found wrong.
  const char* why = "";
};
// The literal operand words that follow the trap word of routine `id`, or nothing for
// an id outside the table.
std::optional<std::uint32_t> native_operand_words(std::uint32_t id);
// The name of routine `id` ("static_start"), or "?" for an id outside the table.
std::string_view native_name(std::uint32_t id);
NativeResult run_native(std::uint32_t id, Tile& tile, TileRun& run, const StepEnv& env,
                        std::span<const std::uint32_t> operands);

// Worker work (natives.cpp). Runs the first `count` tasks in issue order.
void run_worker_tasks(Tile& tile, TileRun& run, std::size_t count);
void run_worker_tasks(Tile& tile, TileRun& run);
// The position after the last task that reads or writes `range` (writes, when `write`
// is false), or 0 when none does: the supervisor may read a range the workers only
// read, and touches nothing they have yet to use.
std::size_t worker_conflicts(const TileRun& run, MemoryRange range, bool write);
Violation worker_hazard(std::uint32_t tile, std::string_view what, MemoryRange range);
// Whether the supervisor of tile `physical` may read `range` (or write it, when `write`)
// while work is pending; if not, the tile stops with a worker hazard.
bool clear_of_workers(Tile& tile, TileRun& run, std::uint32_t physical, MemoryRange range, bool write,
                      std::string_view what);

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
  // Stops a tile that failed a check found by a unit of the chip.
  void stop(std::uint32_t tile, Violation violation);
  void stop(std::uint32_t tile, TileException code, std::string text) { stop(tile, Violation{code, std::move(text)}); }
  // Logs an exception the tile has just raised, while the run's bound allows; counts
  // the rest.
  void log_exception(std::uint32_t tile, std::string_view explanation);
  // Logs the count of the exceptions not logged since the last count, if any.
  void log_unlogged();
  bool halted(std::uint32_t tile) const;
  // Arrivals at a generation, parked tiles included.
  std::uint64_t arrived(const Generation& gen) const;

  // Barriers (barriers_exchange.cpp).
  Generation& generation_at(std::uint64_t g);
  void count_parked_steady(std::uint64_t g, Generation& gen) const;
  bool release_ready();
  void release(Generation gen);
  void unpark(std::uint32_t tile, std::uint64_t release_cycle);
  void make_ready(std::uint32_t tile);
  bool stop_surplus_arrivals();
  void stop_runaway_chip();

  // Exchange (barriers_exchange.cpp).
  void resolve_exchange();
  void stop_faulty_receivers(std::span<const std::uint32_t> tiles, std::span<Receive> receives);
  void copy_received_words(std::span<const std::uint32_t> tiles, std::span<const Receive> receives);

  bool serve_host_link();  // host_link.cpp
  void read_masks();
  void serve_tile(std::uint32_t tile);
  std::uint32_t land_units(std::uint32_t tile, std::uint64_t limit);
  void land_late_units();
  void close_host_phase();
  // Once nothing moves: stops the tiles at `sync 0` whose transfer is still open.
  bool stop_unclosed_transfers();

  Simulator& sim_;
  std::vector<TileRun> runs_;
  std::vector<std::optional<Park>> parked_;
  std::vector<std::uint32_t> ready_;
  std::vector<std::uint32_t> round_;    // the tiles of the round stepping now
  std::vector<std::uint32_t> waiting_;  // the tiles at `sync 0` being served now
  std::vector<std::uint32_t> held_;          // ready, but stopped by the debug unit
  std::vector<std::uint32_t> paused_;        // waiting for the exchange resolution
  std::vector<std::uint32_t> host_waiting_;  // at `sync 0`
  std::vector<std::uint32_t> exchange_tiles_;
  std::vector<std::uint32_t> host_tiles_;
  // Tiles with host-to-tile words that no `sync 0` waited for, to land once the tiles
  // released with their phase's last generation have run on.
  std::vector<std::uint32_t> late_units_;
  // Tiles whose requests were served in the current host phase.
  std::vector<std::uint32_t> phase_tiles_;

  std::uint64_t current_ = 0;
  std::deque<Generation> generations_;  // from current_ on
  // Every started tile takes part in every generation.
  std::vector<std::uint32_t> members_;
  std::uint32_t completed_ = 0;
  std::uint32_t faulted_ = 0;
  std::uint64_t release_cycle_[2] = {0, 0};  // releases of current_ - 1 and current_ - 2
  bool ack_pending_ = false;
  bool last_release_gated_ = false;
  // Generations released since the current call into the device began.
  std::uint64_t released_in_call_ = 0;
  // Tile exceptions of this run logged one by one, and those counted since the last count.
  std::uint32_t logged_ = 0;
  std::uint64_t unlogged_ = 0;

  // Parked tiles after their first follower iteration, by the parity of their first
  // generation: how many, and the changes per generation.
  std::int64_t steady_[2] = {0, 0};
  std::map<std::uint64_t, std::int64_t> steady_changes_[2];
  std::map<std::uint64_t, std::vector<std::uint32_t>> unpark_at_;

  // Host link: per column (tile & 0x3D), the tiles its xreq mask named this phase; and
  // each naming as (xreq tile, target), in the order the masks were read.
  std::map<std::uint32_t, std::vector<std::uint32_t>> named_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> namings_;

  Statistics stats_;
  WallTimes times_;
};

}  // namespace ryn_sim::detail
