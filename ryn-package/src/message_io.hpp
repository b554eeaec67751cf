#pragma once
// Reading one Cap'n Proto message in the standard unpacked stream framing, and writing
// a built message, with every failure as a PackageError.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <capnp/message.h>

#include "ryn_package/error.hpp"
#include "ryn_package/file.hpp"

namespace ryn_package::detail {

// The words of one message, read whole before any field is looked at.
struct MessageWords {
  std::unique_ptr<capnp::word[]> words;
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
  std::uint64_t total_words = 0;
};

// Reads the segment table, then exactly the words it announces, and nothing beyond.
// Memory grows with the bytes actually read, so a table announcing more than the stream
// holds fails with a premature end instead of a large allocation. A file with more than
// `limit` bytes left, or a stream whose table announces more, is `too_large`, refused
// before the words are read.
std::expected<MessageWords, PackageError> read_message(int fd, std::uint64_t limit, const PackageError& too_large);

// Writes the message in the stream framing and closes the file; a failed write or close
// is an Io error. The bytes go out in bounded pieces (ryn_support::write_all), so the
// write stops early, with ECANCELED, once a stop of the process is recorded.
std::expected<void, PackageError> write_message(File& output, capnp::MessageBuilder& message);

// A list length for the message builder, which refuses lists beyond its own limit; a
// length beyond 32 bits must not wrap into an acceptable one on the way. Throws like
// the builder does.
unsigned list_count(std::size_t n);

// The description of a message reader or writer exception.
CapnpError capnp_error(const kj::Exception& e);

}  // namespace ryn_package::detail
