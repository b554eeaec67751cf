// Reading one Cap'n Proto message in the unpacked stream framing, within a size limit,
// and writing a built message.

#include "message_io.hpp"
#include "ryn_support/bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <kj/exception.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ryn_support/checked.hpp"
#include "ryn_support/file.hpp"
#include "ryn_support/try.hpp"

namespace ryn_package::detail {

namespace {

constexpr std::uint64_t first_chunk_bytes = 1 << 20;
// A message has fewer segments than this, as the message library's own stream reader
// requires. The writers grow segments geometrically, so no message comes near it.
constexpr std::uint64_t segment_count_limit = 512;

// Reads exactly `size` bytes into `out`.
std::expected<void, PackageError> read_exact(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, out, std::min<std::size_t>(size, 1 << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CapnpError{"read: " + ryn_support::os_error_text(errno)});
    }
    if (n == 0) return std::unexpected(CapnpError{"premature end of stream"});
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Bytes left in a regular file after the current position; nothing for a stream.
std::optional<std::uint64_t> known_remaining(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || pos > st.st_size) return 0;
  return static_cast<std::uint64_t>(st.st_size - pos);
}

// Reads `words` words into a buffer that grows with the bytes read. The buffer holds
// whole words, and so does every read into it: a file whose remaining length is not a
// whole number of words ends in a premature end, not past the buffer.
std::expected<std::unique_ptr<capnp::word[]>, PackageError> read_words(int fd, std::uint64_t words) {
  auto bytes = ryn_support::checked_mul<std::uint64_t>(words, sizeof(capnp::word));
  if (!bytes || *bytes > PTRDIFF_MAX) return std::unexpected(CapnpError{"message is too large"});
  std::uint64_t capacity = std::min(*bytes, std::max(first_chunk_bytes, known_remaining(fd).value_or(0)));
  capacity -= capacity % sizeof(capnp::word);
  auto buffer = std::make_unique_for_overwrite<capnp::word[]>(capacity / sizeof(capnp::word));
  std::uint64_t done = 0;
  while (true) {
    std::uint64_t target = std::min(capacity, *bytes);
    RYN_TRY(read_exact(fd, reinterpret_cast<std::uint8_t*>(buffer.get()) + done, target - done));
    done = target;
    if (done == *bytes) return buffer;
    capacity = std::min(*bytes, capacity * 2);
    auto grown = std::make_unique_for_overwrite<capnp::word[]>(capacity / sizeof(capnp::word));
    std::memcpy(grown.get(), buffer.get(), done);
    buffer = std::move(grown);
  }
}

}  // namespace

std::expected<MessageWords, PackageError> read_message(int fd, std::uint64_t limit, const PackageError& too_large) {
  const std::optional<std::uint64_t> remaining = known_remaining(fd);
  if (remaining && *remaining > limit) return std::unexpected(too_large);
  // A file within the limit that announces more than it ends early, as it would if it
  // were read; a stream that announces more is too large.
  const PackageError beyond = remaining ? PackageError(CapnpError{"premature end of stream"}) : too_large;

  // The table: segment count minus one, one size per segment, padded to whole words.
  std::uint8_t head[8];
  RYN_TRY(read_exact(fd, head, sizeof head));
  const std::uint64_t count = std::uint64_t{ryn_support::load_le32(head)} + 1;
  const std::uint64_t table_bytes = (4 + 4 * count + 7) / 8 * sizeof(capnp::word);
  if (table_bytes > limit) return std::unexpected(beyond);
  if (count >= segment_count_limit) return std::unexpected(CapnpError{"message has too many segments"});
  std::uint8_t rest[segment_count_limit * 4];
  RYN_TRY(read_exact(fd, rest, table_bytes - sizeof head));

  MessageWords message;
  std::vector<std::uint64_t> sizes(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    sizes[i] = i == 0 ? ryn_support::load_le32(head + 4) : ryn_support::load_le32(rest + 4 * (i - 1));
    message.total_words += sizes[i];  // below 2^41: fewer than 512 sizes below 2^32
  }
  if (table_bytes + message.total_words * sizeof(capnp::word) > limit) return std::unexpected(beyond);
  RYN_TRY_LET(words, read_words(fd, message.total_words));
  message.words = std::move(words);
  message.segments.reserve(count);
  const capnp::word* at = message.words.get();
  for (std::uint64_t size : sizes) {
    message.segments.emplace_back(at, size);
    at += size;
  }
  return message;
}

std::expected<void, PackageError> write_message(File& output, capnp::MessageBuilder& message) {
  const kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments = message.getSegmentsForOutput();
  // The table as read_message reads it; a builder has at least one segment, and fewer
  // than 2^32 words in each.
  std::vector<std::uint8_t> table((4 + 4 * segments.size() + 7) / 8 * sizeof(capnp::word), 0);
  ryn_support::store_le32(table.data(), static_cast<std::uint32_t>(segments.size() - 1));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ryn_support::store_le32(table.data() + 4 + 4 * i, static_cast<std::uint32_t>(segments[i].size()));
  }
  // In bounded pieces, each segment after the table: a large profile is no single write
  // that a stop would wait for.
  RYN_TRY(ryn_support::write_all(output.fd(), table));
  for (const kj::ArrayPtr<const capnp::word> segment : segments) {
    const kj::ArrayPtr<const kj::byte> bytes = segment.asBytes();
    RYN_TRY(ryn_support::write_all(output.fd(), std::span<const std::uint8_t>(bytes.begin(), bytes.size())));
  }
  RYN_TRY(output.close());
  return {};
}

unsigned list_count(std::size_t n) {
  if (n > std::numeric_limits<unsigned>::max()) {
    kj::throwFatalException(KJ_EXCEPTION(FAILED, "list is too long for a message", n));
  }
  return static_cast<unsigned>(n);
}

CapnpError capnp_error(const kj::Exception& e) { return CapnpError{e.getDescription().cStr()}; }

}  // namespace ryn_package::detail
