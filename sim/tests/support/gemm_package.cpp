/*
 * Builds a runnable blocked FP32 GEMM package for the simulator, then runs it and produces the
 * expected result to compare against. build_gemm_package plans the GEMM and lowers one program per
 * tile. It turns each matrix block into host transfers of at most 4096 bytes, staging inputs that
 * would end past 0x54000. It compiles and links the static runtime with the kernels in use. For
 * each tile in parallel, it lays out exchange rows, run tables and host plans from kPlanBase,
 * emits the tile program and patches a private copy of the support image. The results become the
 * Application's segments, host exchange and completion output, and the input bytes are generated
 * from the same value functions that reference_output sums.
 */
#include "gemm_package.hpp"

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "ryn_driver/device.hpp"
#include "ryn_driver/host.hpp"
#include "ryn_driver/loader.hpp"
#include "ryn_elf/link.hpp"
#include "ryn_exchange/host.hpp"
#include "ryn_exchange/instruction.hpp"
#include "ryn_runtime/static_codegen/compact_runs.hpp"
#include "ryn_runtime/static_codegen/emitter.hpp"
#include "ryn_sdk/kelc.hpp"
#include "ryn_sim/port.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim::testing {

namespace {

namespace ex = ryn_exchange;
namespace cg = ryn_runtime::static_codegen;
using ryn_compiler::BlockPlacement;
using Bytes = std::vector<std::uint8_t>;

// Support code is linked into [0x70000, kProgramBase), and tile programs must end by
// kProgramLimit.
constexpr std::uint32_t kRuntimeRegionStart = 0x70000;
constexpr std::uint32_t kRuntimeRegionEnd = kProgramBase;
constexpr std::uint32_t kProgramLimit = 0x80000;
constexpr std::uint32_t kWorkerBlockBytes = 0x6E0;
constexpr std::uint32_t kPacketBuffer = 0x50000;
// Host transfers are cut into pieces of at most kTransferBytes. Any input piece ending past
// kHostToTileLimit is landed at a staging address from kStagingFirst and then copied on.
constexpr std::uint32_t kHostOffset = 4096;
constexpr std::uint32_t kTransferBytes = 4096;
constexpr std::uint32_t kHostToTileLimit = 0x54000;
constexpr std::uint32_t kStagingFirst = 0x50180;
constexpr std::uint32_t kReadCommand = 0x50160;
// Becomes the host exchange's startup mark.
constexpr std::uint32_t kStartupMark = 23;

// A file that cannot be opened yields an empty vector; callers get no error.
Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Bytes bytes_of_words(std::span<const std::uint32_t> words) {
  Bytes bytes(4 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) ryn_support::store_le32(bytes.data() + 4 * i, words[i]);
  return bytes;
}

// Rounds up to a power-of-two alignment, for example align(0x58005, 8) = 0x58008.
std::uint32_t align(std::uint32_t value, std::uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// address is absolute; region.at throws if a word falls outside the region's current size.
void put_words(Bytes& region, std::uint32_t region_base, std::uint32_t address, std::span<const std::uint32_t> words) {
  for (std::size_t i = 0; i < words.size(); ++i) ryn_support::store_le32(&region.at(address - region_base + 4 * i), words[i]);
}

// ---- blocked element orders: linear index -> (row, column) ----

std::uint32_t interleaved(std::uint32_t p) {
  // Storage position p within a 16-column group holds column interleaved(p): pairs 0 to 7 map to
  // column pairs 0, 4, 1, 5, 2, 6, 3, 7. So p = 2 holds column 8 and p = 5 holds column 3.
  const std::uint32_t pair = p >> 1;
  return 2 * (4 * (pair & 1) + (pair >> 1)) + (p & 1);
}

// Left blocks are stored as 8-column panels of rows * 8 elements, row-major inside a panel. With
// rows = 4, linear 37 is panel 1, offset 5, giving (0, 13).
std::pair<std::uint32_t, std::uint32_t> left_order(std::uint32_t rows, std::uint32_t linear) {
  const std::uint32_t panel = linear / (rows * 8), offset = linear % (rows * 8);
  return {offset / 8, panel * 8 + offset % 8};
}

// Right blocks are 128-element panels of 8 rows by 16 interleaved columns, with row groups varying
// fastest. With rows = 16 (two groups), linear 300 is panel 2, offset 44, giving row 4 and column
// 16 + interleaved(5) = 19.
std::pair<std::uint32_t, std::uint32_t> right_order(std::uint32_t rows, std::uint32_t linear) {
  const std::uint32_t panel = linear / 128, offset = linear % 128, groups = rows / 8;
  return {(panel % groups) * 8 + offset % 8, (panel / groups) * 16 + interleaved(offset / 8)};
}

// Output blocks are 16-column panels of rows * 16 elements, 16 interleaved columns per row. With
// rows = 2, linear 37 is panel 1, offset 5, giving (0, 19).
std::pair<std::uint32_t, std::uint32_t> output_order(std::uint32_t rows, std::uint32_t linear) {
  const std::uint32_t panel = linear / (rows * 16), offset = linear % (rows * 16);
  return {offset >> 4, panel * 16 + interleaved(offset & 15)};
}

// Input values are multiples of 0.125 in [-1.75, 1.75] for left and of 0.0625 in [-0.9375, 0.9375]
// for right. Right also gives negative zero wherever k + j is a multiple of 37.
float left_value(std::uint32_t i, std::uint32_t k) { return static_cast<float>(static_cast<int>((i * 13 + k * 7) % 29) - 14) * 0.125f; }
float right_value(std::uint32_t k, std::uint32_t j) {
  if ((k + j) % 37 == 0) return -0.0f;
  return static_cast<float>(static_cast<int>((k * 5 + j * 11) % 31) - 15) * 0.0625f;
}

// Appends each block in turn, element by element in its stored order. The value comes from the
// block's global row and column, written as little-endian float bits, so each block adds 4 * rows
// * columns bytes.
template <class Order, class Value>
void append_blocks(Bytes& out, std::span<const BlockPlacement> blocks, Order order, Value value) {
  for (const BlockPlacement& b : blocks) {
    const std::uint32_t n = std::uint32_t{b.rows} * b.columns;
    for (std::uint32_t linear = 0; linear < n; ++linear) {
      const auto [r, c] = order(b.rows, linear);
      const float v = value(b.row_start + r, b.column_start + c);
      out.resize(out.size() + 4);
      ryn_support::store_le32(out.data() + out.size() - 4, std::bit_cast<std::uint32_t>(v));
    }
  }
}

// ---- the host exchange ----

struct Transfer {
  // Direction of the copy: true for host to tile, false for tile to host.
  bool to_tile = true;
  std::uint16_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint32_t bytes = 0;
  // Offset in the host input or output data, counted from that direction's start.
  std::uint64_t file_offset = 0;
  // Set only for staged input pieces: the block's real address, while tile_address then holds the
  // staging address.
  std::optional<std::uint32_t> copy_destination;
};

std::uint64_t blocks_bytes(std::span<const BlockPlacement> blocks) {
  std::uint64_t total = 0;
  for (const auto& b : blocks) total += 4 * std::uint64_t{b.rows} * b.columns;
  return total;
}

// Makes one slice per block, with offsets running through this matrix's data, and appends the
// block's transfers. A 16384-byte block gives four 4096-byte pieces at file offsets file_base +
// offset, + 4096, + 8192 and + 12288.
ryn_package::Binding binding(std::string name, std::uint32_t rows, std::uint32_t columns,
                             std::span<const BlockPlacement> blocks, const ex::Topology& topology,
                             std::vector<Transfer>& transfers, bool to_tile, std::uint64_t file_base) {
  ryn_package::Binding b{std::move(name), "f32", {rows, columns}, {}};
  std::uint64_t offset = 0;
  for (const BlockPlacement& block : blocks) {
    const std::uint32_t size = 4 * std::uint32_t{block.rows} * block.columns;
    const std::uint16_t physical = topology.physical(block.tile).value();
    b.slices.push_back({physical, block.address, offset, size});
    for (std::uint32_t done = 0; done < size; done += kTransferBytes) {
      transfers.push_back(Transfer{to_tile, physical, block.address + done, std::min(kTransferBytes, size - done),
                                   file_base + offset + done, std::nullopt});
    }
    offset += size;
  }
  return b;
}

// The first 32-byte step from 0x50180 free of every home allocation on the staging tiles.
std::uint32_t staging_address(const ryn_compiler::Schedule& schedule, const ex::Topology& topology,
                              const std::set<std::uint16_t>& tiles, std::uint32_t size) {
  for (std::uint32_t candidate = kStagingFirst; candidate + size <= kHostToTileLimit; candidate += 32) {
    bool free = true;
    for (const auto& a : schedule.allocations) {
      if (a.kind.tag != ryn_compiler::AllocationKind::Tag::Home) continue;
      if (!tiles.contains(topology.physical(a.tile).value())) continue;
      if (candidate < a.address + a.size && a.address < candidate + size) free = false;
    }
    if (free) return candidate;
  }
  return 0;
}

struct PhaseCode {
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packets;
};

// Tile `t`'s code and packet words for one host transfer, as graph packaging makes them.
std::expected<PhaseCode, std::string> phase_code(std::uint16_t t, const Transfer& transfer) {
  const std::uint16_t r = transfer.tile;
  auto target = transfer.to_tile
                    ? ex::assemble_host_to_tile_target_program(r, transfer.tile_address, kHostOffset, transfer.bytes,
                                                               kPacketBuffer + 8)
                    : ex::assemble_tile_to_host_target_program(r, transfer.tile_address, kHostOffset, transfer.bytes,
                                                               kPacketBuffer + 8, kReadCommand);
  if (!target) return std::unexpected(target.error().display());
  const std::uint16_t x = r & 0x3D;
  if (t == r && x == r) {
    auto code = ex::wrap_combined_host_operation(r, target->instructions, kPacketBuffer);
    if (!code) return std::unexpected(code.error().display());
    std::vector<std::uint32_t> packets = {1, 0};
    packets.insert(packets.end(), target->packet_words.begin(), target->packet_words.end());
    return PhaseCode{*code, packets};
  }
  if (t == x) {
    auto xreq = ex::assemble_host_xreq_program(r, kPacketBuffer);
    if (!xreq) return std::unexpected(xreq.error().display());
    auto code = ex::wrap_host_xreq_operation(t, xreq->instructions);
    if (!code) return std::unexpected(code.error().display());
    return PhaseCode{*code, xreq->packet_words};
  }
  auto code = ex::wrap_host_target_operation(t, target->instructions);
  if (!code) return std::unexpected(code.error().display());
  return PhaseCode{*code, target->packet_words};
}

// One tile's host plans written into `region` (which starts at `base`), from `end`.
struct HostPlans {
  std::vector<cg::HostPhaseCall> calls;
  std::uint32_t end = 0;
};

// A 12-byte stub at align(plan_end, 64) is the call for every transfer this tile takes no part in.
// Code (8-aligned) and packet words (4-aligned) are stored once per distinct content. Consecutive
// transfers sharing code form a run with a table of 12-byte descriptors. Runs never cross from
// inputs to outputs, and only the run's first call carries the table address.
std::expected<HostPlans, std::string> host_plans(std::uint16_t t, std::span<const Transfer> transfers,
                                                 std::size_t inputs, Bytes& region, std::uint32_t base,
                                                 std::uint32_t plan_end) {
  const std::uint32_t follower = align(plan_end, 64);
  std::uint32_t cursor = follower + 12;
  // Grows the region with zeros so that it reaches end; it never shrinks it.
  auto grow = [&](std::uint32_t end) {
    if (region.size() < end - base) region.resize(end - base, 0);
  };
  grow(cursor);
  const std::uint32_t stub[] = {ex::sans(1), ex::sync_word(1), ex::kReturnWord};
  put_words(region, base, follower, stub);

  std::map<std::vector<std::uint32_t>, std::uint32_t> code_at, packets_at;
  struct Active {
    std::uint32_t code = 0, packets = 0, words = 0, destination = 0;
  };
  std::vector<std::optional<Active>> active(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& transfer = transfers[i];
    // Transfers neither to this tile nor to its masked tile keep the stub call.
    if (t != transfer.tile && t != (transfer.tile & 0x3D)) continue;
    auto code = phase_code(t, transfer);
    if (!code) return std::unexpected(code.error());
    auto place = [&](std::map<std::vector<std::uint32_t>, std::uint32_t>& placed, const std::vector<std::uint32_t>& words,
                     std::uint32_t alignment) {
      auto [it, fresh] = placed.try_emplace(words, align(cursor, alignment));
      if (fresh) {
        cursor = it->second + 4 * static_cast<std::uint32_t>(words.size());
        grow(cursor);
        put_words(region, base, it->second, words);
      }
      return it->second;
    };
    Active a;
    a.code = place(code_at, code->instructions, 8);
    a.packets = place(packets_at, code->packets, 4);
    a.words = static_cast<std::uint32_t>(code->packets.size());
    // A tile that is the transfer's own tile but not its own mask takes packets at kPacketBuffer +
    // 8. The descriptor's select bit reflects this.
    a.destination = (t == transfer.tile && (transfer.tile & 0x3D) != t) ? kPacketBuffer + 8 : kPacketBuffer;
    active[i] = a;
  }

  HostPlans plans;
  plans.calls.resize(transfers.size(), cg::HostPhaseCall{follower, false, std::nullopt});
  for (std::size_t group_start : {std::size_t{0}, inputs}) {
    const std::size_t group_end = group_start == 0 ? inputs : transfers.size();
    for (std::size_t s = group_start; s < group_end;) {
      if (!active[s]) {
        ++s;
        continue;
      }
      std::size_t e = s + 1;
      while (e < group_end && active[e] && active[e]->code == active[s]->code) ++e;
      const std::uint32_t table = align(cursor, 4);
      cursor = table + 12 * static_cast<std::uint32_t>(e - s);
      grow(cursor);
      for (std::size_t p = s; p < e; ++p) {
        const Transfer& transfer = transfers[p];
        // Only the receiving tile copies a staged piece on. For example, 4096 bytes with select 1
        // and 5 packet words give 1024 | 1 << 23 | 5 << 24 = 0x05800400.
        const bool staged = t == transfer.tile && transfer.copy_destination.has_value();
        const std::uint32_t copy_words = staged ? transfer.bytes / 4 : 0;
        const std::uint32_t select = active[p]->destination == kPacketBuffer ? 0 : 1;
        const std::uint32_t descriptor[] = {staged ? *transfer.copy_destination : 0,
                                            copy_words | select << 23 | active[p]->words << 24, active[p]->packets};
        put_words(region, base, table + 12 * static_cast<std::uint32_t>(p - s), descriptor);
        plans.calls[p] = cg::HostPhaseCall{active[p]->code, true, p == s ? std::optional<std::uint32_t>(table) : std::nullopt};
      }
      s = e;
    }
  }
  plans.end = cursor;
  return plans;
}

// ---- the support image: static runtime and kernels ----

struct Support {
  ryn_elf::LinkedImage image;
  cg::SymbolTable symbols;
};

// Compiles the static runtime and the GEMM kernel source, the latter with the inner block and
// output row extremes as defines. It keeps the runtime symbols plus one symbol per kernel used,
// and links everything into [0x70000, kProgramBase). Both compiles finish before either error is
// returned.
std::expected<Support, std::string> link_support(std::uint32_t inner_block, std::uint32_t small_rows,
                                                 std::uint32_t large_rows, const std::set<std::string>& kernels) {
  const std::string directory = RYN_DEVICE_SOURCES;
  auto compile = [](const std::string& path, std::vector<ryn_sdk::Define> defines) -> std::expected<Bytes, std::string> {
    const Bytes source = read_file(path.c_str());
    ryn_sdk::KelcOptions options{std::string(ryn_sdk::kTarget), "2", std::move(defines), path, "out.gp"};
    auto object = ryn_sdk::compile_object(std::string_view(reinterpret_cast<const char*>(source.data()), source.size()),
                                          options);
    if (!object) return std::unexpected(object.error().display());
    return *object;
  };
  auto runtime = compile(directory + "/static_runtime", {});
  auto gemm = compile(directory + "/gemm_f32_64_amp", {{"GEMM_INNER_BLOCK_DIMENSION", std::to_string(inner_block)},
                                                       {"GEMM_SMALL_ROWS", std::to_string(small_rows)},
                                                       {"GEMM_LARGE_ROWS", std::to_string(large_rows)}});
  if (!runtime) return std::unexpected(runtime.error());
  if (!gemm) return std::unexpected(gemm.error());
  std::vector<std::string> retained(cg::kRuntimeSymbols.begin(), cg::kRuntimeSymbols.end());
  for (const std::string& kernel : kernels) retained.push_back(cg::kernel_symbol(kernel));
  ryn_elf::LinkOptions options{kRuntimeRegionStart, {{kRuntimeRegionStart, kRuntimeRegionEnd}}, "ryn_stack_static_start",
                               retained, {}};
  std::vector<Bytes> objects{*runtime, *gemm};
  auto image = ryn_elf::link(objects, options);
  if (!image) return std::unexpected(image.error().display());
  Support support{std::move(*image), {}};
  for (const auto& [name, address] : support.image.symbols) support.symbols.emplace(name, address);
  return support;
}

// Maps a symbol's address to its file offset through the segment that contains it: a symbol at
// 0x70120 in a segment at 0x70000 with offset 0x40 lies at 0x160.
std::expected<std::size_t, std::string> image_offset(const ryn_elf::LinkedImage& image, const std::string& name) {
  const auto it = image.symbols.find(name);
  if (it == image.symbols.end()) return std::unexpected("static runtime has no " + name + " symbol");
  for (const auto& segment : image.segments) {
    if (it->second >= segment.address && it->second < segment.address + segment.size) {
      return segment.offset + (it->second - segment.address);
    }
  }
  return std::unexpected(name + " is outside linked image segments");
}

// Keeps the upper 12 bits of the instruction word and ORs in value, so value must fit in 20 bits.
void patch_setzi(Bytes& image, std::size_t offset, std::uint32_t value) {
  const std::uint32_t word = ryn_support::load_le32(image.data() + offset);
  ryn_support::store_le32(image.data() + offset, (word & ~0xFFFFFu) | value);
}

// Every row stored once per tile from 0x58000, 8-aligned, cut after its return word.
void place_rows(const ryn_compiler::LoweredTileProgram& program, TileParts& parts, Bytes& region) {
  std::map<std::vector<std::uint32_t>, std::uint32_t> stored;
  std::uint32_t cursor = kPlanBase;
  for (const auto& step : program.steps) {
    const auto* exchange = step.as_exchange();
    if (!exchange) continue;
    std::vector<std::uint32_t> row = *exchange->row;
    if (auto ret = std::find(row.begin(), row.end(), ex::kReturnWord); ret != row.end()) row.erase(ret + 1, row.end());
    auto [it, inserted] = stored.try_emplace(row, align(cursor, 8));
    if (inserted) {
      cursor = it->second + 4 * static_cast<std::uint32_t>(row.size());
      region.resize(cursor - kPlanBase, 0);
      put_words(region, kPlanBase, it->second, row);
    }
    parts.plan_addresses.push_back(it->second);
  }
  parts.plan_end = cursor;
}

// Everything of one tile but the blobs: its segments' bytes and addresses.
struct TileBuild {
  TileParts parts;
  Bytes support;        // the patched support image
  Bytes region;         // [0x58000, region end): plans, run tables, host plans
  std::string error;
};

}  // namespace

// Logical tile t maps to physical tile t.
ex::Topology identity_topology(std::uint16_t tiles) {
  ex::Topology topology;
  for (std::uint16_t t = 0; t < tiles; ++t) topology.logical_to_physical.push_back(t);
  return topology;
}

std::expected<GemmPackage, std::string> build_gemm_package(const GemmShape& shape, const ex::Topology& topology) {
  using namespace ryn_compiler;
  GemmPackage package;
  package.shape = shape;
  package.topology = topology;
  std::uint16_t row_block = shape.row_block;
  // A row block of 0 means it is chosen to fit the shape.
  if (row_block == 0) {
    auto chosen = choose_gemm_row_block(shape.rows, shape.inner_block, shape.columns, 64, shape.tiles);
    if (!chosen) return std::unexpected("no row block fits the GEMM");
    row_block = *chosen;
  }
  const BlockedGemmConfig config{shape.rows,  shape.inner, shape.columns, 64,           shape.inner_block, row_block,
                                 shape.tiles, 0xA0000,     0xE8000,       GemmDataType::F32{}, true};
  auto plan = plan_blocked_gemm(config);
  if (!plan) return std::unexpected(plan.error().display());
  package.plan = std::move(*plan);
  auto programs = package.plan.schedule.lower_tile_programs(topology);
  if (!programs) return std::unexpected(programs.error().display());

  // Allocations must stay clear of the fixed map above 0x58000.
  for (const auto& a : package.plan.schedule.allocations) {
    // Zero-size allocations are ignored; any other that overlaps [kPlanBase, kProgramLimit) fails
    // the build.
    if (a.size != 0 && a.address < kProgramLimit && a.address + a.size > kPlanBase) {
      return std::unexpected(fmt::format("allocation on tile {} at 0x{:x} meets the package's fixed map", a.tile, a.address));
    }
  }

  // Host layout: left and right in, output out; staged wherever they end past 0x54000.
  std::vector<Transfer> transfers;
  package.app.inputs.push_back(
      binding("left", shape.rows, shape.inner, package.plan.left, topology, transfers, true, 0));
  package.app.inputs.push_back(binding("right", shape.inner, shape.columns, package.plan.right, topology, transfers,
                                       true, blocks_bytes(package.plan.left)));
  // transfers holds the left pieces, then the right, then the output, so an index below inputs is
  // a host-to-tile piece.
  const std::size_t inputs = transfers.size();
  package.app.outputs.push_back(
      binding("output", shape.rows, shape.columns, package.plan.output, topology, transfers, false, 0));
  std::set<std::uint16_t> staging_tiles;
  std::uint32_t staging_size = 0;
  // Every staged piece shares one staging address, sized for the largest such piece and free on
  // every tile that receives one.
  for (std::size_t i = 0; i < inputs; ++i) {
    if (transfers[i].tile_address + transfers[i].bytes > kHostToTileLimit) {
      staging_tiles.insert(transfers[i].tile);
      staging_size = std::max(staging_size, transfers[i].bytes);
    }
  }
  const std::uint32_t staging = staging_size ? staging_address(package.plan.schedule, topology, staging_tiles, staging_size) : 0;
  if (staging_size && staging == 0) return std::unexpected("no host staging range");
  for (std::size_t i = 0; i < inputs; ++i) {
    if (transfers[i].tile_address + transfers[i].bytes > kHostToTileLimit) {
      transfers[i].copy_destination = transfers[i].tile_address;
      transfers[i].tile_address = staging;
    }
  }

  std::set<std::string> kernels;
  // The smallest and largest output block row counts become kernel defines; 0xFFFF is only the
  // starting minimum.
  std::uint32_t small_rows = 0xFFFF, large_rows = 0;
  for (const auto& out : package.plan.output) {
    small_rows = std::min<std::uint32_t>(small_rows, out.rows);
    large_rows = std::max<std::uint32_t>(large_rows, out.rows);
  }
  for (const auto& program : *programs) {
    for (const auto& step : program.steps) {
      if (const auto* c = step.as_compute()) kernels.insert(c->command.specialization.operation);
    }
  }
  auto support = link_support(shape.inner_block, small_rows, large_rows, kernels);
  if (!support) return std::unexpected(support.error());
  // Must stay in the same order as values below, which patch_setzi writes entry by entry.
  const char* patch_points[] = {"ryn_stack_static_program_address", "ryn_stack_static_worker_sync_context_base",
                                "ryn_stack_static_worker_base",     "ryn_stack_static_prng_seed_base",
                                "ryn_stack_static_host_staging_address", "ryn_stack_static_completion_address"};
  std::vector<std::size_t> patch_offsets;
  for (const char* name : patch_points) {
    auto offset = image_offset(support->image, name);
    if (!offset) return std::unexpected(offset.error());
    patch_offsets.push_back(*offset);
  }

  // Per tile, in parallel: plans, host plans, program, patched support image.
  std::vector<TileBuild> builds(programs->size());
  // Each iteration writes only builds[i]; transfers, support and patch_offsets are only read.
  tbb::parallel_for(std::size_t{0}, programs->size(), [&](std::size_t i) {
    const auto& program = (*programs)[i];
    TileBuild& b = builds[i];
    b.parts.logical = program.tile;
    b.parts.physical = topology.physical(program.tile).value();
    place_rows(program, b.parts, b.region);
    // Run tables go after the plans, and host plans after the run tables' cursor; each stage
    // starts where the previous one ended.
    auto runs = cg::plan_exchange_compute_runs(program, b.parts.plan_addresses, b.parts.plan_end, true);
    if (!runs) {
      b.error = runs.error().display();
      return;
    }
    b.region.resize(std::max<std::size_t>(b.region.size(), runs->cursor - kPlanBase), 0);
    for (const auto& run : runs->runs) put_words(b.region, kPlanBase, run.table_address, run.table_entries);
    auto host = host_plans(b.parts.physical, transfers, inputs, b.region, kPlanBase, runs->cursor);
    if (!host) {
      b.error = host.error();
      return;
    }
    // Plans must end at or below kCompletionAddress.
    if (host->end > kCompletionAddress) {
      b.error = fmt::format("tile {} plans reach 0x{:x}", program.tile, host->end);
      return;
    }
    cg::HostCode code;
    // The first inputs calls belong to input transfers, the rest to outputs.
    code.inputs.assign(host->calls.begin(), host->calls.begin() + static_cast<std::ptrdiff_t>(inputs));
    code.outputs.assign(host->calls.begin() + static_cast<std::ptrdiff_t>(inputs), host->calls.end());
    auto bytes = cg::emit(program, support->symbols, b.parts.plan_addresses, runs->runs, {}, code, nullptr,
                          kProgramBase, 1);
    if (!bytes) {
      b.error = bytes.error().display();
      return;
    }
    if (kProgramBase + bytes->size() > kProgramLimit) {
      b.error = "program too long";
      return;
    }
    b.parts.program = std::move(*bytes);
    // Each tile gets its own copy of the support bytes, patched with its own values.
    b.support = support->image.bytes;
    // Program base, logical tile * 8, kCompletionAddress + 0xE0, (physical tile + 1) * 8, the
    // staging address (0 if nothing is staged), and the completion address.
    const std::uint32_t values[] = {kProgramBase,
                                    std::uint32_t{program.tile} * 8,
                                    kCompletionAddress + 0xE0,
                                    (std::uint32_t{b.parts.physical} + 1) * 8,
                                    staging,
                                    kCompletionAddress};
    for (std::size_t k = 0; k < patch_offsets.size(); ++k) patch_setzi(b.support, patch_offsets[k], values[k]);
  });

  ryn_package::Application& app = package.app;
  // The first failed build in program order is the error returned.
  for (TileBuild& b : builds) {
    if (!b.error.empty()) return std::unexpected(b.error);
    std::vector<ryn_package::Segment> segments;
    auto segment = [&](std::uint32_t address, Bytes bytes, std::uint64_t offset, std::uint32_t size, std::uint32_t flags) {
      segments.push_back({address, size, app.add_blob(std::move(bytes)), offset, size, flags});
    };
    // An 8-byte stub at the secondary loader address loads the support image's entry and branches
    // to it.
    const std::uint32_t stub[] = {ex::setzi_m(0, support->image.entry), ex::br_m(0)};
    segment(ryn_driver::loading::secondary_loader_address, bytes_of_words(stub), 0, 8, 5);
    // All support segments of a tile share one blob.
    const std::uint64_t support_blob = app.add_blob(b.support);
    for (const auto& s : support->image.segments) {
      segments.push_back({s.address, static_cast<std::uint32_t>(s.size), support_blob, s.offset,
                          static_cast<std::uint32_t>(s.size), 5});
    }
    const auto program_size = static_cast<std::uint32_t>(b.parts.program.size());
    segment(kProgramBase, b.parts.program, 0, program_size, 5);
    const auto region_size = static_cast<std::uint32_t>(b.region.size());
    segment(kPlanBase, std::move(b.region), 0, region_size, 7);
    app.tiles.push_back({b.parts.physical, ryn_driver::loading::secondary_loader_address, 0, kCompletionAddress,
                         std::move(segments)});
    package.tiles.push_back(std::move(b.parts));
  }
  // app.tiles is ordered by physical tile; package.tiles keeps program order.
  std::stable_sort(app.tiles.begin(), app.tiles.end(),
                   [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; });

  ryn_package::HostCall graph{"graph", 0, 0, {}, {}, 1};
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const ryn_package::HostSlice slice{1, 0, transfers[i].file_offset, transfers[i].bytes};
    (i < inputs ? graph.inputs : graph.outputs).push_back(slice);
  }
  // For example, 10 transfers give 19 phases.
  graph.phases = 2 * static_cast<std::uint32_t>(transfers.size()) - 1;
  app.host_exchange = ryn_package::HostExchange{kStartupMark, 0, 0, {{0, 4096}, {1, 4096}}, {0, 1}, {graph}};
  // A 4-byte completion word on the first program's physical tile is the last output; run_package
  // reads it through app.outputs.back().
  app.outputs.push_back({"runtime-completion", "u32", {1}, {{topology.physical((*programs)[0].tile).value(),
                                                              kCompletionAddress, 0, 4}}});
  app.entry_points.push_back({"graph", 0, 1});
  if (auto valid = app.validate(); !valid) return std::unexpected(valid.error().display());

  // Left bytes come first and right bytes follow, matching the right binding's file base of
  // blocks_bytes(plan.left).
  append_blocks(package.input, package.plan.left, left_order, left_value);
  append_blocks(package.input, package.plan.right, right_order, right_value);
  return package;
}

// Sums each element's products in k order starting from the k = 0 product, over the same generated
// values, laid out in the output blocks' stored order.
std::vector<std::uint8_t> reference_output(const GemmPackage& package) {
  const GemmShape& s = package.shape;
  Bytes out;
  append_blocks(out, package.plan.output, output_order, [&](std::uint32_t i, std::uint32_t j) {
    float sum = left_value(i, 0) * right_value(0, j);
    for (std::uint32_t k = 1; k < s.inner; ++k) sum = sum + left_value(i, k) * right_value(k, j);
    return sum;
  });
  return out;
}

// Opens the device over the simulator port, initializes it, replays the configuration and loads
// the application with the SDK bootloader; the loader is gone before the host session starts. The
// graph is then invoked with input.
std::expected<std::vector<std::uint8_t>, std::string> run_package(const std::shared_ptr<Simulator>& sim,
                                                                 const ryn_package::Application& app,
                                                                 std::span<const std::uint8_t> input) {
  namespace rd = ryn_driver;
  auto failed = [](const rd::DriverError& e) { return std::unexpected(e.display()); };
  auto device = rd::Device::open_with(port(sim), "sim:gemm");
  if (!device) return failed(device.error());
  if (auto r = device->initialize(); !r) return failed(r.error());
  if (auto r = device->replay_configuration(read_file(RYN_SIM_CONFIG)); !r) return failed(r.error());
  {
    auto loader = rd::Loader::create(*device, read_file(RYN_SDK_BOOTLOADER));
    if (!loader) return failed(loader.error());
    if (auto r = loader->load(app, app.host_exchange.startup_mark); !r) return failed(r.error());
  }
  auto session = rd::HostSession::create(*device, app.host_exchange);
  if (!session) return failed(session.error());
  if (auto r = session->start(); !r) return failed(r.error());
  auto call = session->invoke_streaming_deferred("graph", input);
  if (!call) return failed(call.error());
  // The completion handshake: the final acknowledgement, then the completion word.
  const auto& completion = app.outputs.back().slices.front();
  const auto tile = static_cast<std::uint16_t>(completion.tile);
  // Sends at most two gs2 acknowledgements, stopping once context 0 of the completion tile reads
  // state 3; a failed state read counts as not done.
  for (int attempt = 0; attempt < 2 && device->tile_context_state(tile, 0).value_or(0) != 3; ++attempt) {
    if (auto r = device->write_sync_mark(rd::reg::gs2, 1); !r) return failed(r.error());
  }
  if (device->tile_context_state(tile, 0).value_or(0) != 3) return std::unexpected("host graph did not complete");
  auto word = device->read_tile_word(tile, completion.tile_address);
  if (!word) return failed(word.error());
  // The completion word must read 1; only then are the outputs collected.
  if (*word != 1) return std::unexpected("host graph reached its completion trap before storing completion");
  auto output = session->collect(*call);
  if (!output) return failed(output.error());
  return *output;
}

}  // namespace ryn_sim::testing
