#pragma once
// Hand-made tile programs for the simulator's tests: word builders over ryn_exchange's
// encoders, a minimal static runtime that starts them, placement into a simulator in
// executing mode, and reads through the driver's tile debug.

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_driver/device.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_exchange/topology.hpp"
#include "ryn_sdk/native_traps.hpp"
#include "ryn_sim/costs.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/log.hpp"

namespace ryn_sim::testing {

namespace ex = ryn_exchange;
using ryn_sdk::NativeTrap;

inline constexpr std::uint32_t kEntry = ryn_driver::loading::secondary_loader_address;
// Where the test programs begin: the runtime's entry routine branches there.
inline constexpr std::uint32_t kProgram = 0x78000;

inline std::uint32_t setzi(std::uint8_t r, std::uint32_t value) { return ex::encode_setzi_m(r, value).value(); }
inline std::uint32_t add(std::uint8_t d, std::uint8_t s, std::int32_t value) {
  return ex::encode_add_m_immediate(d, s, value).value();
}
inline std::uint32_t ld32(std::uint8_t d, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  return ex::encode_ld32_m_immediate(d, base, delta, offset).value();
}
inline std::uint32_t st32(std::uint8_t s, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  return ex::encode_st32_m_immediate(s, base, delta, offset).value();
}
inline std::uint32_t br(std::uint8_t r) { return ex::encode_br_m(r).value(); }
inline std::uint32_t brz(std::uint8_t r, std::uint32_t target) { return ex::encode_brz_m_immediate(r, target).value(); }
inline std::uint32_t call(std::uint8_t r, std::uint32_t target) { return ex::encode_call_m_immediate(r, target).value(); }
inline std::uint32_t put(std::uint8_t special, std::uint8_t r) { return ex::encode_put_special_m(special, r).value(); }
inline std::uint32_t send(std::uint32_t count, std::uint32_t direction, std::uint32_t address) {
  return ex::encode_send(count - 1, direction, address / 4).value();
}
inline std::uint32_t native(NativeTrap trap) { return ryn_sdk::native_trap_word(trap); }

// The logical number of a physical tile of the Q450.
inline std::uint32_t logical_tile(std::uint32_t physical) {
  for (std::uint16_t l = 0; l < ryn_sim::q450_tiles; ++l) {
    if (ryn_exchange::q450_logical_to_physical(l) == physical) return l;
  }
  return physical;
}

// A static runtime laid out as packaging lays out the real one, so that programs may
// call the runtime's native routines: the entry stub at 0x4C010 branches to the entry
// routine, which fills the state block, starts the runtime and branches to kProgram.
// Its routines begin with the words the descriptor's checks recognise.
struct Runtime {
  static constexpr std::uint32_t entry = 0x6C000;
  static constexpr std::uint32_t worker_barrier = 0x6C100;
  static constexpr std::uint32_t complete = 0x6C110;
  static constexpr std::uint32_t host_run = 0x6C140;
  static constexpr std::uint32_t repeat_call = 0x6C180;
  static constexpr std::uint32_t descriptor = 0x6C1C0;
  static constexpr std::uint32_t state = 0x6C200;
  static constexpr std::uint32_t stack_bottom = 0x6C300;
  static constexpr std::uint32_t stack_top = 0x6C400;
  // The host runtime block: the completion word, then the worker areas from + 0xE0.
  static constexpr std::uint32_t completion_word = 0x4C018;
  static constexpr std::uint32_t worker_base = completion_word + 0xE0;
  static constexpr std::uint32_t staging = 0x50180;
  // Cycles from the start to the program's first word: the stub, the entry routine's
  // fifteen words, start-up and the branch.
  static constexpr std::uint64_t startup_cycles = 18 * costs::word + costs::native_call;
  static constexpr std::uint64_t startup_words = 19;

  // The words of the runtime, by address.
  static std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> parts(std::uint32_t tile) {
    auto trap = [](NativeTrap t) { return native(t); };
    const std::uint32_t host_next = host_run + 4, host_returned = host_run + 24, host_done = host_run + 36;
    const std::uint32_t repeat_done = repeat_call + 16;
    std::vector<std::uint32_t> descriptor_words = {
        0x534E5952,  // "RYNS"
        state,
        complete,
        0,
        (state / 32) << 16,                                   // entry 0 words from the base, state / 32
        (stack_bottom / 16) | (descriptor / 8) << 16,
        6 | 1 << 8 | 16u << 16,                               // workers, version, state words
        worker_barrier / 4,
        (host_run - entry) / 4,                               // below 0x1000 words: no split
        repeat_call,
        stack_top,
    };
    return {
        {kEntry, {setzi(0, entry), br(0)}},
        {entry,
         {setzi(15, 0), setzi(11, stack_top), setzi(1, state), setzi(2, kProgram), setzi(3, 8 * logical_tile(tile)),
          setzi(4, worker_base), setzi(5, 8 * (tile + 1)), setzi(6, staging), setzi(7, completion_word),
          st32(2, 1, 15, 0), st32(3, 1, 15, 1), st32(4, 1, 15, 2), st32(5, 1, 15, 3), st32(6, 1, 15, 4),
          st32(7, 1, 15, 5), trap(NativeTrap::StaticStart), descriptor, br(2)}},
        {worker_barrier, {trap(NativeTrap::WorkerBarrier), state, br(7)}},
        {complete,
         {call(7, worker_barrier), setzi(1, state), ld32(2, 1, 15, 5), setzi(3, 1), st32(3, 2, 15, 0),
          trap(NativeTrap::StaticComplete), state}},
        {host_run,
         {call(7, worker_barrier), brz(2, host_done), trap(NativeTrap::HostPhaseEnter), state,
          setzi(10, host_returned), br(4), trap(NativeTrap::HostPhaseLeave), state, brz(15, host_next), br(9)}},
        {repeat_call, {brz(2, repeat_done), add(2, 2, -1), setzi(10, repeat_call), br(3), br(9)}},
        {descriptor, descriptor_words},
        {state, std::vector<std::uint32_t>(16, 0)},
        {completion_word, std::vector<std::uint32_t>(0x6E0 / 4, 0)},
    };
  }
};

// The completion trap with the runtime's state block: the supervisor stops in run
// state 3.
inline std::vector<std::uint32_t> complete() { return {native(NativeTrap::StaticComplete), Runtime::state}; }
// The jump to the runtime's completion routine, as generated programs end.
inline std::vector<std::uint32_t> jump_to_complete() { return {setzi(0, Runtime::complete), br(0)}; }

// A word list that grows at a fixed tile address.
struct Program {
  std::uint32_t address = kProgram;
  std::vector<std::uint32_t> words;

  std::uint32_t here() const { return address + 4 * static_cast<std::uint32_t>(words.size()); }
  Program& operator<<(std::uint32_t word) {
    words.push_back(word);
    return *this;
  }
  Program& operator<<(std::span<const std::uint32_t> more) {
    words.insert(words.end(), more.begin(), more.end());
    return *this;
  }
  Program& operator<<(const std::vector<std::uint32_t>& more) { return *this << std::span<const std::uint32_t>(more); }
};

inline std::vector<std::uint8_t> bytes_of(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(4 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) ryn_support::store_le32(bytes.data() + 4 * i, words[i]);
  return bytes;
}

// `count` words of a tile's memory from `address` on.
inline std::vector<std::uint32_t> words_of(const Tile& t, std::uint32_t address, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t k = 0; k < count; ++k) out.push_back(t.memory.read_word(address + 4 * k));
  return out;
}

inline void load(Simulator& sim, std::uint32_t tile, std::uint32_t address, std::span<const std::uint32_t> words) {
  sim.load_tile(tile, address, bytes_of(words));
}
inline void load_runtime(Simulator& sim, std::uint32_t tile) {
  for (const auto& [address, words] : Runtime::parts(tile)) load(sim, tile, address, words);
}
// The runtime and the program on a tile.
inline void load(Simulator& sim, std::uint32_t tile, const Program& program) {
  load_runtime(sim, tile);
  load(sim, tile, program.address, program.words);
}

inline std::shared_ptr<Simulator> executing(std::uint32_t tiles, Options options = {}) {
  options.tiles = tiles;
  options.mode = Mode::Executing;
  return std::make_shared<Simulator>(options);
}

// Runs one program on tile 0 of a one-tile device.
inline std::shared_ptr<Simulator> run_alone(const Program& program, Options options = {}) {
  auto sim = executing(1, options);
  load(*sim, 0, program);
  sim->start_loaded_tiles();
  return sim;
}

// The startup mark and the rendezvous, as the host session makes them; then each
// `acknowledge` is one more host acknowledgement.
inline void rendezvous(Simulator& sim) {
  sim.write_register(ryn_driver::reg::gs1, 1);
  sim.write_register(ryn_driver::reg::gs2, 1);
}
inline void acknowledge(Simulator& sim) { sim.write_register(ryn_driver::reg::gs2, 1); }

// A driver device on a simulator, for reads through tile debug.
inline ryn_driver::Device open_device(const std::shared_ptr<Simulator>& sim) {
  auto device = ryn_driver::Device::open_with(port(sim), "sim:test");
  if (!device) {
    ADD_FAILURE() << device.error().display();
    std::abort();
  }
  return std::move(*device);
}

// Host memory attached to the simulated device under a page index.
struct AttachedPage {
  std::vector<std::uint8_t> bytes;
  AttachedPage(Simulator& sim, std::uint32_t index, std::size_t size = 4096) : bytes(size, 0) {
    int fd = sim.open("sim:test", ryn_driver::device_open_flags);
    ryn_driver::AttachBufferData attach{index, static_cast<std::uint32_t>(size),
                                        reinterpret_cast<std::uintptr_t>(bytes.data())};
    EXPECT_EQ(sim.control(fd, ryn_driver::request::attach_buffer, reinterpret_cast<std::uintptr_t>(&attach)), 0);
  }
};

// A "tile exception" event of the simulated device, its fields as texts.
struct LoggedException {
  std::string tile;
  std::string exception;
  std::string pc;
  std::string explanation;
  bool operator==(const LoggedException&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const LoggedException& e) {
    return out << e.tile << " " << e.exception << " " << e.pc << " " << e.explanation;
  }
};

// The tile exceptions a capture holds, in order; each an ERROR event of `ryn_sim`.
inline std::vector<LoggedException> logged_exceptions(const ryn_support::log::Capture& capture) {
  auto text = [](const ryn_support::log::Event& event, const char* name) -> std::string {
    const ryn_support::log::Value* value = event.field(name);
    if (value == nullptr) return "<none>";
    if (const auto* s = std::get_if<std::string>(&value->data)) return *s;
    return value->to_text();
  };
  std::vector<LoggedException> out;
  for (const auto& event : capture.with_message("tile exception")) {
    EXPECT_EQ(event.level, ryn_support::log::Level::Error);
    EXPECT_EQ(event.target, "ryn_sim");
    out.push_back({text(event, "tile"), text(event, "exception"), text(event, "pc"), text(event, "explanation")});
  }
  return out;
}

// The counts of the "tile exceptions not logged" events a capture holds, in order.
inline std::vector<std::string> unlogged_counts(const ryn_support::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.with_message("tile exceptions not logged")) {
    EXPECT_EQ(event.level, ryn_support::log::Level::Error);
    out.push_back(event.field("count") ? event.field("count")->to_text() : "<none>");
  }
  return out;
}

}  // namespace ryn_sim::testing
