// The simulated device: kernel driver, configuration window and tiles.

#include "ryn_sim/simulator.hpp"
#include "ryn_support/bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ryn_sim {

namespace rd = ryn_driver;
using ryn_support::load_le32;

namespace {

// An empty range (n == 0) counts as matching.
bool all_bytes(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
  return std::all_of(p, p + n, [value](std::uint8_t b) { return b == value; });
}

// Each tile owns 64 bytes (16 registers) of debug space from tile_debug_base; the end is
// exclusive, so 2 tiles end at tile_debug_base + 128.
constexpr std::uint32_t debug_end(std::uint32_t tiles) { return rd::reg::tile_debug_base + 64 * tiles; }

}  // namespace

// ---- Tile memory ----

bool TileMemory::contains(std::uint32_t address, std::uint64_t size) {
  // Compares size against end - address instead of forming address + size, so a huge size cannot
  // wrap around 32 bits and pass. An address equal to end passes only with size 0.
  return address >= start && address <= end && size <= end - address;
}

// Memory is sparse and kept in fixed-size chunks. The copy goes piece by piece so no memcpy
// crosses a chunk boundary. Chunks never allocated read as zeros.
void TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // Addresses are made relative to start. Only the chunk index is checked here; indices past the
    // table also read as zeros.
    std::uint32_t at = address + static_cast<std::uint32_t>(done) - start;
    std::size_t index = at / chunk, offset = at % chunk;
    // With 10 bytes left in a chunk and 16 requested, the first piece copies 10 and the next
    // copies 6 from the following chunk.
    std::size_t n = std::min<std::size_t>(chunk - offset, out.size() - done);
    if (index < chunks_.size() && chunks_[index]) {
      std::memcpy(out.data() + done, chunks_[index].get() + offset, n);
    } else {
      std::memset(out.data() + done, 0, n);
    }
    done += n;
  }
}

void TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::uint32_t at = address + static_cast<std::uint32_t>(done) - start;
    std::size_t index = at / chunk, offset = at % chunk;
    std::size_t n = std::min<std::size_t>(chunk - offset, bytes.size() - done);
    const std::uint8_t* piece = bytes.data() + done;
    if (index >= chunks_.size() || !chunks_[index]) {
      // Zeros written to untouched memory change nothing: keep it unallocated.
      if (all_bytes(piece, n, 0)) {
        done += n;
        continue;
      }
      // The chunk table is sized once, on the first real allocation, to cover the whole range.
      // Until then an empty table means nothing is stored.
      if (chunks_.empty()) chunks_.resize((end - start) / chunk);
      chunks_[index] = std::make_unique<std::uint8_t[]>(chunk);
    }
    // Reached both for new and existing chunks; a new chunk starts zeroed from make_unique, so
    // bytes outside the piece stay zero.
    std::memcpy(chunks_[index].get() + offset, piece, n);
    done += n;
  }
}

std::uint32_t TileMemory::read_word(std::uint32_t address) const {
  std::uint8_t b[4];
  read(address, b);
  // Words are little-endian, and an unallocated word reads as 0.
  return load_le32(b);
}

void TileMemory::write_word(std::uint32_t address, std::uint32_t value) {
  std::uint8_t b[4];
  ryn_support::store_le32(b, value);
  write(address, b);
}

std::vector<std::uint8_t> TileMemory::bytes(std::uint32_t address, std::uint32_t size) const {
  std::vector<std::uint8_t> out(size);
  read(address, out);
  return out;
}

std::size_t TileMemory::allocated_chunks() const {
  // Counts chunks that hold storage. Writing zeros to untouched memory does not raise this count.
  return static_cast<std::size_t>(std::count_if(chunks_.begin(), chunks_.end(), [](const auto& c) { return c != nullptr; }));
}

// ---- Trace ----

std::string describe(const TraceEntry& entry) {
  // The meaning of a and b depends on the kind: flags for Open, length and offset for Map, offset
  // and value for Read and Write, register and mark for MarkConsumed.
  switch (entry.kind) {
    case TraceKind::Open: return fmt::format("open flags={:#x}", entry.a);
    case TraceKind::Map: return fmt::format("map {:#x} at {:#x}", entry.a, entry.b);
    case TraceKind::Unmap: return "unmap";
    case TraceKind::Close: return "close";
    case TraceKind::Request:
      // Pointer requests log the copied record words instead of b, which is 0 for them.
      if (!entry.record.empty()) return fmt::format("request {:#x} [{:#x}]", entry.a, fmt::join(entry.record, ", "));
      return fmt::format("request {:#x} {:#x}", entry.a, entry.b);
    case TraceKind::Read: return fmt::format("read {:#x} = {:#x}", entry.a, entry.b);
    case TraceKind::Write: return fmt::format("write {:#x} = {:#x}", entry.a, entry.b);
    case TraceKind::MarkConsumed: return fmt::format("consumed {:#x} mark {}", entry.a, entry.b);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

// ---- Simulator ----

Simulator::Simulator(std::uint32_t tile_count)
    : tiles_(tile_count), registers_((rd::reg::last_offset + 4) / 4, 0), loaded_now_(tile_count, false) {
  // CCSR comes out of reset with the exchange enabled, bits 0x402 among them.
  registers_[rd::reg::ccsr / 4] = 0xE06;
}

void Simulator::record(TraceKind kind, std::uint64_t a, std::uint64_t b, std::vector<std::uint32_t> words) {
  // With tracing off, nothing is stored and the moved-in words are dropped.
  if (tracing_) trace_.push_back(TraceEntry{kind, a, b, std::move(words)});
}

// Violations are collected rather than thrown, so a run continues and the list can be inspected
// afterwards.
void Simulator::violation(std::string text) { violations_.push_back(std::move(text)); }

void Simulator::sleep(std::int64_t nanoseconds) {
  // Only the simulated clock moves; a zero or negative duration is a no-op.
  if (nanoseconds > 0) clock_ += nanoseconds;
}

std::span<std::uint8_t> Simulator::host_buffer(std::uint32_t index) const {
  auto it = attachments_.find(index);
  // An empty span means "not attached"; sentinel_written and take_batch treat it as a missing
  // transport buffer.
  if (it == attachments_.end()) return {};
  return {it->second.address, it->second.size};
}

// Actions are keyed by the zero-based acknowledgement index and run inside write_gs2. Several
// actions for one index run in the order they were added.
void Simulator::at_acknowledgement(std::uint64_t n, Action action) { actions_[n].push_back(std::move(action)); }

void Simulator::assume_loaded() {
  // Skips the whole load sequence: the stage becomes Running and context 0 of every tile runs.
  // loaded_now_ is left unchanged.
  stage_ = Stage::Running;
  for (Tile& t : tiles_) {
    t.loaded = true;
    t.contexts[0].state = running;
  }
}

// -- kernel driver --

int Simulator::open(std::string_view, int flags) {
  // Recorded before the fault check, so failed opens are traced too. The path itself is ignored.
  record(TraceKind::Open, static_cast<std::uint32_t>(flags), 0);
  if (faults.open_errno != 0) {
    errno = faults.open_errno;
    return -1;
  }
  // Descriptors only increase and are never reused after close.
  int fd = next_fd_++;
  open_fds_.insert(fd);
  return fd;
}

void* Simulator::map(int fd, std::size_t length, int protection, int flags, std::uint64_t offset) {
  // Recorded before any check, so rejected mappings also appear in the trace.
  record(TraceKind::Map, length, offset);
  if (faults.map_errno != 0) {
    errno = faults.map_errno;
    return nullptr;
  }
  if (!open_fds_.contains(fd)) {
    errno = EBADF;
    return nullptr;
  }
  // Only the exact configuration-window mapping is accepted; any other length, offset, protection
  // or flags fails with EINVAL.
  if (length != rd::config_window_size || offset != 0 || protection != rd::config_window_protection ||
      flags != rd::config_window_flags) {
    errno = EINVAL;
    return nullptr;
  }
  // The window is the register array itself. Stores made through this pointer bypass
  // write_register and its side effects.
  return registers_.data();
}

int Simulator::unmap(void*, std::size_t) {
  // Always succeeds and checks nothing.
  record(TraceKind::Unmap, 0, 0);
  return 0;
}

int Simulator::close(int fd) {
  record(TraceKind::Close, 0, 0);
  // The descriptor is removed before the injected close fault, so a faulted close still closes it.
  if (open_fds_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  if (faults.close_errno != 0) {
    errno = faults.close_errno;
    return -1;
  }
  return 0;
}

int Simulator::control(int fd, std::uint64_t request, std::uint64_t argument) {
  namespace rq = rd::request;
  // For the three pointer requests, the argument is the address of a record in the caller's
  // memory.
  void* record_address = reinterpret_cast<void*>(static_cast<std::uintptr_t>(argument));
  std::vector<std::uint32_t> words;
  bool pointer = request == rq::attach_buffer || request == rq::mailbox || request == rq::set_secondary_id;
  rd::AttachBufferData attach{};
  rd::MailboxArgument mail{};
  rd::MailboxMessage sent{};
  // Records are copied before any validity check, so the trace shows their contents even for
  // refused requests. A null pointer copies nothing and fails with EFAULT below.
  if (pointer && argument != 0) {
    if (request == rq::attach_buffer) {
      std::memcpy(&attach, record_address, sizeof attach);
      words = {attach.index, attach.size};
    } else if (request == rq::mailbox) {
      std::memcpy(&mail, record_address, sizeof mail);
      if (mail.sent != 0) {
        // The mailbox record holds the address of the sent message, a second indirection.
        std::memcpy(&sent, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(mail.sent)), sizeof sent);
        words.assign(std::begin(sent.words), std::end(sent.words));
      }
    } else {
      std::uint32_t value;
      std::memcpy(&value, record_address, sizeof value);
      words = {value};
    }
  }
  // Value requests keep their raw argument in b; pointer requests log 0 there and carry the words.
  record(TraceKind::Request, request, pointer ? 0 : argument, std::move(words));

  auto fail = [](int e) {
    errno = e;
    return -1;
  };
  // The checks run in order: unknown descriptor, then a refusal injected for this request, then a
  // null record pointer.
  if (!open_fds_.contains(fd)) return fail(EBADF);
  if (auto it = faults.refused_requests.find(request); it != faults.refused_requests.end()) return fail(it->second);
  if (pointer && argument == 0) return fail(EFAULT);

  switch (request) {
    case rq::attach:
    case rq::set_id:
    case rq::stop_monitoring:
    case rq::start_monitoring:
    case rq::accumulate_errors:
    case rq::notify_reset:
    // These requests are accepted and change nothing.
    case rq::set_secondary_id: return 0;
    case rq::attach_buffer:
      // A zero size or address gives EINVAL. An index already attached gives EBUSY, so
      // re-attaching needs a detach first.
      if (attach.size == 0 || attach.address == 0) return fail(EINVAL);
      if (attachments_.contains(attach.index)) return fail(EBUSY);
      attachments_[attach.index] =
          HostAttachment{reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(attach.address)), attach.size};
      return 0;
    case rq::detach_buffer:
      // The buffer index is the argument itself; an index not attached gives EINVAL.
      if (attachments_.erase(static_cast<std::uint32_t>(argument)) == 0) return fail(EINVAL);
      return 0;
    case rq::detach_all_buffers: attachments_.clear(); return 0;
    case rq::mailbox: {
      // Both the sent and the received addresses are needed.
      if (mail.sent == 0 || mail.received == 0) return fail(EFAULT);
      rd::MailboxMessage reply;
      // An injected reply overrides everything. A reset request gets its own upper half with low
      // half 1. Any other request gets an upper half of all ones with the request's low half.
      if (faults.mailbox_reply) {
        reply = *faults.mailbox_reply;
      } else if (sent.words[0] == rd::zel_reset_request) {
        reply.words[0] = (rd::zel_reset_request & 0xFFFF0000) | 0x1;  // reset done
      } else {
        reply.words[0] = 0xFFFF0000 | (sent.words[0] & 0xFFFF);  // unknown mailbox request
      }
      // The reply is written back into the caller's receive buffer.
      std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(mail.received)), &reply, sizeof reply);
      return 0;
    }
    // Unknown requests fail with ENOTTY, as ioctl does.
    default: return fail(ENOTTY);
  }
}

// -- configuration window --

void Simulator::settle() {
  // Applies delayed mark clears whose time has come. Each register access calls this first, so a
  // consumed mark reads as zero only once mark_latency of simulated time has passed.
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
  // Every access costs timing.access of simulated time, so a host polling loop advances the clock
  // and lets busy periods expire.
  clock_ += timing.access;
  settle();
  std::uint32_t value;
  // Forced values override every register, debug registers included, and are still traced.
  if (auto forced = faults.forced_registers.find(offset); forced != faults.forced_registers.end()) {
    value = forced->second;
  } else if (offset == rd::reg::autoloader_control) {
    bool busy = autoloader_hung_ || faults.autoloader_stuck || clock_ < autoloader_busy_until_;
    // The stored busy bit is masked out and replaced by the simulated one: busy while hung, stuck
    // by fault, or before the busy period ends.
    value = (registers_[offset / 4] & ~rd::reg::autoloader_busy) | (busy ? rd::reg::autoloader_busy : 0);
    // Reading the control register drains the data FIFO, so the host may push another 32 words.
    fifo_unchecked_ = 0;
  } else if (offset >= rd::reg::tile_debug_base && offset < debug_end(tile_count())) {
    std::uint32_t relative = offset - rd::reg::tile_debug_base;
    // relative / 64 picks the tile and relative % 64 / 4 the register: base + 0x48 is tile 1,
    // register 2.
    value = read_debug(relative / 64, relative % 64 / 4);
  } else {
    // Under the stall fault, GS1 is set to 1 once it is zero and the sentinel covers the
    // descriptor area.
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
  // Traced before dispatch, so writes that cause violations also appear.
  record(TraceKind::Write, offset, value);
  if (offset >= rd::reg::tile_debug_base && offset < debug_end(tile_count())) {
    std::uint32_t relative = offset - rd::reg::tile_debug_base;
    write_debug(relative / 64, relative % 64 / 4, value);
    return;
  }
  switch (offset) {
    case rd::reg::autoloader_control:
      registers_[offset / 4] = value;
      // Writing 0 resets the autoloader: the FIFO, its drain counter and the hung state are
      // cleared. A value with the busy bit issues a command. Any other value is only stored.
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
      // A host write cancels any pending delayed clear, so an earlier consumption cannot wipe the
      // new value.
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
  // A command while busy or hung is a violation and leaves the autoloader hung until control is
  // written with 0.
  if (autoloader_hung_ || clock_ < autoloader_busy_until_) {
    violation("autoloader command while busy");
    autoloader_hung_ = true;
    return;
  }
  // The low 6 bits must equal the index of the last word, modulo 64.
  std::uint32_t load_pointer = command & 0x3F;
  if ((command & ld::first_command_bits) == ld::first_command_bits) {
    // First command: the FIFO holds the secondary bootloader.
    std::size_t words = autoloader_fifo_.size();
    std::uint32_t kib = static_cast<std::uint32_t>(words / 256);
    // The FIFO must hold whole KiB (256 words each), 1 to 4 of them. The descriptor must encode
    // that size in KiB, shifted left 10, with the first zone. Example: 512 words gives kib 2,
    // descriptor (2 << 10) | first_descriptor_zone, and load pointer 511 & 0x3F = 0x3F.
    if (words == 0 || words % 256 != 0 || kib > 4 || autoloader_descriptor_ != (kib << 10 | ld::first_descriptor_zone) ||
        load_pointer != ((words - 1) & 0x3F) || (command & ~0x3Fu) != ld::first_command_bits) {
      violation(fmt::format("autoloader: bootloader of {} words does not match descriptor {:#x} and command {:#x}", words,
                            autoloader_descriptor_, command));
      autoloader_hung_ = true;
      return;
    }
    bootloader_.resize(words * 4);
    for (std::size_t i = 0; i < words; ++i) {
      // Each FIFO word is unpacked into 4 little-endian bytes.
      for (int b = 0; b < 4; ++b) bootloader_[4 * i + b] = static_cast<std::uint8_t>(autoloader_fifo_[i] >> (8 * b));
    }
    autoloader_fifo_.clear();
  } else {
    // Second command: start the bootloader on the first `count` tiles.
    std::uint32_t count = ((command >> 9) & 0x7FF) + 1;
    std::uint32_t kib = static_cast<std::uint32_t>(bootloader_.size() / 1024);
    // Needs a stored bootloader, a descriptor of its KiB size with the second-command bits, a load
    // pointer at its last word, and a tile count within the device that is a multiple of
    // batch_tiles.
    if (bootloader_.empty() || autoloader_descriptor_ != (kib | ld::second_descriptor_bits) ||
        load_pointer != ((bootloader_.size() / 4 - 1) & 0x3F) || count > tile_count() || count % ld::batch_tiles != 0) {
      violation(fmt::format("autoloader: cannot start the bootloader with descriptor {:#x} and command {:#x}",
                            autoloader_descriptor_, command));
      autoloader_hung_ = true;
      return;
    }
    // Each started tile gets the bootloader and loses its contexts, debug state and loaded flag.
    // Tiles past count are untouched.
    for (std::uint32_t t = 0; t < count; ++t) {
      Tile& tile = tiles_[t];
      tile.memory.write(ld::bootloader_address, bootloader_);
      tile.contexts = {};
      tile.debug = {};
      tile.loaded = false;
    }
    // Rearms the whole loading sequence, so a second start begins from batch 0 with no tiles
    // loaded.
    installed_tiles_ = count;
    stage_ = Stage::Batches;
    batches_expected_ = count / ld::batch_tiles;
    batches_taken_ = 0;
    std::fill(loaded_now_.begin(), loaded_now_.end(), false);
    initial_mark_.reset();
    startup_marks_ = 0;
    acknowledgements_ = 0;
  }
  // Both accepted commands make the autoloader busy for timing.autoloader; control reads report
  // busy until then.
  autoloader_busy_until_ = clock_ + timing.autoloader;
}

// -- HSP marks --

void Simulator::consume_mark(std::uint32_t reg, std::uint32_t mark) {
  // The device consumes a mark by zeroing its register, either at once or after mark_latency via
  // settle.
  record(TraceKind::MarkConsumed, reg, mark);
  if (timing.mark_latency <= 0) {
    registers_[reg / 4] = 0;
  } else {
    pending_clears_[reg] = clock_ + timing.mark_latency;
  }
}

void Simulator::write_gs1(std::uint32_t mark) {
  if (mark == 0) return;  // the host clearing the register, not a mark
  // GS1 marks drive the stage machine from Batches to Sentinel, InitialSync and Running. Refused
  // or stalled marks stay in the register unconsumed.
  switch (stage_) {
    case Stage::Idle: return;
    case Stage::Batches:
      if (mark != 1) {
        violation(fmt::format("loader batch announced with mark {}", mark));
        return;
      }
      // Under the stall fault for this batch number, the mark is never consumed, so the host sees
      // it stay set.
      if (faults.stalled_batch == batches_taken_) return;
      // A refused batch changes neither the count nor the register; writing the mark again retries
      // the same batch.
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
      // The whole transport buffer must be filled with 0xFF.
      if (!sentinel_written(host_buffer(rd::loading::transport_index).size())) {
        violation("execute mark without the sentinel in the transport buffer");
        return;
      }
      consume_mark(rd::reg::gs1, mark);
      stage_ = Stage::InitialSync;
      return;
    case Stage::InitialSync:
      if (faults.stall_initial_sync) return;
      // Any nonzero mark is accepted here and remembered.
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
      // GS2 acknowledgements are refused until at least one such start-up mark arrives.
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
  // The zero-based index advances even for a stalled acknowledgement. Actions run before the stall
  // check, while the mark is still set.
  std::uint64_t n = acknowledgements_++;
  if (auto it = actions_.find(n); it != actions_.end()) {
    for (Action& action : it->second) action(*this);
  }
  if (faults.stalled_acknowledgement == n) return;
  consume_mark(rd::reg::gs2, mark);
}

bool Simulator::sentinel_written(std::size_t limit) const {
  std::span<std::uint8_t> transport = host_buffer(rd::loading::transport_index);
  if (transport.empty()) return false;
  // Checks the first limit bytes; no buffer gives false, while a limit of 0 with a buffer gives
  // true.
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
  // The buffer must at least hold the descriptor table.
  if (transport.size() < ld::descriptor_area) return refuse("no transport buffer");
  const std::uint8_t* base = transport.data();

  // Check the whole batch before writing any tile: a malformed batch hangs the loader.
  struct Slot {
    std::uint32_t offset, frames, physical;
  };
  std::array<Slot, ld::batch_tiles> slots;
  // Tile data starts after the descriptor area, and each slot's frames must directly follow the
  // previous slot's. If slot 0 has 3 frames, slot 1's offset must be descriptor_area + 3 *
  // frame_size.
  std::uint64_t cursor = ld::descriptor_area;
  for (std::uint32_t s = 0; s < ld::batch_tiles; ++s) {
    // The descriptor table holds 8 bytes per slot: the data offset, then the frame count.
    std::uint32_t offset = load_le32(base + 8 * s), frames = load_le32(base + 8 * s + 4);
    // The arithmetic is done in 64 bits, so a large frame count cannot wrap past the buffer-size
    // check.
    if (offset != cursor || frames == 0 || cursor + std::uint64_t{frames} * ld::frame_size > transport.size()) {
      return refuse(fmt::format("slot {} descriptor ({:#x}, {}) does not follow at {:#x}", s, offset, frames, cursor));
    }
    // The target tile comes from the second header word of the slot's first frame.
    std::uint32_t physical = load_le32(base + offset + 4);
    bool earlier_slot =
        std::any_of(slots.begin(), slots.begin() + s, [&](const Slot& e) { return e.physical == physical; });
    // The tile must exist, must not be loaded since the last start command, and must not repeat
    // within this batch.
    if (physical >= tile_count() || loaded_now_[physical] || earlier_slot) {
      return refuse(fmt::format("slot {} names tile {} twice or outside the device", s, physical));
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
      const std::uint8_t* frame = base + offset + std::uint64_t{f} * ld::frame_size;
      std::uint32_t flags = f + 1 == frames ? ld::last_frame_flag : 0;
      // Each header holds the frame index, the tile, the last-frame flag (on the final frame only)
      // and a zero word; the bytes from frame_tail to the frame end must all be 0xFF.
      if (load_le32(frame) != f || load_le32(frame + 4) != physical || load_le32(frame + 8) != flags || load_le32(frame + 12) != 0 ||
          !all_bytes(frame + ld::frame_tail, ld::frame_size - ld::frame_tail, 0xFF)) {
        return refuse(fmt::format("tile {} frame {} is malformed", physical, f));
      }
      std::uint64_t address = ld::secondary_loader_address + std::uint64_t{f} * ld::frame_payload;
      // Payload bytes past the end of tile memory must be zero, so truncation drops nothing but
      // zeros.
      if (address + ld::frame_payload > TileMemory::end) {
        std::uint64_t fits = address < TileMemory::end ? TileMemory::end - address : 0;
        if (!all_bytes(frame + ld::frame_header + fits, ld::frame_payload - fits, 0)) {
          return refuse(fmt::format("tile {} frame {} runs past tile memory", physical, f));
        }
      }
    }
    slots[s] = Slot{offset, frames, physical};
    cursor += std::uint64_t{frames} * ld::frame_size;
  }

  // Tiles are written only after every slot passes, so a refused batch leaves tile memory
  // untouched.
  for (const Slot& slot : slots) {
    Tile& tile = tiles_[slot.physical];
    for (std::uint32_t f = 0; f < slot.frames; ++f) {
      const std::uint8_t* payload = base + slot.offset + std::uint64_t{f} * ld::frame_size + ld::frame_header;
      std::uint32_t address = ld::secondary_loader_address + f * ld::frame_payload;
      if (address >= TileMemory::end) break;
      // The last frame is cut at the end of tile memory, matching the zero-tail check above.
      std::size_t n = std::min<std::size_t>(ld::frame_payload, TileMemory::end - address);
      tile.memory.write(address, {payload, n});
    }
    tile.loaded = true;
    loaded_now_[slot.physical] = true;
  }
  return true;
}

void Simulator::start_application() {
  // Only tiles loaded since the last start command run. Their contexts are reset and context 0
  // starts at the secondary loader address.
  for (std::uint32_t t = 0; t < tile_count(); ++t) {
    if (!loaded_now_[t]) continue;
    tiles_[t].contexts = {};
    tiles_[t].contexts[0].state = running;
    tiles_[t].contexts[0].program_counter = rd::loading::secondary_loader_address;
  }
}

// -- tile debug --

std::uint32_t Simulator::read_debug(std::uint32_t index, std::uint32_t r) {
  Tile& tile = tiles_[index];
  DebugUnit& d = tile.debug;
  namespace tdr = rd::tdr;
  switch (r) {
    case tdr::run_states: {
      std::uint32_t states = 0;
      // Two bits per context, with context c at bits 2c and 2c + 1.
      for (std::uint32_t c = 0; c < tile.contexts.size(); ++c) states |= (tile.contexts[c].state & 3) << (2 * c);
      return states;
    }
    case tdr::break_mask: return d.break_mask;
    case tdr::context: return d.context;
    case tdr::data: return d.data;
    // The busy bit is set while the last debug instruction's busy period lasts.
    case tdr::status: return d.status | (clock_ < d.busy_until ? tdr::status_busy : 0);
    case tdr::control: return d.control;
    // Debug registers without special meaning are plain storage in the register array.
    default: return registers_[(rd::tdr::offset(index, r)) / 4];
  }
}

void Simulator::write_debug(std::uint32_t index, std::uint32_t r, std::uint32_t value) {
  Tile& tile = tiles_[index];
  DebugUnit& d = tile.debug;
  namespace tdr = rd::tdr;
  switch (r) {
    case tdr::break_mask:
      d.break_mask = value;
      for (std::uint32_t c = 0; c < tile.contexts.size(); ++c) {
        // A set mask bit stops that context if it is running and not marked unstoppable by a
        // fault. The stored mask also blocks resume below.
        if ((value >> c & 1) != 0 && tile.contexts[c].state == running &&
            !faults.unstoppable_contexts.contains({index, c})) {
          tile.contexts[c].state = stopped;
        }
      }
      return;
    case tdr::instruction: {
      execute_debug(tile, value);
      return;
    }
    case tdr::context: d.context = value; return;
    case tdr::resume:
      for (std::uint32_t c = 0; c < tile.contexts.size(); ++c) {
        // Only stopped contexts whose break bit is clear resume, so the host must clear the mask
        // before resuming.
        if ((value >> c & 1) != 0 && tile.contexts[c].state == stopped && (d.break_mask >> c & 1) == 0) {
          tile.contexts[c].state = running;
        }
      }
      return;
    case tdr::data: d.data = value; return;
    case tdr::control: d.control = value; return;
    case tdr::run_states:
    // Writes to these registers are ignored.
    case tdr::status: return;  // read-only
    default: registers_[rd::tdr::offset(index, r) / 4] = value; return;
  }
}

void Simulator::execute_debug(Tile& tile, std::uint32_t instruction) {
  namespace tdr = rd::tdr;
  DebugUnit& d = tile.debug;
  // The control register must hold control_value just before the instruction. Any instruction
  // disarms it, including one that fails.
  bool armed = d.control == tdr::control_value;
  d.control = 0;  // armed for one instruction only
  // The busy period starts even when the instruction then fails.
  d.busy_until = clock_ + timing.debug_instruction;
  if (faults.debug_status) {
    // An injected status skips execution entirely.
    d.status = *faults.debug_status;
    return;
  }
  if (!armed) {
    d.status = debug_error::not_armed;
    return;
  }
  if (d.context >= tile.contexts.size()) {
    d.status = debug_error::bad_context;
    return;
  }
  const Context& context = tile.contexts[d.context];
  if (context.state == running) {
    d.status = debug_error::context_running;
    return;
  }
  d.status = 0;
  switch (instruction) {
    // scratch is an internal accumulator that the host cannot read directly. take_data loads
    // scratch from the data register, load_word replaces scratch with the aligned tile word it
    // addresses, and put_data copies scratch back to the data register.
    case tdr::get_program_counter: d.scratch = context.program_counter; return;
    case tdr::get_status: d.scratch = context.status; return;
    case tdr::take_data: d.scratch = d.data; return;
    case tdr::load_word:
      if (d.scratch % 4 != 0 || !TileMemory::contains(d.scratch, 4)) {
        d.status = debug_error::bad_address;
        return;
      }
      d.scratch = tile.memory.read_word(d.scratch);
      return;
    case tdr::put_data: d.data = d.scratch; return;
    default: d.status = debug_error::unknown_instruction; return;
  }
}

}  // namespace ryn_sim
