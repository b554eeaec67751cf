// Fuzzes a package from writer to device: the input chooses a hostile but well-formed
// package (64, 128 or all 1,472 tiles in any order, segments of any size, gaps and blob
// offsets, empty and shared blobs, raw and compressed content, bindings, host pages in
// any order, calls with any number of phases), which is written, read back, loaded onto
// a simulated Q450 and driven through a host exchange session. A package that passes
// validation must come through every step: read back equal, loaded with every tile's
// memory equal to its `tile_image` (before and after the session), every call streamed
// and collected at its output extent, and no protocol breach noticed by the device.
// The autoloader starts the bootloader on tiles 0 to n - 1 of an n-tile package, so a
// package the device can take names exactly those tiles; now and then one tile lies
// elsewhere on the chip or beyond it, and the loader must refuse the package before it
// touches the device.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "ryn_driver/host.hpp"
#include "ryn_driver/loader.hpp"
#include "ryn_package/application.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_sim/simulator.hpp"
#include "ryn_support/log.hpp"
#include "sample_package.hpp"

namespace {

using namespace ryn_package;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t loader_start = ryn_driver::loading::secondary_loader_address;
constexpr std::uint32_t bootloader_bytes = 1024;

Bytes blob_bytes(FuzzedDataProvider& in) {
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, in.ConsumeBool() ? 0x400 : 0x20000);
  const auto seed = in.ConsumeIntegral<std::uint32_t>();
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return Bytes(size, 0);
    case 1: return ryn_driver::testing::pattern(size, seed);  // incompressible: stored raw
    case 2: {
      Bytes b(size);
      for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i / 7 + seed) % 5);
      return b;
    }
    default: return in.ConsumeBytes<std::uint8_t>(size);
  }
}

std::string name(FuzzedDataProvider& in, std::string_view prefix, std::size_t i) {
  return std::string(prefix) + std::to_string(i) + std::string(in.ConsumeIntegralInRange<std::size_t>(0, 3), 'x');
}

// One tile: a first segment at the loader's start address, then segments upwards with
// gaps, each taking any part of any blob, and zero-size segments anywhere above it.
TileImage tile_image(FuzzedDataProvider& in, const Application& app, std::uint32_t physical) {
  TileImage tile{physical, loader_start, in.ConsumeIntegral<std::uint32_t>(), in.ConsumeIntegral<std::uint32_t>(), {}};
  const std::uint32_t span = in.ConsumeBool() ? 0x8000 : tile_memory_end - loader_start;
  std::uint32_t address = loader_start;
  const int count = in.ConsumeIntegralInRange(1, 5);
  for (int s = 0; s < count && address < loader_start + span; ++s) {
    const std::uint32_t room = loader_start + span - address;
    const auto memory = in.ConsumeIntegralInRange<std::uint32_t>(s == 0 ? 0 : 1, std::min<std::uint32_t>(room, 0x30000));
    const auto blob = in.ConsumeIntegralInRange<std::size_t>(0, app.blobs.size() - 1);
    const auto blob_size = app.blobs[blob].bytes.size();
    const auto file = in.ConsumeIntegralInRange<std::uint64_t>(0, std::min<std::uint64_t>(memory, blob_size));
    const auto offset = in.ConsumeIntegralInRange<std::uint64_t>(0, blob_size - file);
    tile.segments.push_back(Segment{address, memory, blob, offset, static_cast<std::uint32_t>(file),
                                    in.ConsumeIntegral<std::uint32_t>()});
    address += memory;
    address += std::min<std::uint32_t>(loader_start + span - address, in.ConsumeIntegralInRange<std::uint32_t>(0, 0x2000));
  }
  if (in.ConsumeBool()) {
    const auto at = in.ConsumeIntegralInRange<std::uint32_t>(loader_start, tile_memory_end);
    tile.segments.push_back(Segment{at, 0, in.ConsumeIntegralInRange<std::size_t>(0, app.blobs.size() - 1), 0, 0, 1});
  }
  // Segments in any order.
  std::shuffle(tile.segments.begin(), tile.segments.end(), std::mt19937(in.ConsumeIntegral<std::uint32_t>()));
  return tile;
}

std::vector<Binding> bindings(FuzzedDataProvider& in, const Application& app, std::size_t& names) {
  std::vector<Binding> out(in.ConsumeIntegralInRange(0, 2));
  for (Binding& b : out) {
    b.name = name(in, "binding", names++);
    b.dtype = in.ConsumeBool() ? "f32" : "u32";
    b.shape.resize(in.ConsumeIntegralInRange(0, 3), in.ConsumeIntegralInRange<std::uint32_t>(1, 64));
    b.slices.resize(in.ConsumeIntegralInRange(0, 4));
    for (RegionSlice& s : b.slices) {
      s.tile = app.tiles[in.ConsumeIntegralInRange<std::size_t>(0, app.tiles.size() - 1)].physical_tile;
      s.size = in.ConsumeIntegralInRange<std::uint32_t>(0, 0x1000);
      s.tile_address = in.ConsumeIntegralInRange<std::uint32_t>(tile_memory_start, tile_memory_end - static_cast<std::uint32_t>(s.size));
      s.file_offset = in.ConsumeIntegralInRange<std::uint64_t>(0, 0x10000);
    }
  }
  return out;
}

// Pages with distinct indexes, attached in any order, some never; calls whose slices
// stay inside their pages and whose phases the session allows.
HostExchange host_exchange(FuzzedDataProvider& in) {
  HostExchange h;
  h.startup_mark = in.ConsumeIntegralInRange<std::uint32_t>(0, 0xFFFF);
  std::set<std::uint32_t> indexes;
  const int pages = in.ConsumeIntegralInRange(1, 4);
  for (int p = 0; p < pages; ++p) {
    std::uint32_t index = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 7) : in.ConsumeIntegral<std::uint32_t>();
    while (indexes.contains(index)) ++index;
    indexes.insert(index);
  }
  for (std::uint32_t index : indexes) {
    // Now and then a page larger than the device attaches (and than memory holds).
    const std::uint64_t size = in.ConsumeIntegralInRange(0, 15) == 0
                                   ? (std::uint64_t{1} << 32) + in.ConsumeIntegralInRange<std::uint64_t>(0, 1) * (std::uint64_t{1} << 40)
                                   : in.ConsumeIntegralInRange<std::uint64_t>(4, 0x10000);
    h.pages.push_back(HostPage{index, size});
  }
  std::shuffle(h.pages.begin(), h.pages.end(), std::mt19937(in.ConsumeIntegral<std::uint32_t>()));
  for (const HostPage& page : h.pages) {
    if (in.ConsumeIntegralInRange(0, 3) != 0) h.attach_order.push_back(page.index);
  }
  std::shuffle(h.attach_order.begin(), h.attach_order.end(), std::mt19937(in.ConsumeIntegral<std::uint32_t>()));

  const HostPage& command = h.pages[in.ConsumeIntegralInRange<std::size_t>(0, h.pages.size() - 1)];
  h.command_page = command.index;
  h.command_offset = in.ConsumeIntegralInRange<std::uint64_t>(0, command.size - 4);

  // Output slices mostly follow one another: the session refuses outputs with bytes that
  // no slice sends.
  auto slices = [&](bool outputs) {
    std::vector<HostSlice> out(in.ConsumeIntegralInRange(0, 3));
    std::uint64_t end = 0;
    for (HostSlice& s : out) {
      const HostPage& page = h.pages[in.ConsumeIntegralInRange<std::size_t>(0, h.pages.size() - 1)];
      s.page = page.index;
      s.size = in.ConsumeIntegralInRange<std::uint64_t>(0, page.size);
      s.page_offset = in.ConsumeIntegralInRange<std::uint64_t>(0, page.size - s.size);
      s.file_offset = outputs && in.ConsumeBool() ? end : in.ConsumeIntegralInRange<std::uint64_t>(0, 0x4000);
      end = s.file_offset + s.size;
    }
    return out;
  };
  h.calls.resize(in.ConsumeIntegralInRange(0, 3));
  for (std::size_t i = 0; i < h.calls.size(); ++i) {
    HostCall& c = h.calls[i];
    static constexpr const char* names[] = {"initialize", "graph"};
    c.name = in.ConsumeBool() ? names[i % 2] : "call" + std::to_string(i);
    c.command = in.ConsumeIntegral<std::uint32_t>();
    c.inputs = slices(false);
    c.outputs = slices(true);
    c.phases = in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(2 * (c.inputs.size() + c.outputs.size()) + 2));
    c.invocations = in.ConsumeIntegralInRange<std::uint32_t>(1, 4);
  }
  return h;
}

Application generate(FuzzedDataProvider& in) {
  Application app;
  app.compiler_version = "fuzz-" + std::to_string(in.ConsumeIntegral<std::uint16_t>());
  const int blobs = in.ConsumeIntegralInRange(1, 6);
  for (int b = 0; b < blobs; ++b) app.add_blob(blob_bytes(in));
  // The host exchange before the tiles, whose number varies most: a whole chip of tiles
  // takes most of an input, and the exchange still gets its choices.
  app.host_exchange = host_exchange(in);

  // Physical tiles 0 to 63 or 0 to 127, now and then the whole chip as packaged programs
  // use it, in any order; now and then one of them moved beyond the tiles the bootloader
  // starts on: elsewhere on the chip or past its end.
  const int shape = in.ConsumeIntegralInRange(0, 15);
  std::vector<std::uint32_t> numbers(shape == 15 ? ryn_sim::q450_tiles : shape % 2 == 1 ? 64 : 128);
  std::iota(numbers.begin(), numbers.end(), 0u);
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(in.ConsumeIntegral<std::uint32_t>()));
  // (An input that has run out reads zeros: it takes the tiles unchanged.)
  if (in.ConsumeIntegralInRange(0, 7) == 7) {
    const auto count = static_cast<std::uint32_t>(numbers.size());
    const bool on_chip = count < ryn_sim::q450_tiles && in.ConsumeBool();
    numbers[in.ConsumeIntegralInRange<std::size_t>(0, numbers.size() - 1)] =
        on_chip ? in.ConsumeIntegralInRange<std::uint32_t>(count, ryn_sim::q450_tiles - 1)
                : in.ConsumeIntegralInRange<std::uint32_t>(count, 0xFFFFFFFF);
  }
  for (std::uint32_t physical : numbers) app.tiles.push_back(tile_image(in, app, physical));

  std::size_t names = 0;
  app.inputs = bindings(in, app, names);
  app.outputs = bindings(in, app, names);
  app.weights = bindings(in, app, names);
  app.entry_points.resize(in.ConsumeIntegralInRange(0, 2));
  for (EntryPoint& e : app.entry_points) {
    e = EntryPoint{name(in, "entry", names++), in.ConsumeIntegral<std::uint32_t>(), in.ConsumeIntegral<std::uint32_t>()};
  }
  // Configuration writes to registers no part of loading or the session uses.
  std::set<std::uint32_t> offsets;
  const int writes = in.ConsumeIntegralInRange(0, 3);
  for (int w = 0; w < writes; ++w) offsets.insert(0x7000 + 4 * in.ConsumeIntegralInRange<std::uint32_t>(0, 0x3FF));
  for (std::uint32_t offset : offsets) app.device_config_writes.push_back({offset, in.ConsumeIntegral<std::uint32_t>()});
  return app;
}

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void require_ok(const T& result) {
  if (!result) {
    std::fprintf(stderr, "unexpected failure: %s\n", result.error().display().c_str());
    __builtin_trap();
  }
}

// Whether a batch of 64 tiles takes more frames than the transport buffer holds, which
// the loader refuses: a batch of tiles all spanning their whole memory does.
bool exceeds_transport(const Application& app) {
  namespace ld = ryn_driver::loading;
  for (std::size_t first = 0; first < app.tiles.size(); first += ld::batch_tiles) {
    std::uint64_t cursor = ld::descriptor_area;
    for (std::size_t t = first; t < first + ld::batch_tiles; ++t) {
      auto image = app.tile_image(app.tiles[t].physical_tile);
      cursor += ryn_driver::framed_size(std::max<std::uint64_t>(image->size(), ld::minimum_image));
    }
    if (cursor > ld::transport_size) return true;
  }
  return false;
}

// Whether tile memory from `address` on holds `expected`, then zeros up to `end`.
// Compared chunk by chunk in place, with whole-range comparisons (byte loops and copies
// are slow under the fuzzer's instrumentation, and a whole chip holds 940 MB); a chunk
// that is the memory's shared chunk of zeros needs no comparison with zeros.
bool memory_holds(const ryn_sim::TileMemory& memory, std::uint32_t address, const Bytes& expected, std::uint32_t end) {
  using ryn_sim::TileMemory;
  static const Bytes zeros(TileMemory::chunk, 0);
  static const std::uint8_t* const shared_zeros = [] {
    const TileMemory fresh(TileMemory::Fill::zero);
    require(std::memcmp(fresh.chunk_data(0), zeros.data(), TileMemory::chunk) == 0);
    return fresh.chunk_data(0);
  }();
  for (std::uint32_t at = address; at < end;) {
    const std::size_t index = (at - tile_memory_start) / TileMemory::chunk;
    const std::size_t offset = (at - tile_memory_start) % TileMemory::chunk;
    const std::size_t n = std::min<std::size_t>(TileMemory::chunk - offset, end - at);
    const std::uint8_t* held = memory.chunk_data(index);
    const std::size_t done = at - address;
    const std::size_t from_image = done < expected.size() ? std::min(n, expected.size() - done) : 0;
    if (from_image != 0 && std::memcmp(held + offset, expected.data() + done, from_image) != 0) return false;
    if (n > from_image && held != shared_zeros &&
        std::memcmp(held + offset + from_image, zeros.data(), n - from_image) != 0) {
      return false;
    }
    at += static_cast<std::uint32_t>(n);
  }
  return true;
}

// Every tile of the package holds the bootloader's first words below the loader's
// start, then its image, then zeros; the tiles the bootloader did not start on hold
// nothing at all.
void require_images(const Application& app, const ryn_sim::Simulator& sim, const Bytes& bootloader) {
  const Bytes below_loader(bootloader.begin(), bootloader.begin() + (loader_start - tile_memory_start));
  std::vector<bool> loaded(sim.tile_count(), false);
  for (const TileImage& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile);
    require_ok(image);
    loaded[tile.physical_tile] = true;
    const auto& memory = sim.tile(tile.physical_tile).memory;
    require(memory.bytes(tile_memory_start, loader_start - tile_memory_start) == below_loader);
    require(memory_holds(memory, loader_start, *image, tile_memory_end));
  }
  for (std::uint32_t t = 0; t < sim.tile_count(); ++t) {
    if (loaded[t]) continue;
    const auto& memory = sim.tile(t).memory;
    require(memory.allocated_chunks() == 0);
    require(memory_holds(memory, tile_memory_start, {}, tile_memory_start + 0x1000));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ryn_support::log::uninstall();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Application app = generate(in);
  require_ok(app.validate());

  // Writer and reader.
  int fd = memfd_create("ryn_package_session_fuzz", MFD_CLOEXEC);
  require_ok(app.write(File(dup(fd))));
  lseek(fd, 0, SEEK_SET);
  auto read = Application::read(File(fd));
  require_ok(read);
  require(*read == app);

  // Loading.
  auto sim = std::make_shared<ryn_sim::Simulator>(ryn_sim::q450_tiles);
  sim->set_tracing(false);
  Bytes bootloader;
  {
    auto device = ryn_driver::Device::open_with(ryn_sim::port(sim), "sim:q450");
    require_ok(device);
    require_ok(device->initialize());
    auto loader = ryn_driver::Loader::create(*device, ryn_driver::testing::bootloader_elf(bootloader_bytes));
    require_ok(loader);
    bootloader = loader->bootloader();
    auto loaded = loader->load(*read, read->host_exchange.startup_mark);
    const auto tile_count = static_cast<std::uint32_t>(read->tiles.size());
    const auto beyond = std::find_if(read->tiles.begin(), read->tiles.end(), [&](const TileImage& tile) {
      return tile.physical_tile >= tile_count;
    });
    if (beyond != read->tiles.end()) {
      require(!loaded && loaded.error().display() == "invalid device data: tile " +
                                                         std::to_string(beyond->physical_tile) + " is beyond the " +
                                                         std::to_string(tile_count) +
                                                         " tiles the bootloader is installed on");
      require(sim->stage() == ryn_sim::Stage::Idle && sim->installed_tiles() == 0);
      require(sim->violations().empty());
      require(sim->attachments().empty());
      return 0;
    }
    if (exceeds_transport(*read)) {
      require(!loaded && loaded.error().display() == "invalid device data: tile batch exceeds transport");
      // Refused before the batch is announced; the transport is detached.
      require(sim->violations().empty());
      require(sim->attachments().empty());
      return 0;
    }
    require_ok(loaded);
    require(sim->violations().empty());
    const std::uint32_t batches = tile_count / ryn_driver::loading::batch_tiles;
    const std::uint32_t mark = read->host_exchange.startup_mark;
    require(sim->installed_tiles() == tile_count && sim->batches_taken() == batches);
    require(sim->initial_mark() == (mark != 0 ? mark : batches));
    require_images(*read, *sim, bootloader);
    for (const DeviceConfigWrite& write : read->device_config_writes) {
      require_ok(device->write_config(write.offset, write.value));
    }

    // The host exchange session: every call by its name, streamed and collected.
    // A page to attach that the device cannot take is refused before any memory is
    // set aside for the pages.
    const auto& exchange = read->host_exchange;
    const bool too_large = std::any_of(exchange.attach_order.begin(), exchange.attach_order.end(), [&](std::uint32_t i) {
      return std::find_if(exchange.pages.begin(), exchange.pages.end(), [&](const HostPage& p) {
               return p.index == i;
             })->size > 0xFFFFFFFFu;
    });
    const bool never_attached_huge = std::any_of(exchange.pages.begin(), exchange.pages.end(), [](const HostPage& p) {
      return p.size > 0xFFFFFFFFu;
    });
    // Pages never attached are the package's business and still take their memory,
    // which a fuzzer run cannot give them.
    if (!too_large && never_attached_huge) return 0;
    // An output longer than its slices send is refused before any memory is set aside.
    const bool output_beyond_slices = std::any_of(exchange.calls.begin(), exchange.calls.end(), [](const HostCall& c) {
      std::uint64_t sent = 0;
      for (const HostSlice& s : c.outputs) sent += s.size;
      return *ryn_driver::slices_extent(c.outputs) > sent;
    });
    auto session = ryn_driver::HostSession::create(*device, exchange);
    if (too_large) {
      require(!session && session.error().display() == "invalid device data: host buffer too large");
      return 0;
    }
    if (output_beyond_slices) {
      require(!session && session.error().display().find("bytes its output slices send") != std::string::npos);
      return 0;
    }
    require_ok(session);
    if (in.ConsumeBool()) session->set_write_jitter(in.ConsumeIntegral<std::uint64_t>(), std::chrono::microseconds(50));
    require_ok(session->start());
    std::set<std::string> called;
    for (const HostCall& call : read->host_exchange.calls) {
      if (!called.insert(call.name).second) continue;  // a name reaches its first call only
      const std::uint64_t extent = *ryn_driver::slices_extent(call.inputs);
      Bytes input = in.ConsumeBytes<std::uint8_t>(extent);
      input.resize(extent, 0x5A);
      auto streamed = session->invoke_streaming_deferred(call.name, input);
      require_ok(streamed);
      auto output = session->collect(*streamed);
      require_ok(output);
      require(output->size() == *ryn_driver::slices_extent(call.outputs));
    }
  }
  require_images(*read, *sim, bootloader);
  require(sim->violations().empty());
  require(sim->attachments().empty());
  return 0;
}
