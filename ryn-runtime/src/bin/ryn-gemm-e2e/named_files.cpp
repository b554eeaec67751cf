// The files the program reads and writes, and the refusal of an output that names the
// same file as another of them.

#include "named_files.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ryn_elf/toolchain.hpp"
#include "ryn_support/environment.hpp"
#include "ryn_support/file.hpp"

namespace ryn_gemm_e2e {

namespace {

namespace fs = std::filesystem;
namespace env = ryn_support::environment;

constexpr std::string_view bootloader_in_sdk = "bin/ryn/tile_bootloader_ryn2.elf";

// The path two paths are told apart by when one of the files does not exist (yet): a
// link to a file not there yet is the path it will be written at. Made absolute first:
// the longest part that exists is resolved, and a bare name has none that exists on its
// own, so "out" would otherwise stay "out" while "./out" became the absolute path.
fs::path comparable_text(const fs::path& given) {
  const fs::path followed = ryn_support::follow_links(given).value_or(given);
  std::error_code error;
  const fs::path path = fs::absolute(followed, error);
  if (error) return followed.lexically_normal();
  fs::path resolved = fs::weakly_canonical(path, error);
  // A directory that cannot be looked into: the absolute path as written.
  return error ? path.lexically_normal() : resolved;
}

}  // namespace

const fs::path& runtime_source() {
  static const fs::path source = RYN_STATIC_RUNTIME_SOURCE;
  return source;
}

const fs::path& kernel_source() {
  static const fs::path source = RYN_GEMM_KERNEL_SOURCE;
  return source;
}

fs::path bootloader_path(const fs::path& sdk) {
  return env::path("RYN_BOOTLOADER").value_or(sdk / bootloader_in_sdk);
}

std::vector<NamedFile> named_files() {
  std::vector<NamedFile> files;
  const auto add = [&](std::string name, const std::optional<fs::path>& path, bool output) {
    // An empty value names no file: opening it fails on its own.
    if (path && !path->empty()) files.push_back(NamedFile{std::move(name), *path, output});
  };
  for (const char* output : {"RYN_GEMM_PACKAGE", "RYN_PROFILE_OUTPUT", "RYN_MEMORY_PROFILE_OUTPUT"}) {
    add(output, env::path(output), true);
  }
  for (const char* input : {"RYN_GEMM_LOAD_PACKAGE", "RYN_CONFIG"}) add(input, env::path(input), false);
  const bool bootloader_set = env::is_set("RYN_BOOTLOADER");
  if (bootloader_set) add("RYN_BOOTLOADER", env::path("RYN_BOOTLOADER"), false);
  if (const auto sdk_text = env::utf8("KELVAR_SDK_ENABLED")) {
    const fs::path sdk(*sdk_text);
    if (!bootloader_set) {
      add(fmt::format("the default RYN_BOOTLOADER ({} in KELVAR_SDK_ENABLED)", bootloader_in_sdk),
          bootloader_path(sdk), false);
    }
    // Read on every run: the kernel cache is keyed by them, and a miss runs them.
    const ryn_elf::Toolchain toolchain = ryn_elf::Toolchain::from_sdk(sdk);
    for (const fs::path* tool : {&toolchain.kelc, &toolchain.kel_objdump}) {
      add(fmt::format("the SDK's {} ({} in KELVAR_SDK_ENABLED)", tool->filename().string(),
                      tool->lexically_relative(sdk).string()),
          *tool, false);
    }
  }
  add(fmt::format("the static runtime's source ({})", runtime_source().string()), runtime_source(), false);
  add(fmt::format("the GEMM kernel's source ({})", kernel_source().string()), kernel_source(), false);
  return files;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return comparable_text(a) == comparable_text(b);
}

bool is_null_device(const fs::path& path) {
  struct stat file {};
  struct stat null {};
  return ::stat(path.c_str(), &file) == 0 && S_ISCHR(file.st_mode) && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && file.st_rdev == null.st_rdev;
}

std::expected<void, ryn_runtime::Error> refuse_shared_files(std::span<const NamedFile> files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      if ((files[i].output || files[j].output) && same_file(files[i].path, files[j].path) &&
          !is_null_device(files[i].path)) {
        return ryn_runtime::fail(fmt::format("{} and {} name the same file", files[i].name, files[j].name));
      }
    }
  }
  return {};
}

}  // namespace ryn_gemm_e2e
