#pragma once
// The two tools of the stand-in SDK as library functions: the kernel compiler (command
// line, compilation of one source into a compiled-kernel container) and the object tool
// (extraction of the ELF object, metadata).
//
// Compiled kernel container (".gp"): the 8 bytes "KELGP\0\1\0", a 32-bit little-endian
// header length, a JSON header (target, source name, optimisation level, defines, object
// size and SHA-256), then the ELF object bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ryn_sdk/assembler.hpp"
#include "ryn_sdk/error.hpp"

namespace ryn_sdk {

inline constexpr std::string_view kTarget = "ryn21";

struct KelcOptions {
  std::string target;
  std::string optimization = "2";  // the level after -O
  std::vector<Define> defines;     // in command-line order
  std::string source;
  std::string output;
};

// Accepts exactly: --target <name>, -O<level> (0, 1, 2, 3 or s), -D<NAME>[=<VALUE>]
// (any number), one source path and -o <output>, in any order.
std::expected<KelcOptions, SdkError> parse_kelc_arguments(std::span<const std::string_view> args);

struct KernelContainer {
  std::string target;
  std::string source;
  std::string optimization;
  std::vector<std::string> defines;  // "NAME=VALUE"
  std::vector<std::uint8_t> object;
};

// The relocatable object of a source: the assembled sections plus the producer note
// (.comment, zlib-compressed) and the build options (.kelc.options, zstd-compressed).
std::expected<std::vector<std::uint8_t>, SdkError> compile_object(std::string_view source_text,
                                                                  const KelcOptions& options);

std::vector<std::uint8_t> write_container(const KernelContainer& container);
std::expected<KernelContainer, SdkError> read_container(std::span<const std::uint8_t> bytes);

// The JSON metadata of a container's object: sections, symbols and relocations.
std::expected<std::string, SdkError> object_metadata(const KernelContainer& container);

// The whole tools, for their main functions and tests: arguments without the program
// name, standard output bytes, messages to standard error; returns the exit status.
int kelc_main(std::span<const std::string_view> args, std::string& error_text);
int objdump_main(std::span<const std::string_view> args, std::vector<std::uint8_t>& out, std::string& error_text);

}  // namespace ryn_sdk
