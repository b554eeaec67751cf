// Relocation encoding of every tile relocation type, and word access inside an image.
#include "ryn_elf/relocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ryn_elf {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One relocation to apply and the outcome it should have. The expected result is chosen by
// `error`: when it is empty, the relocation must succeed and leave exactly `after`; otherwise it
// must fail with that link error text and leave `before` untouched.
struct Case {
  std::uint32_t type;
  std::uint64_t value;
  std::size_t offset;
  Bytes before;         // the image before
  Bytes after;          // the image after, when the relocation succeeds
  std::string error;    // the link error text, when it fails
};

// The base address passed to every `apply_relocation` call. Types 6 and 9 encode their value
// relative to it: for type 6, 0x4C018 becomes (0x4C018 - 0x4C010) / 4 = 2, stored as bytes 02 00.
constexpr std::uint32_t kBase = 0x4C010;

// Encodes `w` as four little-endian bytes, the layout the 32-bit relocation fields are read and
// written in.
Bytes word(std::uint32_t w) {
  return {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w >> 16),
          static_cast<std::uint8_t>(w >> 24)};
}

// Each case runs on a fresh copy of its image. Scaled types must reject misaligned values. Type 9
// packs a 16-bit word index as its low 12 bits at bit 0 and its high 4 bits at bit 16, so 0xABCD
// becomes 0x000A0BCD, with surrounding bits of the old word kept.
TEST(Relocation, EveryTypeEncodesOrRefuses) {
  const Bytes zero8(8, 0);
  const Bytes ones = word(0xFFFFFFFF);
  const std::vector<Case> cases = {
      {0, 0x123456789, 100, zero8, zero8, ""},  // type 0 ignores even a location outside the image
      {1, 0xAB, 3, zero8, {0, 0, 0, 0xAB, 0, 0, 0, 0}, ""},
      {1, 0x100, 0, zero8, {}, "unrepresentable relocation type 1 value 0x100"},
      {1, 0x12, 8, zero8, {}, "unrepresentable relocation type 1 value 0x12"},
      {2, 0xBEEF, 6, zero8, {0, 0, 0, 0, 0, 0, 0xEF, 0xBE}, ""},
      {2, 0x10000, 0, zero8, {}, "unrepresentable relocation type 2 value 0x10000"},
      {2, 0x1, 7, zero8, {}, "relocation outside section"},
      {3, 0xFFFFF, 0, ones, word(0xFFFFFFFF), ""},
      {3, 0x12345, 0, ones, word(0xFFF12345), ""},
      {3, 0x100000, 0, ones, {}, "unrepresentable relocation type 3 value 0x100000"},
      {4, 0xFFFFFFFF, 4, zero8, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {4, 0x100000000, 0, zero8, {}, "unrepresentable relocation type 4 value 0x100000000"},
      {5, 0x0102030405060708, 0, zero8, {8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {5, 1, 2, zero8, {}, "relocation outside section"},  // 6 bytes before the end
      {6, 0x4C018, 0, {0xAA, 0xAA, 0xAA}, {0x02, 0x00, 0xAA}, ""},
      {6, 0x4C012, 0, zero8, {}, "unrepresentable relocation type 6 value 0x2"},
      {6, 0x4C00C, 0, zero8, {}, "unrepresentable relocation type 6 value 0x4c00c"},
      {6, kBase + 4 * 0x10000, 0, zero8, {}, "unrepresentable relocation type 6 value 0x10000"},
      {7, 0x4C010, 0, ones, word(0xFFFC0000 | 0x13004), ""},
      {7, 0x100000, 0, ones, {}, "unrepresentable relocation type 7 value 0x40000"},
      {7, 0x4C012, 0, ones, {}, "unrepresentable relocation type 7 value 0x4c012"},
      {8, 0x100000, 0, ones, word(0xFFF80000 | 0x40000), ""},
      {8, 0x200000, 0, ones, {}, "unrepresentable relocation type 8 value 0x80000"},
      {9, kBase + 4 * 0xABCD, 0, ones, word(0xFFFAFBCD), ""},
      {9, kBase + 4 * 0xABCD, 0, word(0), word(0x000A0BCD), ""},
      {9, 0x4C012, 0, ones, {}, "unrepresentable relocation type 9 value 0x4c012"},
      {9, 0x4C00C, 0, ones, {}, "unrepresentable relocation type 9 value 0x4c00c"},
      {9, kBase + 4 * 0x10000, 0, ones, {}, "unrepresentable relocation type 9 value 0x10000"},
      {10, 0, 0, zero8, {}, "unknown Tessaron relocation 10"},
      {12, 0, 0, zero8, {}, "unknown Tessaron relocation 12"},
      {13, 0, 0, zero8, {}, "unknown Tessaron relocation 13"},
      {14, 8 * 0xFFFF, 0, zero8, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, ""},
      {14, 12, 0, zero8, {}, "unrepresentable relocation type 14 value 0xc"},
      {14, 8 * 0x10000, 0, zero8, {}, "unrepresentable relocation type 14 value 0x10000"},
      {15, 0x4C010, 0, zero8, {0x01, 0x4C, 0, 0, 0, 0, 0, 0}, ""},
      {15, 0x4C018, 0, zero8, {}, "unrepresentable relocation type 15 value 0x4c018"},
      {16, 0x4C020, 0, zero8, {0x01, 0x26, 0, 0, 0, 0, 0, 0}, ""},
      {16, 0x4C010, 0, zero8, {}, "unrepresentable relocation type 16 value 0x4c010"},
      {16, 32 * 0x10000, 0, zero8, {}, "unrepresentable relocation type 16 value 0x10000"},
      {17, 0x1FFFFF, 0, ones, word(0xFFFFFFFF), ""},
      {17, 0x0, 0, ones, word(0xFFE00000), ""},
      {17, 0x200000, 0, ones, {}, "unrepresentable relocation type 17 value 0x200000"},
      {17, 0, 2, ones, {}, "relocation outside section"},
      {18, 0, 0, zero8, {}, "unknown Tessaron relocation 18"},
      {0xFFFFFFFF, 0, 0, zero8, {}, "unknown Tessaron relocation 4294967295"},
  };
  // Cases run in table order, but each one copies `before`, so no case sees another's writes.
  for (const auto& c : cases) {
    Bytes image = c.before;
    // Argument order is image, offset, type, value, base.
    auto result = apply_relocation(image, c.offset, c.type, c.value, kBase);
    std::string label = "type " + std::to_string(c.type) + " value " + std::to_string(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << label << ": " << result.error().display();
      EXPECT_EQ(image, c.after) << label;
    } else {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error(), ElfError::link(c.error)) << label << ": " << result.error().display();
      // A refused relocation must not have written any byte, whether the refusal came from range
      // or from bounds.
      EXPECT_EQ(image, c.before) << label << " changed the image";
    }
  }
}

// `read_u32` and `write` refuse any access whose end passes the image. Offsets near SIZE_MAX check
// that offset plus length cannot wrap into range.
TEST(Relocation, WordAccessStaysInsideTheImage) {
  Bytes image{1, 2, 3, 4, 5};
  // Offset 1 of five bytes reads bytes 2, 3, 4, 5 little-endian, giving 0x05040302.
  EXPECT_EQ(read_u32(image, 1), 0x05040302u);
  // Offset 2 leaves only three bytes, one short of a word.
  EXPECT_FALSE(read_u32(image, 2));
  EXPECT_FALSE(read_u32(image, SIZE_MAX - 1));
  EXPECT_FALSE(write(image, SIZE_MAX, Bytes{1}));
  // An empty write exactly at the end touches nothing and is accepted.
  EXPECT_TRUE(write(image, 5, Bytes{}));
}

}  // namespace
}  // namespace ryn_elf
