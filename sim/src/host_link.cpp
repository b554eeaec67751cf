// The host link: host exchange packets between tiles and the attached host pages.
//
// Words a tile sends while special 160 holds its column's host multiplexer reach the
// column's host link. Requests are decoded as the inverse of the packet encoders of
// ryn_exchange/host.hpp:
//   - after `sync 15`, a tile's next two host words are an xreq mask: bit e (word 0
//     bits 0-23, word 1 bits 0-31 for e = 24..55) names the tile of row e / 2, side
//     e % 2 of the sender's column; only named tiles are served until the phase ends;
//   - then a target's requests, two header words each. Word 0: bit 31 set, the tile in
//     bits 15-25 (and its low bit in bit 31 of word 1), bit 30 host to tile, bit 29 the
//     long size class; host to tile also has bit 9 set and the window offset / 32 in
//     bits 0-8. Word 1 bits 4-30: the host offset >> 6 (long) or >> 2 (short), bits 0-3
//     the length in 64-byte blocks (0: 1024 bytes) or words. The host offset selects the
//     attached page (offset / 4096) and the place in it; a packet never crosses a page.
//   - host to tile: one request per target and phase, split into packets; bits 26-27 of
//     word 0 are both set on its last packet and clear on every other, exactly as the
//     encoder writes them. Its words count as units (one per word) and reach tile
//     memory only as far as the tile's `sync 0` waits for them: in order, and no
//     further than the count in special 166. Units no `sync 0` waited for land when
//     the phase's last generation has released and its tiles have run on.
//   - tile to host: the words the tile sends next go into the page; a short request of
//     length 0 closes the transfer (one unit).
// A request that names another tile or is malformed, a last-packet marker anywhere
// else, a page that is not attached or too small, and requests left unserved, a
// request left without its last packet or a tile-to-host transfer left without its
// closing request when the phase's gated generation releases stop the tile with the
// host-link exception. So does an xreq mask that names a tile which makes no request in
// the phase (the xreq tile stops), and a tile left at `sync 0` once nothing else can
// move while its transfer is still open: the units it waits for never come.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "chip.hpp"
#include "ryn_exchange/host.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim::detail {

namespace {

constexpr std::uint32_t kPageBytes = ryn_exchange::kHostPageBytes;
constexpr std::uint32_t kMaskWords = 2;
constexpr std::uint32_t kMaskIndices = 56;
constexpr std::uint32_t kLastPacket = 3;

struct Request {
  bool to_tile = false;
  bool close = false;
  bool last = false;  // host to tile: the request's last packet
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t tile_address = 0;
};

// The request a header makes, or nothing when the words are no header of `tile`.
std::optional<Request> decode(std::uint32_t tile, std::uint32_t word0, std::uint32_t word1) {
  if ((word0 >> 31) == 0 || (word0 >> 15 & 0x7FF) != tile || (word1 >> 31) != (tile & 1)) return std::nullopt;
  Request r;
  r.to_tile = (word0 >> 30 & 1) != 0;
  const bool long_class = (word0 >> 29 & 1) != 0;
  if (r.to_tile) {
    const std::uint32_t marker = word0 >> 26 & 3;
    if ((word0 & 0x10007C00u) != 0 || (word0 & 0x200u) == 0 || (marker != 0 && marker != kLastPacket)) {
      return std::nullopt;
    }
    r.last = marker == kLastPacket;
    r.tile_address = ryn_exchange::kHostWindowBase + 32 * (word0 & 0x1FF);
  } else if ((word0 & 0x1C007FFFu) != 0) {
    return std::nullopt;
  }
  const std::uint32_t field = word1 & 0x7FFFFFFF;
  const std::uint32_t length = field & 0xF;
  if (long_class) {
    r.bytes = length == 0 ? 1024 : 64 * length;
    r.host_offset = (field >> 4) << 6;
  } else {
    r.bytes = 4 * length;
    r.host_offset = (field >> 4) << 2;
    r.close = length == 0;
  }
  return r;
}

Violation misuse(std::uint32_t tile, std::string_view why) {
  return {TileException::HostLinkMisuse, fmt::format("host link: tile {} {}", tile, why)};
}

}  // namespace

void Chip::read_masks() {
  const std::uint32_t tile_count = sim_.tile_count();
  for (std::uint32_t t : host_tiles_) {
    TileRun& run = runs_[t];
    if (run.mask.size() < kMaskWords) continue;
    const std::uint32_t word0 = run.mask[0];
    const std::uint32_t word1 = run.mask[1];
    run.mask.clear();
    if ((word0 >> 24) != 0) {
      stop(t, misuse(t, fmt::format("sent xreq mask 0x{:x} 0x{:x} with bits beyond its column", word0, word1)));
      continue;
    }
    const std::uint32_t column = t & 0x3D;
    for (std::uint32_t e = 0; e < kMaskIndices; ++e) {
      const bool set = e < 24 ? (word0 >> e & 1) != 0 : (word1 >> (e - 24) & 1) != 0;
      if (!set) continue;
      const std::uint32_t target = column | (e / 2) << 6 | (e % 2) << 1;
      if (target >= tile_count) {
        stop(t, misuse(t, fmt::format("names tile {} outside the device", target)));
        break;
      }
      named_[column].push_back(target);
      namings_.emplace_back(t, target);
    }
  }
}

bool Chip::serve_host_link() {
  const auto begin = std::chrono::steady_clock::now();
  std::sort(host_tiles_.begin(), host_tiles_.end());
  // Masks first, so that a target whose requests arrived in the same round is served.
  read_masks();
  for (std::uint32_t t : host_tiles_) {
    const auto& named = named_[t & 0x3D];
    if (!halted(t) && std::find(named.begin(), named.end(), t) != named.end()) serve_tile(t);
  }
  std::erase_if(host_tiles_, [&](std::uint32_t t) {
    TileRun& run = runs_[t];
    if (!halted(t) && (run.host_read < run.host_words.size() || !run.mask.empty())) return false;
    run.host_words.clear();
    run.host_read = 0;
    run.on_host_list = false;
    return true;
  });

  // Tiles at `sync 0` take their units.
  bool woke = false;
  std::vector<std::uint32_t>& waiting = waiting_;
  waiting.clear();
  waiting.swap(host_waiting_);
  std::sort(waiting.begin(), waiting.end());
  for (std::uint32_t t : waiting) {
    if (halted(t)) continue;
    TileRun& run = runs_[t];
    Core& core = sim_.tiles_[t].core;
    if (run.units_moved < core.host_units) run.units_moved += land_units(t, core.host_units - run.units_moved);
    if (halted(t)) continue;
    if (run.units_moved >= core.host_units) {
      core.pc += 4;  // `sync 0` retires
      run.wait_cycles = core.cycles;
      make_ready(t);
      woke = true;
    } else {
      host_waiting_.push_back(t);
    }
  }
  times_.host_link += std::chrono::steady_clock::now() - begin;
  return woke;
}

void Chip::serve_tile(std::uint32_t t) {
  TileRun& run = runs_[t];
  if (!run.in_host_phase) {
    run.in_host_phase = true;
    phase_tiles_.push_back(t);
  }
  auto broken = [&](std::string why) {
    run.host_read = run.host_words.size();
    stop(t, misuse(t, why));
  };
  while (run.host_words.size() - run.host_read >= 2) {
    const std::uint32_t word0 = run.host_words[run.host_read];
    const std::uint32_t word1 = run.host_words[run.host_read + 1];
    const auto request = decode(t, word0, word1);
    if (!request) return broken(fmt::format("sent a malformed host request 0x{:08x} 0x{:08x}", word0, word1));
    if (request->close) {
      run.transfer_open = false;
      run.host_read += 2;
      run.units.push_back(HostUnits{});
      ++stats_.host_packets;
      continue;
    }
    const std::uint32_t words = request->bytes / 4;
    if (!request->to_tile && run.host_words.size() - run.host_read < 2 + std::size_t{words}) return;  // data to come
    const std::uint32_t page_offset = request->host_offset % kPageBytes;
    if (page_offset + request->bytes > kPageBytes) {
      return broken(fmt::format("requested {} bytes across a host page at offset {}", request->bytes,
                                request->host_offset));
    }
    const std::span<std::uint8_t> page = sim_.host_buffer(request->host_offset / kPageBytes);
    if (page.size() < page_offset + std::size_t{request->bytes}) {
      return broken(fmt::format("requested host offset {} outside the attached pages", request->host_offset));
    }
    if (request->to_tile) {
      if (request->tile_address + request->bytes > ryn_exchange::kHostWindowEnd) {
        return broken(fmt::format("requested {} bytes past the exchange window at 0x{:x}", request->bytes,
                                  request->tile_address));
      }
      if (run.request_ended) {
        return broken(fmt::format("sent a host-to-tile packet 0x{:08x} after its request's last packet", word0));
      }
      run.request_open = !request->last;
      run.request_ended = request->last;
      run.units.push_back(HostUnits{request->tile_address, request->host_offset, words});
      run.host_read += 2;
    } else {
      const std::uint32_t* data = run.host_words.data() + run.host_read + 2;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(page.data() + page_offset, data, 4 * std::size_t{words});
      } else {
        for (std::uint32_t k = 0; k < words; ++k) ryn_support::store_le32(page.data() + page_offset + 4 * k, data[k]);
      }
      stats_.host_words_to_host += words;
      run.transfer_open = true;
      run.host_read += 2 + words;
    }
    ++stats_.host_packets;
  }
}

std::uint32_t Chip::land_units(std::uint32_t t, std::uint64_t limit) {
  TileRun& run = runs_[t];
  Tile& tile = sim_.tiles_[t];
  std::uint32_t landed = 0;
  while (landed < limit && !run.units.empty()) {
    HostUnits& units = run.units.front();
    if (units.words == 0) {  // a closing request
      run.units.pop_front();
      ++landed;
      continue;
    }
    const auto words = static_cast<std::uint32_t>(std::min<std::uint64_t>(units.words, limit - landed));
    const MemoryRange range{units.tile_address, 4 * words};
    if (!run.workers.empty() && worker_conflicts(run, range, true) != 0) {
      stop(t, worker_hazard(t, "takes host words into", range));
      return landed;
    }
    const std::span<std::uint8_t> page = sim_.host_buffer(units.host_offset / kPageBytes);
    const std::uint32_t page_offset = units.host_offset % kPageBytes;
    if (page.size() < page_offset + std::size_t{range.bytes}) {
      stop(t, misuse(t, fmt::format("host offset {} is no longer attached", units.host_offset)));
      return landed;
    }
    tile.memory.write(units.tile_address, page.subspan(page_offset, range.bytes));
    stats_.host_words_to_tiles += words;
    landed += words;
    units.tile_address += range.bytes;
    units.host_offset += range.bytes;
    units.words -= words;
    if (units.words == 0) run.units.pop_front();
  }
  return landed;
}

void Chip::land_late_units() {
  std::vector<std::uint32_t> tiles;
  tiles.swap(late_units_);
  std::sort(tiles.begin(), tiles.end());
  // Words on their way land whatever the tile has done since.
  for (std::uint32_t t : tiles) {
    land_units(t, std::numeric_limits<std::uint64_t>::max());
    runs_[t].units.clear();
  }
}

bool Chip::stop_unclosed_transfers() {
  // A debug resume may still move a held tile.
  if (!held_.empty() || host_waiting_.empty()) return false;
  std::vector<std::uint32_t> stranded;
  for (std::uint32_t t : host_waiting_) {
    const TileRun& run = runs_[t];
    if (run.transfer_open || run.request_open || run.host_read < run.host_words.size()) stranded.push_back(t);
  }
  std::sort(stranded.begin(), stranded.end());
  for (std::uint32_t t : stranded) {
    stop(t, misuse(t, fmt::format("waits at sync 0 for {} host units that its open transfer never brings",
                                  sim_.tiles_[t].core.host_units - runs_[t].units_moved)));
  }
  return !stranded.empty();
}

void Chip::close_host_phase() {
  for (std::uint32_t t : host_tiles_) {
    TileRun& run = runs_[t];
    if (run.host_read < run.host_words.size() && !halted(t)) {
      stop(t, misuse(t, "sent requests that were not served in their host phase"));
    }
    run.host_words.clear();
    run.host_read = 0;
    run.mask.clear();
    run.on_host_list = false;
  }
  host_tiles_.clear();
  for (const auto& [xreq, target] : namings_) {
    if (!runs_[target].in_host_phase && !halted(xreq)) {
      stop(xreq, misuse(xreq, fmt::format("named tile {} in its xreq mask, which made no request in the host phase",
                                          target)));
    }
  }
  named_.clear();
  namings_.clear();
  std::sort(phase_tiles_.begin(), phase_tiles_.end());
  for (std::uint32_t t : phase_tiles_) {
    TileRun& run = runs_[t];
    if (run.request_open && !halted(t)) {
      stop(t, misuse(t, "left its host-to-tile request without its last packet when the host phase ended"));
    }
    if (run.transfer_open && !halted(t)) {
      stop(t, misuse(t, "left its tile-to-host transfer without its closing request when the host phase ended"));
    }
    run.request_open = false;
    run.request_ended = false;
    run.transfer_open = false;
    run.in_host_phase = false;
    if (!run.units.empty()) late_units_.push_back(t);
  }
  phase_tiles_.clear();
}

}  // namespace ryn_sim::detail
