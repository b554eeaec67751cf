// Whole-file reads within a limit, writes in pieces, file replacement through a temporary
// file, and the system temporary directory.

#include "ryn_support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ryn_support/environment.hpp"
#include "ryn_support/stop.hpp"
#include "ryn_support/temporaries.hpp"
#include "ryn_support/try.hpp"

namespace ryn_support {

namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> os_error(int errnum) { return std::unexpected(IoError::from_errno(errnum)); }

// Closes a descriptor when it goes.
struct Closing {
  int fd;
  ~Closing() { ::close(fd); }
};

// The most symbolic links followed from one target, as the kernel does.
constexpr int max_link_hops = 40;

// A name beside `target` no other writer uses: the target's name (cut so that the whole
// stays within a file name's length) after a dot, then this process and a count.
fs::path temporary_name(const fs::path& target, unsigned attempt) {
  static std::atomic<unsigned> count{0};
  const std::string name = target.filename().native().substr(0, 200);
  const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  return directory / fmt::format(".{}.tmp-{}-{}-{}", name, ::getpid(), count.fetch_add(1), attempt);
}

}  // namespace

std::expected<fs::path, IoError> follow_links(fs::path path) {
  for (int hop = 0; hop <= max_link_hops; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return os_error(errno);
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::error_code code;
    fs::path link = fs::read_symlink(path, code);
    if (code) return os_error(code.value());
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return os_error(ELOOP);
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const fs::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  const Closing closing{fd};
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(larger_than(path, limit));
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::array<std::uint8_t, 1 << 16> buffer;
  while (true) {
    // One byte past the limit tells a stream that goes on from one that just fits.
    const std::uint64_t room = limit - bytes.size();
    const std::size_t wanted = room >= buffer.size() ? buffer.size() : static_cast<std::size_t>(room) + 1;
    const ssize_t n = ::read(fd, buffer.data(), wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return bytes;
    if (static_cast<std::uint64_t>(n) > room) return std::unexpected(larger_than(path, limit));
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
  }
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t piece_bytes) {
  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  while (!bytes.empty()) {
    if (stop::requested()) return os_error(ECANCELED);
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), piece_bytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // Only a write of nothing writes nothing; a file system that takes no byte is full.
    if (n == 0) return os_error(ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoError larger_than(const fs::path& path, std::uint64_t limit) {
  return IoError::custom(fmt::format("{}: larger than {} bytes", path.native(), limit));
}

std::expected<FileReplacement, IoError> FileReplacement::create(const fs::path& target) {
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return os_error(errno);
  if (exists && S_ISDIR(existing.st_mode)) return os_error(EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    // Opened by the path as given: a link such as /dev/stdout to a pipe names nothing
    // that a path could reach.
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return FileReplacement(fd, {}, target);
  }
  RYN_TRY_LET(followed, follow_links(target));
  for (unsigned attempt = 0;; ++attempt) {
    fs::path temporary = temporary_name(followed, attempt);
    // Listed as it is made, for a process that ends without unwinding to remove it.
    const temporaries::Made opened = temporaries::make_listed(
        temporary, [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    const int fd = opened.result;
    if (fd < 0) {
      // A name left by a process that was killed; the count moves on.
      if (opened.error == EEXIST && attempt < 100) continue;
      return os_error(opened.error);
    }
    FileReplacement replacement(fd, std::move(temporary), std::move(followed));
    // A replaced file keeps its permissions, as it would have when written in place.
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return os_error(errno);
    return replacement;
  }
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::exchange(other.temporary_, {})),
      target_(std::move(other.target_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    abandon();
    fd_ = std::exchange(other.fd_, -1);
    temporary_ = std::exchange(other.temporary_, {});
    target_ = std::move(other.target_);
  }
  return *this;
}

FileReplacement::~FileReplacement() { abandon(); }

void FileReplacement::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporaries::forget(temporary_);
  }
  temporary_.clear();
}

std::expected<void, IoError> FileReplacement::commit() {
  if (fd_ < 0) return os_error(EBADF);
  // A stopping process replaces nothing: its temporary files are being removed.
  if (stop::requested()) {
    abandon();
    return os_error(ECANCELED);
  }
  if (temporary_.empty()) {
    // The descriptor is gone after close even when it fails, so it is never retried.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return os_error(errno);
    return {};
  }
  // A failure at any step leaves the target alone; `abandon` removes what was written.
  if (::fsync(fd_) != 0) {
    const int error = errno;
    abandon();
    return os_error(error);
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    abandon();
    return os_error(error);
  }
  // The temporary name went with the rename: removing it before it is forgotten finds
  // nothing.
  temporaries::forget(temporary_);
  temporary_.clear();
  return {};
}

fs::path system_temp_dir() {
  const auto tmpdir = environment::path("TMPDIR");
  return tmpdir && !tmpdir->empty() ? *tmpdir : fs::path("/tmp");
}

}  // namespace ryn_support
