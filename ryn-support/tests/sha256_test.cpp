// Tests of SHA-256.

#include <gtest/gtest.h>

#include "ryn_support/sha256.hpp"

namespace ryn_support {
namespace {

// update returns the hasher, so calls chain.
TEST(Sha256, IncrementalEqualsOneShot) {
  std::string abc = "abc";
  EXPECT_EQ(hex_string(Sha256().update(abc).finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a").update("").update("bc");
  auto one = sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  // Feeding "a", an empty piece and "bc" gives the same digest as one sha256 call over "abc";
  // finishing again then yields the empty-input digest.
  EXPECT_EQ(h.finish(), one);
  // A finished hasher starts over.
  EXPECT_EQ(hex_string(h.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ryn_support
