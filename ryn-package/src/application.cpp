#include "ryn_package/application.hpp"

#include <cstdio>
#include <cstdlib>

namespace ryn_package {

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
