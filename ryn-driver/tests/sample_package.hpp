#pragma once
// Packages shaped like packaged GEMM programs, for loader tests and the benchmark: every
// tile has an entry stub at 0x4C010, the shared runtime code, its own control program,
// a host runtime block, exchange plans, static template data and initial data.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "ryn_package/application.hpp"

namespace ryn_driver::testing {

// Runtime from 0x4C018 (below the exchange window), the host runtime block at 0x50200,
// exchange plans at 0x58000, template data at 0x5C000, the control program at 0x60000
// and initial data in the next 16 KiB element after it.
struct TileShape {
  std::uint32_t runtime_bytes = 0x2000;   // shared by every tile; at most 0x3F00
  std::uint32_t program_bytes = 0x1000;   // per tile, plus up to 1 KiB varying by tile
  std::uint32_t plan_bytes = 0x800;       // per tile; at most 0x4000
  std::uint32_t data_memory = 0x1000;     // initial data ...
  std::uint32_t data_file = 0x400;        // ... of which these bytes come from a blob
};

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// A minimal ELF32 tile bootloader image: one load segment of `bytes` bytes at 0x4C000.
inline std::vector<std::uint8_t> bootloader_elf(std::uint32_t bytes) {
  std::vector<std::uint8_t> elf(52 + 32, 0);
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) elf[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put(16, 2, 2);    // executable
  put(18, 248, 2);  // machine
  put(20, 1, 4);
  put(24, 0x4C000, 4);
  put(28, 52, 4);  // program headers right after the file header
  put(40, 52, 2);
  put(42, 32, 2);
  put(44, 1, 2);
  put(46, 40, 2);
  put(52, 1, 4);  // one load segment
  put(56, 84, 4);
  put(60, 0x4C000, 4);
  put(64, 0x4C000, 4);
  put(68, bytes, 4);
  put(72, bytes, 4);
  put(76, 5, 4);
  put(80, 4, 4);
  auto code = pattern(bytes, 42);
  elf.insert(elf.end(), code.begin(), code.end());
  return elf;
}

inline ryn_package::Application sample_package(std::uint32_t tiles, TileShape shape = {}) {
  using ryn_package::Segment;
  ryn_package::Application app;
  const std::uint64_t stub = app.add_blob(pattern(8, 1));
  const std::uint64_t runtime = app.add_blob(pattern(shape.runtime_bytes, 2));
  const std::uint64_t templates = app.add_blob(pattern(0x200, 3));
  const std::uint32_t program_base = 0x60000;
  const std::uint32_t data_base = program_base + (shape.program_bytes + 1024 + 0x3FFF) / 0x4000 * 0x4000;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const std::uint32_t program_size = shape.program_bytes + (t * 40) % 1024;
    const std::uint64_t program = app.add_blob(pattern(program_size, 100 + t));
    const std::uint64_t plans = app.add_blob(pattern(shape.plan_bytes, 5000 + t));
    const std::uint64_t data = app.add_blob(pattern(shape.data_file, 9000 + t));
    const std::uint64_t host = app.add_blob(pattern(0x20, 7));
    ryn_package::TileImage image;
    image.physical_tile = t;
    image.entry_point = 0x4C010;
    image.command_address = 0x50160;
    image.diagnostic_address = 0x50200;
    image.segments = {
        Segment{0x4C010, 8, stub, 0, 8, 5},
        Segment{0x4C018, shape.runtime_bytes, runtime, 0, shape.runtime_bytes, 5},
        Segment{program_base, program_size, program, 0, program_size, 5},
        Segment{0x50200, 0x6E0, host, 0, 0x20, 7},
        Segment{0x58000, shape.plan_bytes, plans, 0, shape.plan_bytes, 7},
        Segment{0x5C000, 0x200, templates, 0, 0x200, 1},
        Segment{data_base, shape.data_memory, data, 0, shape.data_file, 3},
    };
    app.tiles.push_back(std::move(image));
  }
  return app;
}

}  // namespace ryn_driver::testing
