// The package's blob list, deduplicated by content digest, and the digest hash keyed per
// process.

#include "ryn_package/application.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace ryn_package {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t process_key() {
  try {
    std::random_device device;
    return std::uint64_t{device()} << 32 | device();
  } catch (...) {
    // Without a random source the address of this function still varies between runs.
    return mix(reinterpret_cast<std::uintptr_t>(&process_key));
  }
}

}  // namespace

std::size_t DigestHash::operator()(const Digest& d) const noexcept {
  static const std::uint64_t key = process_key();
  std::uint64_t h = key;
  for (std::size_t at = 0; at < d.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, d.data() + at, 8);
    h = mix(h ^ word);
  }
  return static_cast<std::size_t>(h);
}

std::uint64_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  Digest digest = ryn_support::sha256(bytes);
  if (auto found = blob_indices.find(digest); found != blob_indices.end()) {
    // Equal digests of different contents would silently merge two blobs: stop, in
    // every build type.
    if (blobs[found->second].bytes != bytes) {
      std::fputs("ryn_package: SHA-256 digest collision between two package blobs\n", stderr);
      std::abort();
    }
    return found->second;
  }
  std::uint64_t index = blobs.size();
  blobs.push_back(Blob{digest, std::move(bytes)});
  blob_indices.emplace(digest, index);
  return index;
}

}  // namespace ryn_package
