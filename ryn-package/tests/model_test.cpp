// Tests of the package model: blob deduplication, the digest index, the empty package and
// the error forms.

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "ryn_package/application.hpp"

namespace ryn_package {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Equal content returns the first index, empty content counts as a blob of its own, and indices
// stay 0, 1, 2. The expected text is the SHA-256 of empty input.
TEST(AddBlob, DeduplicatesByContentAndKeepsIndicesDense) {
  Application app;
  EXPECT_EQ(app.add_blob(bytes_of("code")), 0u);
  EXPECT_EQ(app.add_blob(bytes_of("code")), 0u);
  EXPECT_EQ(app.add_blob({}), 1u);
  EXPECT_EQ(app.add_blob({}), 1u);
  EXPECT_EQ(app.add_blob(bytes_of("data")), 2u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blob_indices.size(), 3u);
  for (std::uint64_t i = 0; i < app.blobs.size(); ++i) {
    EXPECT_EQ(app.blobs[i].digest, ryn_support::sha256(app.blobs[i].bytes));
    EXPECT_EQ(app.blob_indices.at(app.blobs[i].digest), i);
  }
  EXPECT_EQ(ryn_support::hex_string(app.blobs[1].digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Blob 0 now holds "two" under the digest of "one", so adding "one" finds that digest with unequal
// bytes. The test expects the process to die with that message instead of returning the wrong
// index.
TEST(AddBlob, DigestCollisionStopsTheProgram) {
  Application app;
  app.add_blob(bytes_of("one"));
  // Forge a collision: a stored blob whose content no longer matches its digest.
  app.blobs[0].bytes = bytes_of("two");
  EXPECT_DEATH(app.add_blob(bytes_of("one")), "digest collision");
}

// Digests come from file contents, which can be searched for digests that share a
// bucket under a hash of their leading bytes; the map must spread them all the same.
TEST(BlobIndexMap, ChosenDigestsDoNotShareABucket) {
  BlobIndexMap map;
  map.reserve(4096);
  const std::uint64_t buckets = map.bucket_count();
  for (std::uint64_t k = 0; k < 4096; ++k) {
    Digest digest{};
    // Each key puts a multiple of the bucket count in its first eight bytes with the rest zero, so
    // a map that took those bytes modulo its bucket count would put every key in one bucket.
    for (int i = 0; i < 8; ++i) digest[i] = static_cast<std::uint8_t>((k * buckets) >> (8 * i));
    map.emplace(digest, k);
  }
  // An unchanged bucket count shows that reserve(4096) prevented any rehash, so the spread is
  // measured at the count the keys were built for.
  ASSERT_EQ(map.bucket_count(), buckets);
  std::size_t largest = 0;
  for (std::size_t b = 0; b < map.bucket_count(); ++b) largest = std::max(largest, map.bucket_size(b));
  EXPECT_LT(largest, 16u);
}

// A default Application carries compiler version "0.1.0", and every list, the index map and the
// host exchange start empty.
TEST(Application, DefaultIsTheEmptyPackage) {
  Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty() && app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
              app.weights.empty() && app.entry_points.empty() && app.device_config_writes.empty() &&
              app.blob_indices.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
}

// Every error form is checked for its display text, debug text and cause. An Invalid error has no
// cause, and a UTF-8 error without a length takes the "incomplete sequence" wording.
TEST(PackageError, DisplayDebugAndCause) {
  struct Case {
    PackageError error;
    std::string display;
    std::string debug;
    std::optional<std::string> cause;
  };
  const Case cases[] = {
      {PackageError::invalid("build digest mismatch"), "invalid package: build digest mismatch",
       "Invalid(\"build digest mismatch\")", std::nullopt},
      {ryn_support::IoError::from_errno(ENOSPC), "I/O error: No space left on device (os error 28)",
       "Io(Os { code: 28, message: \"No space left on device\" })", "No space left on device (os error 28)"},
      {CapnpError{"premature end of stream"}, "Cap'n Proto error: premature end of stream",
       "Capnp(Failed(\"premature end of stream\"))", "premature end of stream"},
      {Utf8Error{3, 1}, "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
       "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })", "invalid utf-8 sequence of 1 bytes from index 3"},
      {Utf8Error{0, std::nullopt}, "invalid UTF-8 text: incomplete utf-8 byte sequence from index 0",
       "Utf8(Utf8Error { valid_up_to: 0, error_len: None })", "incomplete utf-8 byte sequence from index 0"},
      {NotInSchema{2}, "unknown schema enum value: 2", "SchemaEnum(NotInSchema(2))", "2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    auto cause = c.error.cause();
    EXPECT_EQ(cause.has_value(), c.cause.has_value()) << c.debug;
    if (cause && c.cause) {
      EXPECT_EQ(cause->display, *c.cause);
    }
  }
  // Converting a NotInSchema value to a PackageError gives the SchemaEnum kind, and invalid_text
  // returns the text an Invalid error was made with.
  EXPECT_EQ(PackageError(NotInSchema{2}).kind(), PackageError::Kind::SchemaEnum);
  EXPECT_EQ(*PackageError::invalid("x").invalid_text(), "x");
}

}  // namespace
}  // namespace ryn_package
