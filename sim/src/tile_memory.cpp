// Tile memory: 4 KiB chunks, allocated on the first write that leaves a chunk different
// from a whole chunk of fill or of zeros; the others point at a shared chunk. Allocated
// chunks sit at their own offset in one mapping of the whole memory.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "ryn_sim/tile.hpp"
#include "ryn_support/bytes.hpp"

namespace ryn_sim {

namespace {

struct SharedChunks {
  alignas(64) std::uint8_t zeros[TileMemory::chunk] = {};
  alignas(64) std::uint8_t poison[TileMemory::chunk];
  SharedChunks() {
    for (std::uint32_t at = 0; at < TileMemory::chunk; at += 4) {
      ryn_support::store_le32(poison + at, TileMemory::poison_word);
    }
  }
};

const SharedChunks& shared() {
  static const SharedChunks chunks;
  return chunks;
}

const std::uint8_t* fill_chunk(TileMemory::Fill fill) {
  return fill == TileMemory::Fill::poison ? shared().poison : shared().zeros;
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

// Anonymous pages: only those something touches ever take memory.
std::uint8_t* map_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

// The one released storage mapping kept for reuse.
struct KeptMapping {
  std::mutex mutex;
  std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
};

KeptMapping& kept_mapping() {
  static KeptMapping kept;
  return kept;
}

}  // namespace

TileStorage::TileStorage(std::size_t tiles) : bytes_(tiles * TileMemory::size) {
  if (bytes_ == 0) return;
  {
    KeptMapping& kept = kept_mapping();
    std::lock_guard lock(kept.mutex);
    if (kept.data && kept.bytes == bytes_) {
      data_ = std::exchange(kept.data, nullptr);
      return;
    }
  }
  data_ = map_pages(bytes_);
}

TileStorage::~TileStorage() {
  if (!data_) return;
  KeptMapping& kept = kept_mapping();
  std::lock_guard lock(kept.mutex);
  if (kept.data) ::munmap(kept.data, kept.bytes);
  kept.data = data_;
  kept.bytes = bytes_;
}

TileMemory::TileMemory(Fill fill, std::uint8_t* storage) : fill_(fill), storage_(storage) {
  view_.fill(fill_chunk(fill));
}

void TileMemory::Unmap::operator()(std::uint8_t* p) const { ::munmap(p, size); }

std::uint8_t* TileMemory::storage() {
  if (!storage_) {
    own_storage_.reset(map_pages(size));
    storage_ = own_storage_.get();
  }
  return storage_;
}

bool TileMemory::contains(std::uint64_t address, std::uint64_t size) {
  return address >= start && address <= end && size <= end - address;
}

std::uint8_t* TileMemory::writable_chunk(std::size_t index) {
  if (!owned_[index]) {
    std::uint8_t* data = storage() + index * chunk;
    std::memcpy(data, view_[index], chunk);
    view_[index] = data;
    owned_[index] = true;
  }
  return storage_ + index * chunk;
}

bool TileMemory::allocated(std::uint32_t address, std::uint32_t size) const {
  if (size == 0) return true;
  const std::size_t first = (address - start) / chunk;
  const std::size_t last = (address - start + size - 1) / chunk;
  for (std::size_t i = first; i <= last; ++i) {
    if (!owned_[i]) return false;
  }
  return true;
}

void TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  if (allocated(address, static_cast<std::uint32_t>(out.size()))) {
    if (!out.empty()) std::memcpy(out.data(), at(address), out.size());
    return;
  }
  for_each_piece(address, out.size(), [&](std::size_t index, std::size_t offset, std::size_t done, std::size_t n) {
    std::memcpy(out.data() + done, view_[index] + offset, n);
  });
}

void TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* zeros = shared().zeros;
  const std::uint8_t* fill = fill_chunk(fill_);
  for_each_piece(address, bytes.size(), [&](std::size_t index, std::size_t offset, std::size_t done, std::size_t n) {
    const std::uint8_t* piece = bytes.data() + done;
    // Loaded images are mostly zero: a whole chunk of zeros or fill that nothing owns
    // points at the shared chunk instead.
    if (!owned_[index] && n == chunk) {
      for (const std::uint8_t* shared_chunk : {zeros, fill}) {
        if (std::memcmp(piece, shared_chunk, chunk) == 0) {
          view_[index] = shared_chunk;
          return;
        }
      }
    }
    if (!owned_[index] && std::memcmp(piece, view_[index] + offset, n) == 0) return;
    std::memcpy(writable_chunk(index) + offset, piece, n);
  });
}

std::uint32_t TileMemory::read_word(std::uint32_t address) const {
  if (address % 4 == 0) {
    const std::uint32_t at = address - start;
    return ryn_support::load_le32(view_[at / chunk] + at % chunk);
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
    if (!owned_[at / chunk] && std::memcmp(view_[at / chunk] + at % chunk, b, 4) == 0) return;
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
  if (size == 0) return;
  if (allocated(to, size) && source.allocated(from, size)) {
    // Both ranges in place: one copy (the ranges may overlap within one tile).
    std::memmove(at(to), source.at(from), size);
    return;
  }
  if (&source == this && from < to + size && to < from + size) {
    // Overlapping ranges within one tile: go through a copy.
    std::vector<std::uint8_t> bytes = source.bytes(from, size);
    write(to, bytes);
    return;
  }
  for_each_piece(to, size, [&](std::size_t index, std::size_t offset, std::size_t done, std::size_t n) {
    const std::uint32_t at = from + static_cast<std::uint32_t>(done);
    if (!owned_[index]) {
      // Only allocate when the source piece differs from what the chunk reads already.
      bool same = true;
      for_each_piece(at, n, [&](std::size_t i, std::size_t o, std::size_t d, std::size_t m) {
        same = same && std::memcmp(source.view_[i] + o, view_[index] + offset + d, m) == 0;
      });
      if (same) return;
    }
    source.read(at, {writable_chunk(index) + offset, n});
  });
}

void TileMemory::reserve(std::uint32_t address, std::uint32_t size) {
  for_each_piece(address, size, [&](std::size_t index, std::size_t, std::size_t, std::size_t) { writable_chunk(index); });
}

std::span<std::uint8_t> TileMemory::span(std::uint32_t address, std::uint32_t size) {
  if (size == 0) return {};
  if (!allocated(address, size)) reserve(address, size);
  return {at(address), size};
}

void TileMemory::zero(std::uint32_t address, std::uint32_t size) {
  for_each_piece(address, size, [&](std::size_t index, std::size_t offset, std::size_t, std::size_t n) {
    if (n == chunk) {
      owned_[index] = false;
      view_[index] = shared().zeros;
    } else if (owned_[index] || view_[index] != shared().zeros) {
      std::memset(writable_chunk(index) + offset, 0, n);
    }
  });
}

std::size_t TileMemory::allocated_chunks() const {
  return static_cast<std::size_t>(std::count(owned_.begin(), owned_.end(), true));
}

void TileMemory::clear() {
  owned_.fill(false);
  view_.fill(fill_chunk(fill_));
  // The pages go back to the system; the mapping stays.
  if (storage_) ::madvise(storage_, size, MADV_DONTNEED);
}

}  // namespace ryn_sim
