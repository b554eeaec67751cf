// Encoding of one relocation value into a linked image, by relocation type.

#include "ryn_elf/relocation.hpp"
#include "ryn_support/bytes.hpp"
#include "ryn_support/try.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace ryn_elf {

namespace {

// Reports whatever quantity the caller passes, which for scaled types is the quotient rather than
// the original value.
std::unexpected<ElfError> unrepresentable(std::uint32_t type, std::uint64_t value) {
  return link_error(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, value));
}

template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// The bounds check happens in write.
std::expected<void, ElfError> write_u16(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t value) {
  return write(image, offset, little_endian<2>(value));
}

// Replaces the bits of `mask` in the word at `offset` with `field`.
std::expected<void, ElfError> patch_word(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t mask,
                                         std::uint32_t field) {
  // read_u32 fails if fewer than 4 bytes remain; the merged word is written back. Example: word
  // 0xABC12345, mask 0xFFFFF, field 0x42 gives 0xABC00042.
  RYN_TRY_LET(word, read_u32(image, offset));
  return write(image, offset, little_endian<4>((word & ~mask) | (field & mask)));
}

// Types 14 to 16: the value scaled down by 8, 16 or 32 into a 16-bit field.
std::expected<void, ElfError> scaled_u16(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t type,
                                         std::uint64_t value, std::uint64_t scale) {
  // Example: value 24 with scale 8 writes 3; value 20 is refused since it is not a multiple of 8.
  if (value % scale != 0) return unrepresentable(type, value);
  std::uint64_t quotient = value / scale;
  if (quotient > 0xFFFF) return unrepresentable(type, quotient);
  return write_u16(image, offset, quotient);
}

}  // namespace

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                    std::span<const std::uint8_t> bytes) {
  // Compares against the remaining room instead of adding, so a huge offset cannot wrap around.
  if (offset > image.size() || bytes.size() > image.size() - offset) return link_error("relocation outside section");
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < 4) return link_error("relocation outside section");
  return ryn_support::load_le32(image.data() + offset);
}

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  const std::uint32_t type = relocation;
  // Widened so value - base is computed in 64 bits.
  const std::uint64_t base = image_base;
  switch (type) {
    case 0:  // no relocation
      return {};
    case 1:  // byte; the only type that reports a bad location as unrepresentable
      // Checks the index itself because it stores the byte directly instead of going through
      // write.
      if (value > 0xFF || offset >= image.size()) return unrepresentable(type, value);
      image[offset] = static_cast<std::uint8_t>(value);
      return {};
    case 2:  // 16-bit
      if (value > 0xFFFF) return unrepresentable(type, value);
      return write_u16(image, offset, value);
    case 3:  // 20-bit immediate, bits 0..19
      if (value >= (1u << 20)) return unrepresentable(type, value);
      return patch_word(image, offset, 0xFFFFF, static_cast<std::uint32_t>(value));
    case 4:  // 32-bit
      if (value > 0xFFFFFFFFu) return unrepresentable(type, value);
      return write(image, offset, little_endian<4>(value));
    case 5:  // 64-bit
      return write(image, offset, little_endian<8>(value));
    case 6: {  // word offset from the image base, 16-bit
      // Example: value 0x1010 with base 0x1000 gives difference 16 and writes 4.
      if (value < base) return unrepresentable(type, value);
      std::uint64_t difference = value - base;
      if (difference % 4 != 0) return unrepresentable(type, difference);
      std::uint64_t quotient = difference / 4;
      if (quotient > 0xFFFF) return unrepresentable(type, quotient);
      return write_u16(image, offset, quotient);
    }
    case 7:
    case 8: {  // word address in bits 0..17 (type 7) or 0..18 (type 8)
      if (value % 4 != 0) return unrepresentable(type, value);
      std::uint64_t quotient = value / 4;
      // Type 7 accepts quotients below 2^18, type 8 below 2^19; each keeps the word's higher bits.
      unsigned bits = type == 7 ? 18 : 19;
      if (quotient >= (std::uint64_t{1} << bits)) return unrepresentable(type, quotient);
      return patch_word(image, offset, (1u << bits) - 1, static_cast<std::uint32_t>(quotient));
    }
    case 9: {  // word offset from the image base, split over bits 0..11 and 16..19
      if (value % 4 != 0) return unrepresentable(type, value);
      if (value < base) return unrepresentable(type, value);
      std::uint64_t w = (value - base) / 4;
      if (w > 0xFFFF) return unrepresentable(type, w);
      // The 16-bit word offset is split: its low 12 bits stay in bits 0..11 and the next 4 move to
      // 16..19, e.g. w = 0x1234 gives field 0x10234; mask 0xF0FFF keeps bits 12..15 and 20..31 of
      // the original word.
      auto field = static_cast<std::uint32_t>((w & 0xFFF) | ((w >> 12) & 0xF) << 16);
      return patch_word(image, offset, 0xF0FFF, field);
    }
    case 14: return scaled_u16(image, offset, type, value, 8);
    case 15: return scaled_u16(image, offset, type, value, 16);
    case 16: return scaled_u16(image, offset, type, value, 32);
    case 17:  // 21-bit immediate, bits 0..20
      if (value >= (1u << 21)) return unrepresentable(type, value);
      return patch_word(image, offset, 0x1FFFFF, static_cast<std::uint32_t>(value));
    default:  // 10 to 13 and above 17
      return link_error(fmt::format("unknown Tessaron relocation {}", type));
  }
}

}  // namespace ryn_elf
