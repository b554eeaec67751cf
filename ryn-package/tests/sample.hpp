/*
 * Supplies deterministic test bytes and one fixed Application. `pattern` yields drifting bytes
 * that compress, and `noise` yields bytes that do not. `sample_application` builds two tile images
 * over three blobs (patterned code, zeros, empty), with bindings, a two-page host exchange, entry
 * points and configuration writes. Tests copy it and change one field at a time.
 */
#pragma once
// A small package that passes validation and uses every kind of field, for tests.

#include <cstdint>
#include <random>
#include <vector>

#include "ryn_package/application.hpp"

namespace ryn_package::testing {

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Byte i is seed + 7i + i/256, wrapped to 8 bits: for seed 1, byte 0x100 is 1 + 0x700 + 1, low
  // byte 0x02.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// Incompressible bytes: the low byte of each draw of a Mersenne twister seeded with
// `seed`.
inline std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

inline Application sample_application() {
  Application app;
  app.compiler_version = "0.1.0-test";
  std::uint64_t code = app.add_blob(pattern(0x400, 1));
  std::uint64_t zeros = app.add_blob(std::vector<std::uint8_t>(0x800, 0));
  std::uint64_t empty = app.add_blob({});
  // Tile 3's zeros segment reads 0x700 bytes from offset 0x100, ending exactly at the 0x800-byte
  // blob end; tile 5 loads the second half of the 0x400-byte code blob.
  app.tiles = {
      TileImage{3, 0x4C010, 0, 0x4C800,
                {Segment{0x4C010, 0x400, code, 0, 0x400, 5}, Segment{0x58000, 0x1000, zeros, 0x100, 0x700, 7},
                 Segment{0x4C000, 0, empty, 0, 0, 1}}},
      TileImage{5, 0x4C010, 0, 0x4C900, {Segment{0x4C010, 0x200, code, 0x200, 0x200, 5}}},
  };
  app.inputs = {Binding{"left", "f32", {64, 64}, {RegionSlice{3, 0xA0000, 0, 0x4000}, RegionSlice{5, 0xA0000, 0x4000, 0x4000}}}};
  app.outputs = {Binding{"runtime-completion", "u32", {1}, {RegionSlice{3, 0x4C800, 0, 4}}}};
  app.weights = {Binding{"right", "f32", {64}, {RegionSlice{5, 0xB0000, 0, 0x100}}}};
  app.host_exchange = HostExchange{
      23, 0, 0x10, {HostPage{0, 0x1000}, HostPage{1, 0x2000}}, {1, 0},
      {HostCall{"initialize", 1, 1, {HostSlice{1, 0, 0, 0x100}}, {}, 1},
       HostCall{"graph", 2, 3, {HostSlice{1, 0x100, 0, 0x1000}}, {HostSlice{0, 0x100, 0, 0x20}}, 4}}};
  app.entry_points = {EntryPoint{"graph", 0, 1}, EntryPoint{"alternate", 7, 0}};
  app.device_config_writes = {DeviceConfigWrite{0x302C, 1}, DeviceConfigWrite{0x3030, 0}};
  return app;
}

}  // namespace ryn_package::testing
