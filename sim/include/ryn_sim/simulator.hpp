#pragma once
// A simulated Q450 as the driver sees it: the kernel driver (device node, control
// requests, host buffer attachments, the mailbox) and the chip behind the
// configuration window (autoloader, loader batches, HSP marks, tile debug registers)
// with its tiles. It reacts synchronously inside each call and keeps a virtual clock,
// so runs are deterministic and time-outs cost no real time. Tests read its trace,
// inject faults and script what the device does at a handshake.

#include <array>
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

namespace ryn_sim {

inline constexpr std::uint32_t q450_tiles = 1472;

// One tile's memory, [0x4C000, 0xE8000), allocated in 4 KiB chunks on first non-zero
// write; unallocated memory reads as zero.
class TileMemory {
 public:
  static constexpr std::uint32_t start = ryn_driver::tile_memory_start;
  static constexpr std::uint32_t end = ryn_driver::tile_memory_end;
  static constexpr std::uint32_t chunk = 0x1000;

  static bool contains(std::uint32_t address, std::uint64_t size);
  // The caller keeps accesses inside the memory (see `contains`).
  std::uint32_t read_word(std::uint32_t address) const;
  void write_word(std::uint32_t address, std::uint32_t value);
  void read(std::uint32_t address, std::span<std::uint8_t> out) const;
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> bytes(std::uint32_t address, std::uint32_t size) const;
  std::size_t allocated_chunks() const;
  void clear() { chunks_.clear(); }

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
};

// Run states of a context.
enum ContextState : std::uint32_t { inactive = 0, running = 1, stopped = 2, trapped = 3 };

struct Context {
  std::uint32_t state = inactive;
  std::uint32_t status = 0;
  std::uint32_t program_counter = 0;
};

// A tile's debug unit: what the host wrote, and the instruction result.
struct DebugUnit {
  std::uint32_t break_mask = 0;
  std::uint32_t context = 0;
  std::uint32_t data = 0;
  std::uint32_t control = 0;
  std::uint32_t status = 0;
  std::uint32_t scratch = 0;
  std::int64_t busy_until = 0;
};

struct Tile {
  TileMemory memory;
  std::array<Context, ryn_driver::tile_contexts> contexts{};
  DebugUnit debug;
  bool loaded = false;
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

class Simulator {
 public:
  using Action = std::function<void(Simulator&)>;

  explicit Simulator(std::uint32_t tile_count = q450_tiles);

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
  // Protocol breaches the device noticed (it then stops answering, like a hung device).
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
  // of what follows loading.
  void assume_loaded();

  Faults faults;
  Timing timing;

 private:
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
};

}  // namespace ryn_sim
