// The simulated kernel driver: the device node, the configuration window mapping,
// control requests with their host buffer attachments and the mailbox, the seam trace
// and the virtual clock.

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chip.hpp"
#include "ryn_sim/simulator.hpp"

namespace ryn_sim {

namespace rd = ryn_driver;

// Formats one trace entry as a line of text; a Request whose record words were captured lists them
// in brackets in place of its raw argument.
std::string describe(const TraceEntry& entry) {
  switch (entry.kind) {
    case TraceKind::Open: return fmt::format("open flags={:#x}", entry.a);
    case TraceKind::Map: return fmt::format("map {:#x} at {:#x}", entry.a, entry.b);
    case TraceKind::Unmap: return "unmap";
    case TraceKind::Close: return "close";
    case TraceKind::Request:
      if (!entry.record.empty()) return fmt::format("request {:#x} [{:#x}]", entry.a, fmt::join(entry.record, ", "));
      return fmt::format("request {:#x} {:#x}", entry.a, entry.b);
    case TraceKind::Read: return fmt::format("read {:#x} = {:#x}", entry.a, entry.b);
    case TraceKind::Write: return fmt::format("write {:#x} = {:#x}", entry.a, entry.b);
    case TraceKind::MarkConsumed: return fmt::format("consumed {:#x} mark {}", entry.a, entry.b);
  }
  // Reached only for a kind value outside the enumerators, which yields an empty string.
  return {};
}

// Sets only the tile count; every other option keeps the default of Options.
Simulator::Simulator(std::uint32_t tile_count) : Simulator(Options{.tiles = tile_count}) {}

namespace {

// An executing device's memory holds poison wherever nothing has written; protocol mode
// loads no programs and reads zeros.
std::vector<Tile> make_tiles(const Options& options, const TileStorage& storage) {
  const auto fill = options.mode == Mode::Executing ? TileMemory::Fill::poison : TileMemory::Fill::zero;
  std::vector<Tile> tiles;
  tiles.reserve(options.tiles);
  for (std::uint32_t t = 0; t < options.tiles; ++t) tiles.emplace_back(fill, storage.tile(t));
  return tiles;
}

}  // namespace

// tiles_ takes its memory from storage_, and loaded_now_ holds one flag per tile. registers_ holds
// one 32-bit word per 4 bytes, up to and including the word at last_offset, so a last_offset of
// 0x10 gives 5 words.
Simulator::Simulator(const Options& options)
    : options_(options),
      storage_(options.tiles),
      tiles_(make_tiles(options, storage_)),
      registers_((rd::reg::last_offset + 4) / 4, 0),
      loaded_now_(options.tiles, false),
      chip_(std::make_unique<detail::Chip>(*this)) {
  // CCSR comes out of reset with the exchange enabled, bits 0x402 among them.
  registers_[rd::reg::ccsr / 4] = 0xE06;
}

Simulator::~Simulator() = default;

// Entries are appended only while tracing_ is set, so calls made with tracing off leave no record.
void Simulator::record(TraceKind kind, std::uint64_t a, std::uint64_t b, std::vector<std::uint32_t> words) {
  if (tracing_) trace_.push_back(TraceEntry{kind, a, b, std::move(words)});
}

void Simulator::violation(std::string text) { violations_.push_back(std::move(text)); }

// Only a positive duration advances the virtual clock; zero or a negative value leaves it
// unchanged.
void Simulator::sleep(std::int64_t nanoseconds) {
  if (nanoseconds > 0) clock_ += nanoseconds;
}

// An index with no attached buffer yields an empty span rather than failing.
std::span<std::uint8_t> Simulator::host_buffer(std::uint32_t index) const {
  auto it = attachments_.find(index);
  if (it == attachments_.end()) return {};
  return {it->second.address, it->second.size};
}

// Actions are keyed by acknowledgement number, and several registered for the same number stay in
// the order they were added.
void Simulator::at_acknowledgement(std::uint64_t n, Action action) { actions_[n].push_back(std::move(action)); }

// The path is ignored. The open is traced before the injected fault is checked, so a failed open
// still appears in the trace. Descriptors count upward from next_fd_.
int Simulator::open(std::string_view, int flags) {
  record(TraceKind::Open, static_cast<std::uint32_t>(flags), 0);
  if (faults.open_errno != 0) {
    errno = faults.open_errno;
    return -1;
  }
  int fd = next_fd_++;
  open_fds_.insert(fd);
  return fd;
}

// The injected fault is checked before the descriptor, so it wins even for a closed fd. A
// successful map hands out registers_ itself, so writes through the mapping land in the register
// words.
void* Simulator::map(int fd, std::size_t length, int protection, int flags, std::uint64_t offset) {
  record(TraceKind::Map, length, offset);
  if (faults.map_errno != 0) {
    errno = faults.map_errno;
    return nullptr;
  }
  if (!open_fds_.contains(fd)) {
    errno = EBADF;
    return nullptr;
  }
  if (length != rd::config_window_size || offset != 0 || protection != rd::config_window_protection ||
      flags != rd::config_window_flags) {
    errno = EINVAL;
    return nullptr;
  }
  return registers_.data();
}

// Accepts any pointer and length and always reports success.
int Simulator::unmap(void*, std::size_t) {
  record(TraceKind::Unmap, 0, 0);
  return 0;
}

// An unknown fd fails with EBADF. With close_errno set, the fd is still removed and the call then
// reports failure.
int Simulator::close(int fd) {
  record(TraceKind::Close, 0, 0);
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

// The argument's record is read and traced before any check. Refused, bad-fd and unknown requests
// therefore still show their record words, and pointer requests trace 0 instead of their address.
int Simulator::control(int fd, std::uint64_t request, std::uint64_t argument) {
  namespace rq = rd::request;
  void* record_address = reinterpret_cast<void*>(static_cast<std::uintptr_t>(argument));
  std::vector<std::uint32_t> words;
  bool pointer = request == rq::attach_buffer || request == rq::mailbox || request == rq::set_secondary_id;
  rd::AttachBufferData attach{};
  rd::MailboxArgument mail{};
  rd::MailboxMessage sent{};
  if (pointer && argument != 0) {
    if (request == rq::attach_buffer) {
      std::memcpy(&attach, record_address, sizeof attach);
      words = {attach.index, attach.size};
    } else if (request == rq::mailbox) {
      std::memcpy(&mail, record_address, sizeof mail);
      // The sent message is read only when its pointer is non-zero; otherwise the traced record
      // stays empty.
      if (mail.sent != 0) {
        std::memcpy(&sent, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(mail.sent)), sizeof sent);
        words.assign(std::begin(sent.words), std::end(sent.words));
      }
    } else {
      std::uint32_t value;
      std::memcpy(&value, record_address, sizeof value);
      words = {value};
    }
  }
  record(TraceKind::Request, request, pointer ? 0 : argument, std::move(words));

  auto fail = [](int e) {
    errno = e;
    return -1;
  };
  // The checks run in order: EBADF, then an injected refusal with its errno, then EFAULT for a
  // null pointer argument.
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
    case rq::set_secondary_id: return 0;
    case rq::attach_buffer:
      // A zero size or address is rejected first. An index that is already attached fails with
      // EBUSY and keeps its old buffer.
      if (attach.size == 0 || attach.address == 0) return fail(EINVAL);
      if (attachments_.contains(attach.index)) return fail(EBUSY);
      attachments_[attach.index] =
          HostAttachment{reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(attach.address)), attach.size};
      return 0;
    case rq::detach_buffer:
      // Here the argument is the buffer index itself, not a pointer; an index with no attachment
      // gives EINVAL.
      if (attachments_.erase(static_cast<std::uint32_t>(argument)) == 0) return fail(EINVAL);
      return 0;
    case rq::detach_all_buffers: attachments_.clear(); return 0;
    case rq::mailbox: {
      // An injected reply takes precedence. Otherwise a reset request gets its high half with 1,
      // and any other request gets 0xFFFF with the request's low half, so 0x00120034 is answered
      // 0xFFFF0034.
      if (mail.sent == 0 || mail.received == 0) return fail(EFAULT);
      rd::MailboxMessage reply;
      if (faults.mailbox_reply) {
        reply = *faults.mailbox_reply;
      } else if (sent.words[0] == rd::zel_reset_request) {
        reply.words[0] = (rd::zel_reset_request & 0xFFFF0000) | 0x1;  // reset done
      } else {
        reply.words[0] = 0xFFFF0000 | (sent.words[0] & 0xFFFF);  // unknown mailbox request
      }
      std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(mail.received)), &reply, sizeof reply);
      return 0;
    }
    // Any request not listed above fails with ENOTTY.
    default: return fail(ENOTTY);
  }
}

}  // namespace ryn_sim
