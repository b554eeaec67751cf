// Writes the tile bootloader image of the SDK: an ELF executable whose one load segment
// at 0x4C000 holds the secondary bootloader. It occupies only the 16 bytes below the
// entry stub at 0x4C010: the native loader trap with its two operands (where tile images
// begin and the transport frame size), then a word that clears $m15 and falls through
// into the entry stub.
#include <cstdio>
#include <fstream>

#include "ryn_exchange/instruction.hpp"
#include "ryn_sdk/elf.hpp"
#include "ryn_sdk/native_traps.hpp"

namespace {

constexpr std::uint32_t kBootloaderAddress = 0x4C000;
constexpr std::uint32_t kImageAddress = 0x4C010;
constexpr std::uint32_t kFrameBytes = 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_bootloader <output.elf>\n", stderr);
    return 1;
  }
  namespace elf = ryn_sdk::elf;
  const std::uint32_t words[] = {ryn_sdk::native_trap_word(ryn_sdk::NativeTrap::TileBootloader), kImageAddress,
                                 kFrameBytes, ryn_exchange::setzi_m(15, 0)};
  elf::File file;
  file.type = ET_EXEC;
  file.entry = kBootloaderAddress;
  elf::Section text{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, kBootloaderAddress, {}, 0,
                    ryn_elf::Compression::None};
  for (std::uint32_t w : words) {
    for (int k = 0; k < 4; ++k) text.data.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
  }
  file.sections.push_back(std::move(text));
  file.symbols.push_back({"ryn_tile_bootloader", kBootloaderAddress, sizeof words, STB_GLOBAL, STT_FUNC,
                          {elf::SymbolPlace::Kind::Section, 0}});
  auto bytes = elf::write(file);
  if (!bytes) {
    std::fprintf(stderr, "make_bootloader: %s\n", bytes.error().display().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_bootloader: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
