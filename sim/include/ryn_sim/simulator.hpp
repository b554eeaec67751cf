#pragma once
// A simulated Q450 as the driver sees it: the kernel driver (device node, control
// requests, host buffer attachments, the mailbox) and the chip behind the
// configuration window (autoloader, loader batches, HSP marks, tile debug registers)
// with its tiles. It reacts synchronously inside each call and keeps a virtual clock,
// so runs are deterministic and time-outs cost no real time. Tests read its trace,
// inject faults and script what the device does at a handshake.
//
// Two modes. Protocol mode models only the loading and handshake protocol (images need
// not be programs; acknowledgements are taken at once). Executing mode also runs what
// was loaded: at the initial-sync mark every loaded tile starts at the entry stub and all
// tiles run until they wait (on a barrier or the host), inside that call; every later
// call that can unblock them (a GS2 acknowledgement, a debug resume) runs them again.
// An executing device forgives nothing: its unwritten memory is poison, and a program
// that breaks a rule of the chip stops the tile concerned with a tile exception of the
// rule's own (ryn_driver/tile_exception.hpp). Words and values the chip does not define
// (selectors, selection operands, special values) are invalid operands, not no-ops;
// runtime values with one right value (stack bounds, per-tile bases) are checked against
// exactly that value; and no ordering is kind: worker work runs as late as the program
// allows, so a host phase's entry is checked against it like any other supervisor write
// (the runtime's host run routine waits for its workers first). A tile that never gets
// to its completion routine is left where it waits, for the host's check after
// completion to report.
//
// Every tile exception it raises is logged (target `ryn_sim`, level ERROR) with the
// tile, the exception, the program counter and its explanation: a failed check's text
// (also in `violations()`), or for a fault of a word or a native routine what was wrong
// with it. A run logs at most `Options::logged_exceptions` of them, then counts the rest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ryn_driver/device_interface.hpp"
#include "ryn_sim/tile.hpp"

namespace ryn_sim {

inline constexpr std::uint32_t q450_tiles = 1472;

enum class Mode : std::uint8_t { Protocol, Executing };

struct Options {
  std::uint32_t tiles = q450_tiles;
  Mode mode = Mode::Protocol;
  // Every tile's cycle counter starts here (tests cross a 32-bit wrap with it).
  std::uint64_t cycle_start = 0;
  // Tiles waiting in the host-phase follower loop advance without stepping their words
  // (exactly the same state, counters and statistics but `parked_iterations`).
  bool follower_fast_path = true;
  // Steps tiles on the task pool; off, one thread (the same results either way).
  bool parallel = true;
  // Cycles (modelled work, costs.hpp) a tile may run without waiting or arriving at a
  // barrier before it stops with a runaway exception. A correct GEMM's longest stretch
  // is one kernel or copy: well below 2^17 cycles.
  std::uint64_t cycle_limit = std::uint64_t{1} << 24;
  // Barrier generations the chip may release within one call into the device (the
  // default GEMM releases about 26,000 in a whole run) before every tile still running
  // stops with a runaway exception.
  std::uint64_t generation_limit = std::uint64_t{1} << 20;
  // Tile exceptions of one run (from the start of the application to the next) logged
  // one by one, as ERROR events "tile exception"; the rest are counted, in one ERROR
  // event "tile exceptions not logged" at the end of the call into the device that
  // raised them.
  std::uint32_t logged_exceptions = 16;
};

// Error codes in the debug status word when an instruction cannot run.
namespace debug_error {
inline constexpr std::uint32_t context_running = 1;
inline constexpr std::uint32_t bad_context = 2;
inline constexpr std::uint32_t not_armed = 3;
inline constexpr std::uint32_t unknown_instruction = 4;
inline constexpr std::uint32_t bad_address = 5;
}  // namespace debug_error

// Virtual durations of the device's work, in nanoseconds.
struct Timing {
  std::int64_t access = 1000;             // every register access
  std::int64_t autoloader = 50'000;       // busy time of an autoloader command
  std::int64_t mark_latency = 0;          // from a mark's write until the device returns it to 0
  std::int64_t debug_instruction = 0;     // busy time of a debug instruction
};

// Faults to inject. Zero or empty means no fault.
struct Faults {
  int open_errno = 0;
  int map_errno = 0;
  int close_errno = 0;
  std::map<std::uint64_t, int> refused_requests;  // request number -> errno
  std::optional<ryn_driver::MailboxMessage> mailbox_reply;
  bool autoloader_stuck = false;                  // the busy bit never clears
  std::optional<std::uint32_t> stalled_batch;     // this loader batch is never taken
  bool stall_before_sentinel = false;             // GS1 goes busy once the sentinel is written
  bool stall_execute = false;
  bool stall_initial_sync = false;
  std::optional<std::uint64_t> stalled_acknowledgement;  // this GS2 acknowledgement is never consumed
  std::map<std::uint32_t, std::uint32_t> forced_registers;  // offset -> the value every read returns
  std::set<std::pair<std::uint32_t, std::uint32_t>> unstoppable_contexts;  // (tile, context)
  std::optional<std::uint32_t> debug_status;      // every debug instruction ends with this status
};

enum class TraceKind : std::uint8_t { Open, Map, Unmap, Close, Request, Read, Write, MarkConsumed };

// One event at the seam. Open: a = flags. Map: a = length, b = offset. Request: a =
// request, b = the value argument (0 for record requests, whose decoded words are in
// `record`). Read and Write: a = offset, b = value. MarkConsumed: a = register, b = mark.
struct TraceEntry {
  TraceKind kind;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::vector<std::uint32_t> record;
  bool operator==(const TraceEntry&) const = default;
};

// "read 0x2068 = 0x100", "write 0x302c = 0x1", "request 0xc008ed0b [0, 4096, ...]", ...
std::string describe(const TraceEntry& entry);

// Where the device is in loading an application.
enum class Stage : std::uint8_t { Idle, Batches, Sentinel, InitialSync, Running };

struct HostAttachment {
  std::uint8_t* address = nullptr;
  std::uint32_t size = 0;
};

// What the tiles did, summed over all tiles (executing mode). Deterministic: two runs
// of one package give equal values.
struct Statistics {
  std::uint64_t words = 0;               // words executed
  std::uint64_t generations = 0;         // barrier generations released
  std::uint64_t gated_generations = 0;   // of them, released by a host acknowledgement
  std::uint64_t exchange_rounds = 0;     // exchange resolutions
  std::uint64_t exchange_windows = 0;    // receive windows that received words
  std::uint64_t exchange_words = 0;      // words received from the fabric
  std::uint64_t host_packets = 0;        // host requests served (closing requests included)
  std::uint64_t host_words_to_tiles = 0;
  std::uint64_t host_words_to_host = 0;
  std::uint64_t native_calls = 0;
  std::uint64_t kernel_calls = 0;        // GEMM kernel calls
  std::uint64_t multiply_adds = 0;
  std::uint64_t parked_iterations = 0;   // follower-loop iterations taken by the fast path
  bool operator==(const Statistics&) const = default;
};

// Where the simulator's own time went (not deterministic; for benchmarks).
struct WallTimes {
  // Running tiles between waits and joining their reports, kernels included.
  std::chrono::nanoseconds stepping{0};
  std::chrono::nanoseconds host_phase_stepping{0};  // of it, after host-gated releases
  std::chrono::nanoseconds kernels{0};    // inside GEMM kernels, summed over threads
  std::chrono::nanoseconds exchange{0};   // resolving exchange windows
  std::chrono::nanoseconds host_link{0};  // serving host requests
  std::chrono::nanoseconds barriers{0};   // releasing barrier generations and unparking
};

namespace detail {
class Chip;
}

class Simulator {
 public:
  using Action = std::function<void(Simulator&)>;

  // A protocol-mode device of `tile_count` tiles.
  explicit Simulator(std::uint32_t tile_count = q450_tiles);
  explicit Simulator(const Options& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The kernel driver, as the port calls it (system-call conventions: -1 and errno).
  int open(std::string_view path, int flags);
  void* map(int fd, std::size_t length, int protection, int flags, std::uint64_t offset);
  int unmap(void* window, std::size_t length);
  int close(int fd);
  int control(int fd, std::uint64_t request, std::uint64_t argument);
  std::uint32_t read_register(std::uint32_t offset);
  void write_register(std::uint32_t offset, std::uint32_t value);
  std::int64_t now() const { return clock_; }
  void sleep(std::int64_t nanoseconds);

  // Inspection and scripting.
  const Options& options() const { return options_; }
  std::uint32_t tile_count() const { return static_cast<std::uint32_t>(tiles_.size()); }
  Tile& tile(std::uint32_t physical) { return tiles_.at(physical); }
  const Tile& tile(std::uint32_t physical) const { return tiles_.at(physical); }
  // A register's stored value, without side effects, time or trace.
  std::uint32_t peek(std::uint32_t offset) const { return registers_[offset / 4]; }
  void poke(std::uint32_t offset, std::uint32_t value) { registers_[offset / 4] = value; }
  // The attached host memory under `index`, empty when nothing is attached there.
  std::span<std::uint8_t> host_buffer(std::uint32_t index) const;
  const std::map<std::uint32_t, HostAttachment>& attachments() const { return attachments_; }

  const std::vector<TraceEntry>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  void set_tracing(bool on) { tracing_ = on; }
  // Protocol breaches the device noticed (it then stops answering, like a hung
  // device), and the checks executed programs failed (each also stops its tile with
  // the check's exception).
  const std::vector<std::string>& violations() const { return violations_; }

  // Runs `action` when the device takes GS2 acknowledgement `n` (counting from 0),
  // before it returns the register to 0.
  void at_acknowledgement(std::uint64_t n, Action action);
  std::uint64_t acknowledgements() const { return acknowledgements_; }
  std::uint64_t startup_marks() const { return startup_marks_; }
  Stage stage() const { return stage_; }
  std::uint32_t batches_taken() const { return batches_taken_; }
  std::optional<std::uint32_t> initial_mark() const { return initial_mark_; }
  std::uint32_t installed_tiles() const { return installed_tiles_; }
  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }
  // Puts the device straight into the running state with every tile loaded, for tests
  // of what follows loading (protocol mode).
  void assume_loaded();

  // Executing mode, for tests and benchmarks that skip the loader: places bytes in a
  // tile's memory as a loader batch would and marks the tile loaded; then
  // `start_loaded_tiles` does what the initial-sync mark does.
  void load_tile(std::uint32_t physical, std::uint32_t address, std::span<const std::uint8_t> bytes);
  void start_loaded_tiles();
  // The lowest barrier generation not yet released, and whether it only waits for a
  // host acknowledgement.
  std::uint64_t generation() const;
  bool waiting_for_host() const;
  const Statistics& statistics() const;
  const WallTimes& wall_times() const;

  Faults faults;
  Timing timing;

 private:
  friend class detail::Chip;

  void record(TraceKind kind, std::uint64_t a, std::uint64_t b, std::vector<std::uint32_t> record = {});
  void violation(std::string text);
  void settle();
  void consume_mark(std::uint32_t reg, std::uint32_t mark);
  void write_gs1(std::uint32_t mark);
  void write_gs2(std::uint32_t mark);
  void autoloader_command(std::uint32_t command);
  bool take_batch();
  bool sentinel_written(std::size_t limit) const;
  void start_application();
  std::uint32_t read_debug(std::uint32_t tile, std::uint32_t r);
  void write_debug(std::uint32_t tile, std::uint32_t r, std::uint32_t value);
  void execute_debug(Tile& tile, std::uint32_t instruction);
  bool executing() const { return options_.mode == Mode::Executing; }

  Options options_;
  TileStorage storage_;
  std::vector<Tile> tiles_;
  std::vector<std::uint32_t> registers_;
  std::int64_t clock_ = 1'000'000'000;
  std::vector<TraceEntry> trace_;
  bool tracing_ = true;
  std::vector<std::string> violations_;

  int next_fd_ = 3;
  std::set<int> open_fds_;
  std::map<std::uint32_t, HostAttachment> attachments_;

  // Mark registers the device returns to 0 once the latency has passed: register -> time.
  std::map<std::uint32_t, std::int64_t> pending_clears_;

  std::vector<std::uint32_t> autoloader_fifo_;
  std::uint32_t fifo_unchecked_ = 0;
  std::uint32_t autoloader_descriptor_ = 0;
  std::int64_t autoloader_busy_until_ = 0;
  bool autoloader_hung_ = false;
  std::vector<std::uint8_t> bootloader_;
  std::uint32_t installed_tiles_ = 0;

  Stage stage_ = Stage::Idle;
  std::uint32_t batches_expected_ = 0;
  std::uint32_t batches_taken_ = 0;
  std::vector<bool> loaded_now_;
  std::optional<std::uint32_t> initial_mark_;
  std::uint64_t startup_marks_ = 0;
  std::uint64_t acknowledgements_ = 0;
  std::map<std::uint64_t, std::vector<Action>> actions_;

  std::unique_ptr<detail::Chip> chip_;
};

}  // namespace ryn_sim
