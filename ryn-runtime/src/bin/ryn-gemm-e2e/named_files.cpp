// The files the program's environment names, and the refusal of an output that names
// the same file as another of them.

#include "named_files.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ryn_support/environment.hpp"
#include "ryn_support/file.hpp"

namespace ryn_gemm_e2e {

namespace {

namespace fs = std::filesystem;
namespace env = ryn_support::environment;

constexpr std::string_view bootloader_in_sdk = "bin/ryn/tile_bootloader_ryn2.elf";

// The path text two paths are told apart by when one of the files does not exist (yet):
// a link to a file not there yet is the path it will be written at.
fs::path comparable_text(const fs::path& given) {
  const fs::path path = ryn_support::follow_links(given).value_or(given);
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (!error) return resolved;
  // A directory that cannot be looked into: its path as written, made absolute.
  resolved = fs::absolute(path, error);
  return error ? path.lexically_normal() : resolved.lexically_normal();
}

}  // namespace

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
  if (env::is_set("RYN_BOOTLOADER")) {
    add("RYN_BOOTLOADER", env::path("RYN_BOOTLOADER"), false);
  } else if (const auto sdk = env::utf8("KELVAR_SDK_ENABLED")) {
    add(fmt::format("the default RYN_BOOTLOADER ({} in KELVAR_SDK_ENABLED)", bootloader_in_sdk),
        bootloader_path(fs::path(*sdk)), false);
  }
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

std::expected<void, ryn_runtime::Error> refuse_shared_files(std::span<const NamedFile> files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      if ((files[i].output || files[j].output) && same_file(files[i].path, files[j].path)) {
        return ryn_runtime::fail(fmt::format("{} and {} name the same file", files[i].name, files[j].name));
      }
    }
  }
  return {};
}

}  // namespace ryn_gemm_e2e
