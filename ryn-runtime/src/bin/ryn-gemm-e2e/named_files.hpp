#pragma once
// The files the program's environment names: the outputs it writes and the inputs it
// reads. An output that names the same file as another of them would be written over
// it: over a saved package or a configuration before they are read, over the SDK's
// bootloader, or over another output (two outputs in one file, only the last one kept).
// Such a configuration is refused before any work.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ryn_runtime/error.hpp"

namespace ryn_gemm_e2e {

// A file named by the environment, with how a message calls it: the variable that names it.
struct NamedFile {
  std::string name;
  std::filesystem::path path;
  bool output = false;
};

// The tile bootloader image: RYN_BOOTLOADER, else bin/ryn/tile_bootloader_ryn2.elf in the
// SDK root `sdk`.
std::filesystem::path bootloader_path(const std::filesystem::path& sdk);

// The files the environment names, outputs first: RYN_GEMM_PACKAGE, RYN_PROFILE_OUTPUT,
// RYN_MEMORY_PROFILE_OUTPUT, then RYN_GEMM_LOAD_PACKAGE, RYN_CONFIG and RYN_BOOTLOADER.
// Only those set to a path that is not empty; the bootloader also when it is its default
// in the SDK root (KELVAR_SDK_ENABLED), as "the default RYN_BOOTLOADER (… in
// KELVAR_SDK_ENABLED)".
std::vector<NamedFile> named_files();

// Whether two paths name the same file: for two files that exist, the same device and
// inode (so a symbolic link or a second hard link is the file itself); otherwise the same
// path text, once made absolute with its symbolic links followed (also a last one to a
// file not there yet) and its "." and ".." taken out.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Fails with "{name} and {name} name the same file" for the first pair of an output and
// another path that name the same file, named in the order of `files`: outputs before
// inputs, as `named_files` gives them. Two inputs may share a file.
std::expected<void, ryn_runtime::Error> refuse_shared_files(std::span<const NamedFile> files);

}  // namespace ryn_gemm_e2e
