#pragma once
// The files the program reads and writes: the outputs its environment names, and the
// inputs it reads on every run (those its environment names, the SDK's tools and the
// tile-side sources). An output that names the same file as another of them would be
// written over it: over a saved package or a configuration before they are read, over
// the SDK's bootloader or tools, over a tile-side source, or over another output (two
// outputs in one file, only the last one kept). Such a configuration is refused before
// any work.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ryn_runtime/error.hpp"

namespace ryn_gemm_e2e {

// A file the program reads or writes, with how a message calls it: the variable that
// names it, or what it is.
struct NamedFile {
  std::string name;
  std::filesystem::path path;
  bool output = false;
};

// The tile-side sources every run compiles, fixed when the program is built.
const std::filesystem::path& runtime_source();
const std::filesystem::path& kernel_source();

// The tile bootloader image: RYN_BOOTLOADER, else bin/ryn/tile_bootloader_ryn2.elf in the
// SDK root `sdk`.
std::filesystem::path bootloader_path(const std::filesystem::path& sdk);

// The files the program reads and writes, outputs first: RYN_GEMM_PACKAGE,
// RYN_PROFILE_OUTPUT, RYN_MEMORY_PROFILE_OUTPUT, then RYN_GEMM_LOAD_PACKAGE, RYN_CONFIG
// and RYN_BOOTLOADER, only those set to a path that is not empty. Then, with an SDK root
// (KELVAR_SDK_ENABLED), the default bootloader in it when RYN_BOOTLOADER is unset, as
// "the default RYN_BOOTLOADER (… in KELVAR_SDK_ENABLED)", and the tools the builds run,
// as "the SDK's kelc (bin/kelc in KELVAR_SDK_ENABLED)"; last the tile-side sources, as
// "the static runtime's source ({path})" and "the GEMM kernel's source ({path})".
std::vector<NamedFile> named_files();

// Whether two paths name the same file: for two files that exist, the same device and
// inode (so a symbolic link or a second hard link is the file itself); otherwise the same
// path, made absolute from the working directory with its symbolic links followed (also
// a last one to a file not there yet) and its "." and ".." taken out, so that "out",
// "./out", "sub/../out" and the absolute path name one new file alike.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` is the null device, which takes any number of writers and keeps nothing.
bool is_null_device(const std::filesystem::path& path);

// Fails with "{name} and {name} name the same file" for the first pair of an output and
// another path that name the same file, named in the order of `files`: outputs before
// inputs, as `named_files` gives them. Two inputs may share a file, and any of them may
// name the null device: writing there loses no file.
std::expected<void, ryn_runtime::Error> refuse_shared_files(std::span<const NamedFile> files);

}  // namespace ryn_gemm_e2e
