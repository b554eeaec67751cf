// Feeds arbitrary bytes to the ELF object reader, and what it accepts to object
// inspection and the linker, which must turn every malformation into an error value.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ryn_elf/link.hpp"
#include "ryn_elf/object.hpp"
#include "ryn_elf/toolchain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto object = ryn_elf::Object::parse(bytes);
  (void)ryn_elf::inspect_object(bytes);
  if (!object) return 0;

  // Touch everything the reader hands out so the sanitizers see any view that is off.
  std::uint64_t sum = 0;
  std::uint64_t placed_bytes = 0;
  for (const auto& section : object->sections()) {
    for (std::uint8_t b : section.contents) sum += b;
    if (section.name) sum += section.name->size();
    for (const auto& r : object->relocations(section.index)) sum += r.offset + r.type + r.symbol;
    if (section.flags & SHF_ALLOC) placed_bytes += section.size;
  }
  for (const auto& symbol : object->symbols()) {
    if (symbol.name) sum += symbol.name->size();
  }
  for (const auto& segment : object->program_headers()) {
    if (auto file = object->segment_bytes(segment)) {
      for (std::uint8_t b : *file) sum += b;
    }
  }

  // Link from the first global definition, unless the image would be needlessly large.
  if (placed_bytes < (std::uint64_t{1} << 24)) {
    for (const auto& symbol : object->symbols()) {
      if (symbol.index == 0 || symbol.binding == STB_LOCAL || !symbol.name ||
          !ryn_elf::is_definition(symbol)) {
        continue;
      }
      ryn_elf::LinkOptions options{0x4C010, {{0x58000, 0x60000}, {0x64000, 0x80000}}, std::string(*symbol.name), {}, {}};
      ryn_elf::Object objects[] = {*object};
      auto image = ryn_elf::link_parsed(objects, options);
      if (image) sum += image->bytes.size();
      break;
    }
  }
  volatile std::uint64_t sink = sum;
  (void)sink;
  return 0;
}
