#pragma once
// Whole files and the system temporary directory, for the tools and the program.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "ryn_support/error.hpp"

namespace ryn_support {

// The bytes of the file at `path`, read to its end. Every format read whole has a size
// it never needs to exceed: a file of more than `limit` bytes, or a stream that goes on
// past it, is refused with `larger_than` having held no more than `limit` bytes.
std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path, std::uint64_t limit);

// "{path}: larger than {limit} bytes".
IoError larger_than(const std::filesystem::path& path, std::uint64_t limit);

// The most bytes `write_all` hands to one write. A write into a file holds the file's
// lock for its whole length, and removing the file waits for that lock: a stop that
// removes the temporary file of a large output waits for one piece at most, a few
// milliseconds, not for the rest of the file.
inline constexpr std::size_t write_piece_bytes = std::size_t{4} << 20;

// Writes all of `bytes` to `fd`, in pieces of at most `piece_bytes`. Once a stop of the
// process is recorded (stop::requested) no further piece is written, and the call fails
// with ECANCELED: the file is left part-written, for its writer to give up.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                       std::size_t piece_bytes = write_piece_bytes);

// The path with every symbolic link at its last component followed, as the kernel
// follows them when it opens the path; a path that does not exist (yet) is itself, so a
// link to a file not there yet gives the path the file will be created at.
std::expected<std::filesystem::path, IoError> follow_links(std::filesystem::path path);

// A file written whole or not at all. The bytes go to a new file beside the target,
// which `commit` flushes to the disk, closes and renames over the target; until then the
// target keeps whatever it held, and a replacement given up uncommitted removes its
// temporary file. A target that is a symbolic link is followed, so the file it names is
// replaced and the link stays. A target that exists and is neither a regular file nor a
// directory (a device, a pipe) has no contents to keep: it is written in place.
class FileReplacement {
 public:
  static std::expected<FileReplacement, IoError> create(const std::filesystem::path& target);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Where the bytes go until the commit.
  int fd() const { return fd_; }
  // The file the commit replaces, after any symbolic links.
  const std::filesystem::path& target() const { return target_; }

  // Flushes, closes and renames; any failure removes the temporary file and leaves the
  // target as it was. Once a stop of the process is recorded (stop::requested) it fails
  // with ECANCELED that way, without a flush.
  std::expected<void, IoError> commit();

 private:
  FileReplacement(int fd, std::filesystem::path temporary, std::filesystem::path target)
      : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)) {}
  void abandon();

  int fd_ = -1;
  std::filesystem::path temporary_;  // empty when the target is written in place
  std::filesystem::path target_;
};

// TMPDIR when it is set and not empty, else "/tmp". Looks at nothing on disk.
std::filesystem::path system_temp_dir();

}  // namespace ryn_support
