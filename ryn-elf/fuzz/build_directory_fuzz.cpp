// Feeds arbitrary names, as a kernel cache directory may hold, to the reader of build
// directory names: a name it takes must be exactly the one a build of that process
// would give its directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "ryn_elf/toolchain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto owner = ryn_elf::build_directory_owner(name);
  if (!owner) return 0;
  // ".{key}.build-{pid}-{unique}": 64 characters of key, 16 after the last dash.
  if (*owner <= 0 || size < 1 + 64 + 7 + 17) std::abort();
  const std::string_view key = name.substr(1, 64);
  const std::string_view unique = name.substr(size - 16);
  if (fmt::format(".{}.build-{}-{}", key, *owner, unique) != name) std::abort();
  return 0;
}
