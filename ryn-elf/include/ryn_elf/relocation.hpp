#pragma once
// Encoding of one relocation of a Tessaron tile object into a linked image.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "ryn_elf/error.hpp"

namespace ryn_elf {

// Checks `value` for relocation type `relocation` and writes it at `offset` of `image`
// (little-endian). Types 6 and 9 store the value relative to `image_base`; every other
// type stores it absolute. On any failure the image is left unchanged.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base);

// Copies `bytes` to image[offset, offset + size); "relocation outside section" when
// that range is not inside the image.
std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                    std::span<const std::uint8_t> bytes);

// The little-endian word at image[offset, offset + 4).
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::size_t offset);

}  // namespace ryn_elf
