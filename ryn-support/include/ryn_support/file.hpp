#pragma once
// Whole files and the system temporary directory, for the tools and the program.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "ryn_support/error.hpp"

namespace ryn_support {

// The bytes of the file at `path`, read to its end.
std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path);

// TMPDIR when it is set and not empty, else "/tmp". Looks at nothing on disk.
std::filesystem::path system_temp_dir();

}  // namespace ryn_support
