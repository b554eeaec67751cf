#pragma once
// Hand-made tile programs for the simulator's tests: word builders over ryn_exchange's
// encoders, placement into a simulator in executing mode, and reads through the
// driver's tile debug.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ryn_driver/device.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_sdk/native_traps.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim::testing {

namespace ex = ryn_exchange;
using ryn_sdk::NativeTrap;

inline constexpr std::uint32_t kEntry = ryn_driver::loading::secondary_loader_address;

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

// The completion routine's trap and its operand: the supervisor stops in run state 3.
inline std::vector<std::uint32_t> complete() { return {native(NativeTrap::StaticComplete), 0}; }

// A word list that grows at a fixed tile address.
struct Program {
  std::uint32_t address = kEntry;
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
inline void load(Simulator& sim, std::uint32_t tile, const Program& program) {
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

}  // namespace ryn_sim::testing
