#pragma once
// One simulated tile: its memory, its contexts as the debug unit sees them, its debug
// unit, and the supervisor core that executes the loaded words; and the one mapping that
// holds the memories of a device's tiles.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ryn_driver/device_interface.hpp"
#include "ryn_exchange/host.hpp"

namespace ryn_sim {

// One tile's memory, [0x4C000, 0xE8000), in 4 KiB chunks. A chunk that nothing has
// written reads as the memory's fill: zero, or the poison word (a NaN as a float) in
// every word, which an executing device starts with so that a program reading words it
// never wrote gets no convenient zeros. Chunks are allocated on the first write that
// leaves them different from a whole chunk of fill or zeros. The chunk table has a fixed
// size, so one thread may allocate chunks of a tile while others read chunks that
// already exist.
//
// Allocated chunks live at their own offset in one stretch of the memory's whole size
// (a slice of a TileStorage, or a mapping of its own made on the first allocation;
// pages nothing touches take no memory), so a range whose chunks are all allocated is
// one contiguous span that kernels and copies work on in place.
class TileMemory {
 public:
  static constexpr std::uint32_t start = ryn_driver::tile_memory_start;
  static constexpr std::uint32_t end = ryn_driver::tile_memory_end;
  static constexpr std::uint32_t size = end - start;
  static constexpr std::uint32_t chunk = 0x1000;
  static constexpr std::size_t chunk_count = size / chunk;
  // The word unwritten memory of an executing device reads as: a signalling NaN.
  static constexpr std::uint32_t poison_word = 0xFFBADBAD;

  enum class Fill : std::uint8_t { zero, poison };

  // `storage`: `size` bytes that outlive the memory (a TileStorage slice), or null for
  // a mapping of its own.
  explicit TileMemory(Fill fill = Fill::zero, std::uint8_t* storage = nullptr);
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;
  TileMemory(TileMemory&&) = default;
  TileMemory& operator=(TileMemory&&) = default;

  // [address, address + size) lies in the memory (addresses of any width: sums of 32-bit
  // operands need no check of their own).
  static bool contains(std::uint64_t address, std::uint64_t size);
  // A word address the memory holds: a multiple of 4 inside it.
  static bool holds_word(std::uint64_t address) { return address % 4 == 0 && address >= start && address < end; }

  // The caller keeps accesses inside the memory (see `contains`).
  std::uint32_t read_word(std::uint32_t address) const;
  void write_word(std::uint32_t address, std::uint32_t value);
  void read(std::uint32_t address, std::span<std::uint8_t> out) const;
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> bytes(std::uint32_t address, std::uint32_t size) const;
  // Copies `size` bytes from another tile's memory (memmove semantics within one tile).
  void copy_from(const TileMemory& source, std::uint32_t from, std::uint32_t to, std::uint32_t size);
  // Allocates every chunk that [address, address + size) touches, so that later writes
  // there allocate nothing.
  void reserve(std::uint32_t address, std::uint32_t size);
  // [address, address + size) in place, for reading and writing: allocates every chunk
  // it touches (as `reserve`), so the span stays valid until the memory is zeroed or
  // cleared.
  std::span<std::uint8_t> span(std::uint32_t address, std::uint32_t size);
  // Writes zeros over [address, address + size): whole chunks point at shared zeros.
  void zero(std::uint32_t address, std::uint32_t size);

  // The bytes of chunk `index` (counted from `start`): allocated, or a shared chunk of
  // fill or zeros. Never null.
  const std::uint8_t* chunk_data(std::size_t index) const { return view_[index]; }
  std::size_t allocated_chunks() const;
  Fill fill() const { return fill_; }
  // Forgets every write: the memory reads as its fill again.
  void clear();

 private:
  struct Unmap {
    void operator()(std::uint8_t* p) const;
  };

  std::uint8_t* writable_chunk(std::size_t index);
  std::uint8_t* storage();
  // Whether every chunk of [address, address + size) is allocated.
  bool allocated(std::uint32_t address, std::uint32_t size) const;
  std::uint8_t* at(std::uint32_t address) const { return storage_ + (address - start); }

  Fill fill_;
  std::array<const std::uint8_t*, chunk_count> view_;
  std::array<bool, chunk_count> owned_{};
  std::uint8_t* storage_ = nullptr;
  std::unique_ptr<std::uint8_t, Unmap> own_storage_;
};

// The memories of a device's tiles in one mapping, tile t's at t x TileMemory::size.
// Pages nothing touches take no memory. A released mapping is kept (one at most) for the
// next storage of the same size, pages and all, so that a process that opens the device
// again does not fault every page in anew; what a kept page holds is never read, as a
// chunk is copied whole from what it read as when it is allocated.
class TileStorage {
 public:
  explicit TileStorage(std::size_t tiles);
  ~TileStorage();
  TileStorage(const TileStorage&) = delete;
  TileStorage& operator=(const TileStorage&) = delete;

  std::uint8_t* tile(std::size_t index) const { return data_ + index * TileMemory::size; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// Run states of a context, as the debug unit reports them.
enum ContextState : std::uint32_t { inactive = 0, running = 1, stopped = 2, trapped = 3 };

struct Context {
  std::uint32_t state = inactive;
  std::uint32_t status = 0;
  std::uint32_t program_counter = 0;
  bool operator==(const Context&) const = default;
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

// What the supervisor core is doing (executing mode).
enum class CoreState : std::uint8_t {
  Idle,       // not started
  Ready,      // steps on
  Barrier,    // waits at a sync word for its barrier generation
  HostUnits,  // waits at `sync 0` for the host link
  Paused,     // before a word that touches memory, until the exchange is resolved
  Parked,     // in the host-phase follower loop, advanced a generation at a time
  Halted,     // completed, or stopped by a tile exception
};

// Special registers the core keeps (160 and 166), and the two it accepts only 0 for.
namespace special {
inline constexpr std::uint8_t host_mux = ryn_exchange::kHostMuxSpecial;          // the host multiplexer of a host phase
inline constexpr std::uint8_t host_units = ryn_exchange::kHostWordCountSpecial;  // units the host link is to move
inline constexpr std::uint8_t a4 = 0xA4;
inline constexpr std::uint8_t a7 = 0xA7;
}  // namespace special

// The architectural state of a tile's supervisor.
struct Core {
  std::array<std::uint32_t, 16> registers{};
  std::uint32_t pc = 0;
  // The cycle counter: modelled work only (see costs.hpp).
  std::uint64_t cycles = 0;
  // Exchange-schedule cycles since the core's last barrier release.
  std::uint64_t exchange_cycle = 0;
  std::uint32_t host_mux = 0;
  std::uint32_t host_units = 0;
  // The barrier generation of the core's next arrival.
  std::uint64_t next_generation = 0;
  // Words executed, follower-loop iterations of the fast path included.
  std::uint64_t words = 0;
  CoreState state = CoreState::Idle;
  bool operator==(const Core&) const = default;
};

struct Tile {
  explicit Tile(TileMemory::Fill fill = TileMemory::Fill::zero, std::uint8_t* storage = nullptr)
      : memory(fill, storage) {}
  TileMemory memory;
  std::array<Context, ryn_driver::tile_contexts> contexts{};
  DebugUnit debug;
  Core core;
  bool loaded = false;
};

}  // namespace ryn_sim
