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
//     long size class; host to tile also has bit 9 set, the window offset / 32 in bits
//     0-8 and bits 26-27 both set on the last packet. Word 1 bits 4-30: the host offset
//     >> 6 (long) or >> 2 (short), bits 0-3 the length in 64-byte blocks (0: 1024
//     bytes) or words. The host offset selects the attached page (offset / 4096) and the
//     place in it; a packet never crosses a page.
//   - host to tile: the page's bytes are written into the tile's exchange window and
//     count as units moved (one per word); tile to host: the words the tile sends next
//     go into the page; a short request of length 0 closes the transfer (one unit).
// A tile waiting at `sync 0` resumes once the units moved reach special 166. A request
// that names another tile or is malformed, a page that is not attached or too small,
// and requests left unserved when the phase's gated generation releases are recorded
// as violations; nothing more of that tile is served.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "chip.hpp"
#include "ryn_exchange/host.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim::detail {

namespace {

constexpr std::uint32_t kPageBytes = ryn_exchange::kHostPageBytes;
constexpr std::uint32_t kMaskWords = 2;
constexpr std::uint32_t kMaskIndices = 56;

struct Request {
  bool to_tile = false;
  bool close = false;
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
    const std::uint32_t last = word0 >> 26 & 3;
    if ((word0 & 0x10007C00u) != 0 || (word0 & 0x200u) == 0 || last == 1 || last == 2) return std::nullopt;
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

}  // namespace

bool Chip::serve_host_link() {
  const auto begin = std::chrono::steady_clock::now();
  std::sort(host_tiles_.begin(), host_tiles_.end());
  const std::uint32_t tile_count = sim_.tile_count();

  // Masks first, so that a target whose requests arrived in the same round is served.
  for (std::uint32_t t : host_tiles_) {
    TileRun& run = runs_[t];
    if (run.mask.size() < kMaskWords) continue;
    const std::uint32_t word0 = run.mask[0];
    const std::uint32_t word1 = run.mask[1];
    run.mask.clear();
    if ((word0 >> 24) != 0) {
      sim_.violation(fmt::format("host link: tile {} sent xreq mask 0x{:x} 0x{:x} with bits beyond its column", t,
                                 word0, word1));
      continue;
    }
    const std::uint32_t column = t & 0x3D;
    for (std::uint32_t e = 0; e < kMaskIndices; ++e) {
      const bool set = e < 24 ? (word0 >> e & 1) != 0 : (word1 >> (e - 24) & 1) != 0;
      if (!set) continue;
      const std::uint32_t target = column | (e / 2) << 6 | (e % 2) << 1;
      if (target >= tile_count) {
        sim_.violation(fmt::format("host link: tile {} names tile {} outside the device", t, target));
        continue;
      }
      named_[column].push_back(target);
    }
  }

  bool woke = false;
  for (std::uint32_t t : host_tiles_) {
    TileRun& run = runs_[t];
    const auto& named = named_[t & 0x3D];
    if (std::find(named.begin(), named.end(), t) == named.end()) continue;
    serve_tile(t);
    Core& core = sim_.tiles_[t].core;
    if (core.state == CoreState::HostUnits && run.units_moved >= core.host_units) {
      host_waiting_.erase(std::find(host_waiting_.begin(), host_waiting_.end(), t));
      core.pc += 4;  // `sync 0` retires
      runs_[t].words_since_wait = 0;
      make_ready(t);
      woke = true;
    }
  }
  std::erase_if(host_tiles_, [&](std::uint32_t t) {
    TileRun& run = runs_[t];
    if (run.host_read < run.host_words.size() || !run.mask.empty()) return false;
    run.host_words.clear();
    run.host_read = 0;
    run.on_host_list = false;
    return true;
  });
  times_.host_link += std::chrono::steady_clock::now() - begin;
  return woke;
}

void Chip::serve_tile(std::uint32_t t) {
  TileRun& run = runs_[t];
  Tile& tile = sim_.tiles_[t];
  auto broken = [&](std::string why) {
    sim_.violation(fmt::format("host link: tile {} {}", t, why));
    run.host_broken = true;
    host_broken_.push_back(t);
    run.host_read = run.host_words.size();
  };
  while (!run.host_broken && run.host_words.size() - run.host_read >= 2) {
    const std::uint32_t word0 = run.host_words[run.host_read];
    const std::uint32_t word1 = run.host_words[run.host_read + 1];
    const auto request = decode(t, word0, word1);
    if (!request) return broken(fmt::format("sent a malformed host request 0x{:08x} 0x{:08x}", word0, word1));
    if (request->close) {
      run.host_read += 2;
      ++run.units_moved;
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
      tile.memory.write(request->tile_address, page.subspan(page_offset, request->bytes));
      run.units_moved += words;
      stats_.host_words_to_tiles += words;
      run.host_read += 2;
    } else {
      const std::uint32_t* data = run.host_words.data() + run.host_read + 2;
      for (std::uint32_t k = 0; k < words; ++k) ryn_support::store_le32(page.data() + page_offset + 4 * k, data[k]);
      stats_.host_words_to_host += words;
      run.host_read += 2 + words;
    }
    ++stats_.host_packets;
  }
}

void Chip::close_host_phase() {
  for (std::uint32_t t : host_tiles_) {
    TileRun& run = runs_[t];
    if (run.host_read < run.host_words.size() && !run.host_broken) {
      sim_.violation(fmt::format("host link: requests of tile {} were not served in their host phase", t));
    }
    run.host_words.clear();
    run.host_read = 0;
    run.mask.clear();
    run.on_host_list = false;
  }
  host_tiles_.clear();
  named_.clear();
  for (std::uint32_t t : host_broken_) runs_[t].host_broken = false;
  host_broken_.clear();
}

}  // namespace ryn_sim::detail
