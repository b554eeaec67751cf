// kel-objdump's input: a compiled kernel file and the ELF object inside it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ryn_sdk/kelc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  ryn_sdk::KernelContainer container{"ryn21", "fuzz", "2", {}, {bytes.begin(), bytes.end()}};
  (void)ryn_sdk::object_metadata(container);
  (void)ryn_sdk::read_container(bytes);
  return 0;
}
