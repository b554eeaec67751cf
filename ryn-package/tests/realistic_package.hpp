#pragma once
// A package shaped and sized like a packaged GEMM, for the benchmark and the reader's
// fuzz seeds: per tile an entry stub, a shared support image, its exchange plans, a
// control program shared by the tiles of one role, a host runtime block and initial
// data; bindings over all tiles and a host exchange with "initialize" and "graph".
// Blobs of code, plans and formula data compress; stubs, host blocks and the noise
// data of one tile in eight are stored raw.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ryn_package/application.hpp"
#include "sample.hpp"

namespace ryn_package::testing {

namespace realistic {

using Bytes = std::vector<std::uint8_t>;

inline void put_word(Bytes& out, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

// Tile code: instruction words from a small vocabulary with tile-dependent immediates.
inline Bytes control_program(std::uint32_t seed, std::size_t words) {
  std::mt19937 random(seed);
  static constexpr std::uint32_t opcodes[] = {0x40000000, 0x41800000, 0x43A00000, 0x40C00000, 0x78000000,
                                              0x42100000, 0x44200000, 0x46300000};
  Bytes out;
  out.reserve(words * 4);
  std::uint32_t address = 0x58000 + seed * 0x40;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t op = opcodes[random() % std::size(opcodes)];
    std::uint32_t imm = (random() % 4 == 0) ? (address += 0x24) & 0xFFFFF : random() % 16;
    put_word(out, op | imm);
  }
  return out;
}

// Exchange rows: nine words, opened and closed by fixed words, mostly zero padding.
inline Bytes exchange_plans(std::uint32_t seed, std::size_t rows) {
  std::mt19937 random(seed * 31 + 7);
  Bytes out;
  out.reserve(rows * 36);
  for (std::size_t r = 0; r < rows; ++r) {
    put_word(out, 0x41800003);
    std::size_t used = 1 + random() % 5;
    for (std::size_t i = 0; i < used; ++i) put_word(out, 0x78000000 | ((random() & 0x3FFF) << 3) | 3);
    put_word(out, 0x43A00000);
    for (std::size_t i = used + 2; i < 9; ++i) put_word(out, 0);
  }
  return out;
}

// Initial FP32 data of a block, from the operand formula.
inline Bytes block_data(std::uint32_t block, std::size_t values) {
  Bytes out;
  out.reserve(values * 4);
  for (std::size_t i = 0; i < values; ++i) {
    float v = static_cast<float>((block * 131 + i * 17) % 97) / 8.0f - 6.0f;
    std::uint32_t w;
    std::memcpy(&w, &v, 4);
    put_word(out, w);
  }
  return out;
}

}  // namespace realistic

inline Application realistic_package(std::uint32_t tiles) {
  using namespace realistic;
  Application app;
  std::uint64_t stub = app.add_blob(control_program(0, 4));
  std::uint64_t support = app.add_blob(control_program(1, 6 * 1024));  // one linked support image
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    // Tiles of one role share their program: 1 in 4 tiles brings a new one.
    std::uint64_t program = app.add_blob(control_program(1000 + tile / 4, 6 * 1024 + (tile / 4 % 7) * 512));
    std::uint64_t plans = app.add_blob(exchange_plans(tile, 400 + tile % 64));
    std::uint64_t data = app.add_blob(tile % 8 == 7 ? noise(0x4000, tile) : block_data(tile, 4096));
    std::uint64_t host = app.add_blob(noise(0x20, ~tile));
    const auto& sizes = app.blobs;
    auto size32 = [&](std::uint64_t blob) { return static_cast<std::uint32_t>(sizes[blob].bytes.size()); };
    app.tiles.push_back(TileImage{tile, 0x4C010, 0, 0x54000,
                                  {Segment{0x4C010, 0x10, stub, 0, 0x10, 5},
                                   Segment{0x4C020, size32(support), support, 0, size32(support), 5},
                                   Segment{0x54000, 0x6E0, host, 0, 0x20, 7},
                                   Segment{0x58000, size32(plans), plans, 0, size32(plans), 7},
                                   Segment{0x60000, size32(program), program, 0, size32(program), 5},
                                   Segment{0xA0000, size32(data), data, 0, size32(data), 3}}});
  }
  app.inputs = {Binding{"left", "f32", {2048, 2048}, {}}};
  app.outputs = {Binding{"runtime-completion", "u32", {1}, {RegionSlice{0, 0x54000, 0, 4}}}};
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    app.inputs[0].slices.push_back(RegionSlice{tile, 0xB0000, tile * 0x4000ull, 0x4000});
  }
  app.host_exchange = HostExchange{
      23, 0, 0, {HostPage{0, 0x1000}, HostPage{1, 0x10000}}, {0, 1},
      {HostCall{"initialize", 1, 2, {}, {}, 1},
       HostCall{"graph", 2, 4, {HostSlice{1, 0, 0, 0x4000}}, {HostSlice{1, 0x8000, 0, 4}}, 1}}};
  app.entry_points = {EntryPoint{"graph", 0, 1}};
  return app;
}

}  // namespace ryn_package::testing
