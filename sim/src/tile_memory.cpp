// Tile memory: 4 KiB chunks allocated on the first non-zero write.

#include <algorithm>
#include <cstring>

#include "ryn_sim/tile.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim {

namespace {

// Loaded images are mostly zero fill: compare whole ranges (at most a chunk) at once.
bool all_zero(const std::uint8_t* p, std::size_t n) {
  static constexpr std::uint8_t zeros[TileMemory::chunk] = {};
  return std::memcmp(p, zeros, n) == 0;
}

// Calls `piece(chunk index, offset in chunk, position in the range, length)` for each
// chunk-bounded piece of [address, address + size).
template <class Piece>
void for_each_piece(std::uint32_t address, std::size_t size, Piece piece) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t at = address - TileMemory::start + done;
    const std::size_t index = at / TileMemory::chunk;
    const std::size_t offset = at % TileMemory::chunk;
    const std::size_t n = std::min<std::size_t>(TileMemory::chunk - offset, size - done);
    piece(index, offset, done, n);
    done += n;
  }
}

}  // namespace

bool TileMemory::contains(std::uint64_t address, std::uint64_t size) {
  return address >= start && address <= end && size <= end - address;
}

std::uint8_t* TileMemory::writable_chunk(std::size_t index) {
  if (!chunks_[index]) chunks_[index] = std::make_unique<std::uint8_t[]>(chunk);
  return chunks_[index].get();
}

void TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  for_each_piece(address, out.size(), [&](std::size_t index, std::size_t offset, std::size_t done, std::size_t n) {
    if (const std::uint8_t* data = chunks_[index].get()) {
      std::memcpy(out.data() + done, data + offset, n);
    } else {
      std::memset(out.data() + done, 0, n);
    }
  });
}

void TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  for_each_piece(address, bytes.size(), [&](std::size_t index, std::size_t offset, std::size_t done, std::size_t n) {
    const std::uint8_t* piece = bytes.data() + done;
    // Zeros written to untouched memory change nothing: keep it unallocated.
    if (!chunks_[index] && all_zero(piece, n)) return;
    std::memcpy(writable_chunk(index) + offset, piece, n);
  });
}

std::uint32_t TileMemory::read_word(std::uint32_t address) const {
  if (address % 4 == 0) {
    const std::uint32_t at = address - start;
    const std::uint8_t* data = chunks_[at / chunk].get();
    return data ? ryn_support::load_le32(data + at % chunk) : 0;
  }
  std::uint8_t b[4];
  read(address, b);
  return ryn_support::load_le32(b);
}

void TileMemory::write_word(std::uint32_t address, std::uint32_t value) {
  std::uint8_t b[4];
  ryn_support::store_le32(b, value);
  if (address % 4 == 0) {
    const std::uint32_t at = address - start;
    if (value == 0 && !chunks_[at / chunk]) return;
    std::memcpy(writable_chunk(at / chunk) + at % chunk, b, 4);
    return;
  }
  write(address, b);
}

std::vector<std::uint8_t> TileMemory::bytes(std::uint32_t address, std::uint32_t size) const {
  std::vector<std::uint8_t> out(size);
  read(address, out);
  return out;
}

void TileMemory::copy_from(const TileMemory& source, std::uint32_t from, std::uint32_t to, std::uint32_t size) {
  if (&source == this) {
    // Within one tile the ranges may overlap: go through a copy.
    std::vector<std::uint8_t> bytes = source.bytes(from, size);
    write(to, bytes);
    return;
  }
  for_each_piece(to, size, [&](std::size_t index, std::size_t offset, std::size_t done, std::size_t n) {
    const std::uint32_t at = from + static_cast<std::uint32_t>(done);
    if (!chunks_[index]) {
      // Only allocate when the source piece holds something.
      bool zero = true;
      for_each_piece(at, n, [&](std::size_t i, std::size_t o, std::size_t, std::size_t m) {
        if (const std::uint8_t* data = source.chunks_[i].get()) zero = zero && all_zero(data + o, m);
      });
      if (zero) return;
    }
    source.read(at, {writable_chunk(index) + offset, n});
  });
}

void TileMemory::reserve(std::uint32_t address, std::uint32_t size) {
  for_each_piece(address, size, [&](std::size_t index, std::size_t, std::size_t, std::size_t) { writable_chunk(index); });
}

std::size_t TileMemory::allocated_chunks() const {
  return static_cast<std::size_t>(std::count_if(chunks_.begin(), chunks_.end(), [](const auto& c) { return c != nullptr; }));
}

void TileMemory::clear() {
  for (auto& c : chunks_) c.reset();
}

}  // namespace ryn_sim
