#pragma once
// The vendor SDK's tile tools: locating them, running them as child processes, the
// content-addressed kernel cache that keeps their outputs, and inspection of tile
// kernel objects.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_elf/error.hpp"
#include "ryn_support/sha256.hpp"

namespace ryn_elf {

// ELF machine number of Tessaron tile objects.
inline constexpr std::uint16_t kTessaronMachine = 248;

// The most bytes of a kernel source or object that are read. A kernel's code and data
// go into one tile's 624 KiB of memory; its source, or its object with symbols,
// relocations and names, stays far below this.
inline constexpr std::uint64_t kKernelFileLimit = std::uint64_t{16} << 20;

struct ObjectSummary {
  std::string architecture;  // always "Tessaron"
  std::vector<std::string> sections;
  std::vector<std::string> defined_symbols;    // sorted ascending by bytes
  std::vector<std::string> undefined_symbols;  // sorted ascending by bytes
  std::vector<std::uint32_t> relocation_types;  // ascending, each once
  bool operator==(const ObjectSummary&) const = default;
};

// The three files of one built kernel in its cache entry directory.
struct KernelArtifact {
  std::filesystem::path gp;        // "kernel.gp", written by kelc
  std::filesystem::path object;    // "kernel.o", the ELF object
  std::filesystem::path metadata;  // "kernel.json"

  // Reads the object file whole and inspects it.
  std::expected<ObjectSummary, ElfError> inspect() const;
  bool operator==(const KernelArtifact&) const = default;
};

// A child process to run: the program, its arguments (without the program itself) and,
// optionally, a descriptor that receives its standard output. Standard input and
// standard error are the caller's.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  int stdout_fd = -1;
};

// Runs the command to completion; `name` names it in messages. A non-zero end is
// Tool "{name} exited with {how}". The child runs in a session of its own, listed for a
// stop of this process, with the signal mask this process was started with and every
// signal at its default but those this process was started ignoring, which keep their
// present setting (see ryn_support::stop); once a stop is recorded, no command starts
// (Io EINTR).
std::expected<void, ElfError> run(const Command& command, std::string_view name);

// How a child ended, from a wait status: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_wait_status(int status);

struct Toolchain {
  std::filesystem::path kelc;
  std::filesystem::path kel_objdump;
  std::string target = "ryn21";

  // The tools under `sdk`/bin; looks at nothing on disk.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // The artifact of `source` built with `flags`, from the kernel cache or by running
  // the tools. `name` appears only in log events; `output_dir` is created on a miss.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source,
                                                  const std::filesystem::path& output_dir, std::string_view name,
                                                  std::span<const std::string> flags) const;

  // The cache entry's paths for `source` and `flags`, whether or not they exist.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          std::span<const std::string> flags) const;
};

// The kernel cache root from RYN_KERNEL_CACHE, XDG_CACHE_HOME or HOME, the first that is
// set and not empty, else "ryn-stack-kernels" in the system temporary directory. Never
// fails, creates nothing.
std::filesystem::path kernel_cache_root();

// The process that made a build directory in the kernel cache, from the directory's
// name ".{key}.build-{process id}-{unique}": a key of 64 and a unique part of 16
// lower-case hexadecimal digits, the process id in decimal without leading zeros.
// Nothing for any other name.
std::optional<pid_t> build_directory_owner(std::string_view name);

// Feeds a tool's canonical path, size and modification time into the digest.
std::expected<void, ElfError> hash_tool_identity(ryn_support::Sha256& digest, const std::filesystem::path& path);

// Checks that the bytes are a little-endian ELF32 object of the Tessaron machine and
// summarises its sections, symbols and relocation types.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

}  // namespace ryn_elf
