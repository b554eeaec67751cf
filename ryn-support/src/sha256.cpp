// SHA-256, fed incrementally, and lower-case hexadecimal of byte strings.

#include "ryn_support/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace ryn_support {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {
// Allocation failure of the digest context or the SHA-256 engine is not recoverable.
void check(int ok) {
  if (ok != 1) std::abort();
}

// The SHA-256 implementation, fetched once: fetching it by name for every digest takes
// a lock of the library, which digests on several threads then queue for.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return md;
}
}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) std::abort();
  check(EVP_DigestInit_ex(context_->ctx, sha256_md(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()));
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()));
  return *this;
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length));
  check(EVP_DigestInit_ex(context_->ctx, sha256_md(), nullptr));
  return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr));
  return digest;
}

std::string hex_string(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace ryn_support
