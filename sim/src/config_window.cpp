// The configuration window and the loader: register reads and writes, the autoloader
// that installs the secondary bootloader, the loader's framed batches, the HSP marks
// and the start of the application (the tiles' run itself is the chip's).

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "chip.hpp"
#include "ryn_sim/simulator.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim {

namespace rd = ryn_driver;
using ryn_support::load_le32;

namespace {

// Every byte equals the first, and the first is `value`: one vectorised comparison of
// the range with itself shifted by a byte (loading scans whole transport buffers).
bool all_bytes(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
  return n == 0 || (p[0] == value && std::memcmp(p, p + 1, n - 1) == 0);
}

constexpr std::uint32_t debug_end(std::uint32_t tiles) { return rd::reg::tile_debug_base + 64 * tiles; }

// One tile's image in a loader batch: where its frames start, how many, and the tile.
struct LoaderSlot {
  std::uint32_t offset = 0;
  std::uint32_t frames = 0;
  std::uint32_t physical = 0;
};

// The first fault of a slot's frames, if any: a frame that is not the next of its
// tile, or a payload that runs past tile memory with bytes other than zeros.
std::optional<std::string> frame_fault(const std::uint8_t* base, const LoaderSlot& slot) {
  namespace ld = rd::loading;
  for (std::uint32_t f = 0; f < slot.frames; ++f) {
    const std::uint8_t* frame = base + slot.offset + std::uint64_t{f} * ld::frame_size;
    std::uint32_t flags = f + 1 == slot.frames ? ld::last_frame_flag : 0;
    if (load_le32(frame) != f || load_le32(frame + 4) != slot.physical || load_le32(frame + 8) != flags ||
        load_le32(frame + 12) != 0 || !all_bytes(frame + ld::frame_tail, ld::frame_size - ld::frame_tail, 0xFF)) {
      return fmt::format("tile {} frame {} is malformed", slot.physical, f);
    }
    std::uint64_t address = ld::secondary_loader_address + std::uint64_t{f} * ld::frame_payload;
    if (address + ld::frame_payload > TileMemory::end) {
      std::uint64_t fits = address < TileMemory::end ? TileMemory::end - address : 0;
      if (!all_bytes(frame + ld::frame_header + fits, ld::frame_payload - fits, 0)) {
        return fmt::format("tile {} frame {} runs past tile memory", slot.physical, f);
      }
    }
  }
  return std::nullopt;
}

// Runs body(s) for the slots [0, n) of a batch, on the task pool when allowed: each
// slot is a tile of its own.
template <class Body>
void for_each_slot(bool parallel, std::size_t n, const Body& body) {
  if (!parallel) {
    for (std::size_t s = 0; s < n; ++s) body(s);
    return;
  }
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t s) { body(s); });
}

}  // namespace

// -- configuration window --

void Simulator::settle() {
  for (auto it = pending_clears_.begin(); it != pending_clears_.end();) {
    if (it->second <= clock_) {
      registers_[it->first / 4] = 0;
      it = pending_clears_.erase(it);
    } else {
      ++it;
    }
  }
}

std::uint32_t Simulator::read_register(std::uint32_t offset) {
  clock_ += timing.access;
  settle();
  std::uint32_t value;
  if (auto forced = faults.forced_registers.find(offset); forced != faults.forced_registers.end()) {
    value = forced->second;
  } else if (offset == rd::reg::autoloader_control) {
    bool busy = autoloader_hung_ || faults.autoloader_stuck || clock_ < autoloader_busy_until_;
    value = (registers_[offset / 4] & ~rd::reg::autoloader_busy) | (busy ? rd::reg::autoloader_busy : 0);
    fifo_unchecked_ = 0;
  } else if (offset >= rd::reg::tile_debug_base && offset < debug_end(tile_count())) {
    std::uint32_t relative = offset - rd::reg::tile_debug_base;
    value = read_debug(relative / 64, relative % 64 / 4);
  } else {
    if (offset == rd::reg::gs1 && stage_ == Stage::Sentinel && faults.stall_before_sentinel &&
        registers_[offset / 4] == 0 && sentinel_written(rd::loading::descriptor_area)) {
      registers_[offset / 4] = 1;  // the bootloader reports busy and never finishes
    }
    value = registers_[offset / 4];
  }
  record(TraceKind::Read, offset, value);
  return value;
}

void Simulator::write_register(std::uint32_t offset, std::uint32_t value) {
  clock_ += timing.access;
  settle();
  record(TraceKind::Write, offset, value);
  if (offset >= rd::reg::tile_debug_base && offset < debug_end(tile_count())) {
    std::uint32_t relative = offset - rd::reg::tile_debug_base;
    write_debug(relative / 64, relative % 64 / 4, value);
    return;
  }
  switch (offset) {
    case rd::reg::autoloader_control:
      registers_[offset / 4] = value;
      if (value == 0) {
        autoloader_fifo_.clear();
        fifo_unchecked_ = 0;
        autoloader_hung_ = false;
      } else if ((value & rd::reg::autoloader_busy) != 0) {
        autoloader_command(value);
      }
      return;
    case rd::reg::autoloader_descriptor:
      registers_[offset / 4] = value;
      autoloader_descriptor_ = value;
      return;
    case rd::reg::autoloader_data:
      // The data FIFO holds 32 words; the host reads the control register to let it drain.
      if (fifo_unchecked_ == 32) {
        violation("autoloader data FIFO overrun");
        autoloader_hung_ = true;
      }
      ++fifo_unchecked_;
      autoloader_fifo_.push_back(value);
      return;
    case rd::reg::gs1:
    case rd::reg::gs2:
      registers_[offset / 4] = value;
      pending_clears_.erase(offset);
      if (offset == rd::reg::gs1) {
        write_gs1(value);
      } else {
        write_gs2(value);
      }
      return;
    default: registers_[offset / 4] = value; return;
  }
}


// -- autoloader --

void Simulator::autoloader_command(std::uint32_t command) {
  namespace ld = rd::loading;
  if (autoloader_hung_ || clock_ < autoloader_busy_until_) {
    violation("autoloader command while busy");
    autoloader_hung_ = true;
    return;
  }
  std::uint32_t load_pointer = command & 0x3F;
  if ((command & ld::first_command_bits) == ld::first_command_bits) {
    // First command: the FIFO holds the secondary bootloader.
    std::size_t words = autoloader_fifo_.size();
    std::uint32_t kib = static_cast<std::uint32_t>(words / 256);
    if (words == 0 || words % 256 != 0 || kib > 4 || autoloader_descriptor_ != (kib << 10 | ld::first_descriptor_zone) ||
        load_pointer != ((words - 1) & 0x3F) || (command & ~0x3Fu) != ld::first_command_bits) {
      violation(fmt::format("autoloader: bootloader of {} words does not match descriptor {:#x} and command {:#x}", words,
                            autoloader_descriptor_, command));
      autoloader_hung_ = true;
      return;
    }
    bootloader_.resize(words * 4);
    for (std::size_t i = 0; i < words; ++i) {
      for (int b = 0; b < 4; ++b) bootloader_[4 * i + b] = static_cast<std::uint8_t>(autoloader_fifo_[i] >> (8 * b));
    }
    autoloader_fifo_.clear();
  } else {
    // Second command: start the bootloader on the first `count` tiles.
    std::uint32_t count = ((command >> 9) & 0x7FF) + 1;
    std::uint32_t kib = static_cast<std::uint32_t>(bootloader_.size() / 1024);
    if (bootloader_.empty() || autoloader_descriptor_ != (kib | ld::second_descriptor_bits) ||
        load_pointer != ((bootloader_.size() / 4 - 1) & 0x3F) || count > tile_count() || count % ld::batch_tiles != 0) {
      violation(fmt::format("autoloader: cannot start the bootloader with descriptor {:#x} and command {:#x}",
                            autoloader_descriptor_, command));
      autoloader_hung_ = true;
      return;
    }
    for (std::uint32_t t = 0; t < count; ++t) {
      Tile& tile = tiles_[t];
      tile.memory.write(ld::bootloader_address, bootloader_);
      tile.contexts = {};
      tile.debug = {};
      tile.core = Core{};
      tile.loaded = false;
    }
    chip_->reset();
    installed_tiles_ = count;
    stage_ = Stage::Batches;
    batches_expected_ = count / ld::batch_tiles;
    batches_taken_ = 0;
    std::fill(loaded_now_.begin(), loaded_now_.end(), false);
    initial_mark_.reset();
    startup_marks_ = 0;
    acknowledgements_ = 0;
  }
  autoloader_busy_until_ = clock_ + timing.autoloader;
}

// -- HSP marks --

void Simulator::consume_mark(std::uint32_t reg, std::uint32_t mark) {
  record(TraceKind::MarkConsumed, reg, mark);
  if (timing.mark_latency <= 0) {
    registers_[reg / 4] = 0;
  } else {
    pending_clears_[reg] = clock_ + timing.mark_latency;
  }
}

void Simulator::write_gs1(std::uint32_t mark) {
  if (mark == 0) return;  // the host clearing the register, not a mark
  switch (stage_) {
    case Stage::Idle: return;
    case Stage::Batches:
      if (mark != 1) {
        violation(fmt::format("loader batch announced with mark {}", mark));
        return;
      }
      if (faults.stalled_batch == batches_taken_) return;
      if (!take_batch()) return;
      ++batches_taken_;
      consume_mark(rd::reg::gs1, mark);
      if (batches_taken_ == batches_expected_) stage_ = Stage::Sentinel;
      return;
    case Stage::Sentinel:
      if (mark != 1) {
        violation(fmt::format("execute announced with mark {}", mark));
        return;
      }
      if (faults.stall_execute) return;
      if (!sentinel_written(host_buffer(rd::loading::transport_index).size())) {
        violation("execute mark without the sentinel in the transport buffer");
        return;
      }
      consume_mark(rd::reg::gs1, mark);
      stage_ = Stage::InitialSync;
      return;
    case Stage::InitialSync:
      if (faults.stall_initial_sync) return;
      initial_mark_ = mark;
      consume_mark(rd::reg::gs1, mark);
      start_application();
      stage_ = Stage::Running;
      return;
    case Stage::Running:
      if (mark != 1) {
        violation(fmt::format("unexpected GS1 mark {} while running", mark));
        return;
      }
      ++startup_marks_;
      consume_mark(rd::reg::gs1, mark);
      return;
  }
}

void Simulator::write_gs2(std::uint32_t mark) {
  if (mark == 0) return;
  if (stage_ != Stage::Running || startup_marks_ == 0) {
    violation("GS2 acknowledgement before the host exchange start-up mark");
    return;
  }
  if (mark != 1) {
    violation(fmt::format("GS2 acknowledgement with mark {}", mark));
    return;
  }
  std::uint64_t n = acknowledgements_++;
  if (auto it = actions_.find(n); it != actions_.end()) {
    for (Action& action : it->second) action(*this);
  }
  if (faults.stalled_acknowledgement == n) return;
  // Executing, the first acknowledgement is the rendezvous, taken at once; every later
  // one waits for the gated generation that takes it.
  if (executing() && n != 0) {
    chip_->acknowledge();
    return;
  }
  consume_mark(rd::reg::gs2, mark);
}

bool Simulator::sentinel_written(std::size_t limit) const {
  std::span<std::uint8_t> transport = host_buffer(rd::loading::transport_index);
  if (transport.empty()) return false;
  return all_bytes(transport.data(), std::min(limit, transport.size()), 0xFF);
}

bool Simulator::take_batch() {
  namespace ld = rd::loading;
  std::span<std::uint8_t> transport = host_buffer(ld::transport_index);
  std::uint32_t batch = batches_taken_;
  auto refuse = [&](std::string why) {
    violation(fmt::format("loader batch {}: {}", batch, why));
    return false;
  };
  if (transport.size() < ld::descriptor_area) return refuse("no transport buffer");
  const std::uint8_t* base = transport.data();

  // Check the whole batch before writing any tile: a malformed batch hangs the loader.
  // The descriptors chain (each slot starts where the last ends), so they are read in
  // order; the frames of each slot are checked, and then written, on the task pool.
  // The first fault in slot order is the one reported.
  std::array<LoaderSlot, ld::batch_tiles> slots{};
  std::optional<std::string> descriptor_fault;
  std::uint32_t described = 0;
  std::uint64_t cursor = ld::descriptor_area;
  for (std::uint32_t s = 0; s < ld::batch_tiles; ++s) {
    std::uint32_t offset = load_le32(base + 8 * s), frames = load_le32(base + 8 * s + 4);
    if (offset != cursor || frames == 0 || cursor + std::uint64_t{frames} * ld::frame_size > transport.size()) {
      descriptor_fault =
          fmt::format("slot {} descriptor ({:#x}, {}) does not follow at {:#x}", s, offset, frames, cursor);
      break;
    }
    std::uint32_t physical = load_le32(base + offset + 4);
    bool earlier_slot =
        std::any_of(slots.begin(), slots.begin() + s, [&](const LoaderSlot& e) { return e.physical == physical; });
    if (physical >= tile_count() || loaded_now_[physical] || earlier_slot) {
      descriptor_fault = fmt::format("slot {} names tile {} twice or outside the device", s, physical);
      break;
    }
    // The bootloader runs only on the tiles it was installed for.
    if (physical >= installed_tiles_) {
      descriptor_fault = fmt::format("slot {} names tile {} beyond the {} tiles the bootloader was installed for", s,
                                     physical, installed_tiles_);
      break;
    }
    slots[s] = LoaderSlot{offset, frames, physical};
    described = s + 1;
    cursor += std::uint64_t{frames} * ld::frame_size;
  }

  std::array<std::optional<std::string>, ld::batch_tiles> frame_faults;
  for_each_slot(options_.parallel, described, [&](std::size_t s) { frame_faults[s] = frame_fault(base, slots[s]); });
  for (std::uint32_t s = 0; s < described; ++s) {
    if (frame_faults[s]) return refuse(std::move(*frame_faults[s]));
  }
  if (descriptor_fault) return refuse(std::move(*descriptor_fault));

  for_each_slot(options_.parallel, slots.size(), [&](std::size_t s) {
    const LoaderSlot& slot = slots[s];
    Tile& tile = tiles_[slot.physical];
    // The image is mostly zeros: zero its span first (whole chunks stay shared), then
    // write what each frame holds.
    const std::uint64_t span = std::min<std::uint64_t>(std::uint64_t{slot.frames} * ld::frame_payload,
                                                       TileMemory::end - ld::secondary_loader_address);
    tile.memory.zero(ld::secondary_loader_address, static_cast<std::uint32_t>(span));
    for (std::uint32_t f = 0; f < slot.frames; ++f) {
      const std::uint8_t* payload = base + slot.offset + std::uint64_t{f} * ld::frame_size + ld::frame_header;
      std::uint32_t address = ld::secondary_loader_address + f * ld::frame_payload;
      if (address >= TileMemory::end) break;
      std::size_t n = std::min<std::size_t>(ld::frame_payload, TileMemory::end - address);
      tile.memory.write(address, {payload, n});
    }
    tile.loaded = true;
  });
  for (const LoaderSlot& slot : slots) loaded_now_[slot.physical] = true;
  return true;
}

void Simulator::start_application() {
  std::vector<std::uint32_t> started;
  for (std::uint32_t t = 0; t < tile_count(); ++t) {
    if (!loaded_now_[t]) continue;
    tiles_[t].contexts = {};
    tiles_[t].contexts[0].state = running;
    tiles_[t].contexts[0].program_counter = rd::loading::secondary_loader_address;
    started.push_back(t);
  }
  if (executing()) chip_->start(started);
}

void Simulator::assume_loaded() {
  stage_ = Stage::Running;
  for (Tile& t : tiles_) {
    t.loaded = true;
    t.contexts[0].state = running;
  }
}

void Simulator::load_tile(std::uint32_t physical, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (!TileMemory::contains(address, bytes.size())) {
    violation(fmt::format("tile {} image at 0x{:x} of {} bytes is outside tile memory", physical, address, bytes.size()));
    return;
  }
  Tile& tile = tiles_.at(physical);
  tile.memory.write(address, bytes);
  tile.loaded = true;
  loaded_now_[physical] = true;
}

void Simulator::start_loaded_tiles() {
  stage_ = Stage::Running;
  startup_marks_ = 0;
  acknowledgements_ = 0;
  start_application();
}

std::uint64_t Simulator::generation() const { return chip_->generation(); }
bool Simulator::waiting_for_host() const { return chip_->waiting_for_host(); }
const Statistics& Simulator::statistics() const { return chip_->statistics(); }
const WallTimes& Simulator::wall_times() const { return chip_->wall_times(); }

}  // namespace ryn_sim
