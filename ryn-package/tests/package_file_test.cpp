// Tests of package files: round trips, logged events, blob compression, field layout, and
// refused damaged packages and streams.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
// For reading a frame's header.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "files.hpp"
#include "package_bytes.hpp"
#include "ryn_package/application.hpp"
#include "ryn_support/file.hpp"
#include "ryn_support/log.hpp"
#include "sample.hpp"
#include "streamed_frame.hpp"
#include "schema/application.capnp.h"

namespace ryn_package {
namespace {

using testing::Bytes;
using testing::edited;
using testing::inspect;
using testing::MemoryFile;
using testing::noise;
using testing::pattern;
using testing::read_back;
using testing::sample_application;
using testing::written;
namespace schema = testing::schema;

TEST(PackageFile, RoundTripKeepsEveryFieldAndIsDeterministic) {
  Application app = sample_application();
  // Incompressible content is stored raw, and must still come back.
  std::uint64_t raw = app.add_blob(noise(0x3000, 7));
  app.tiles.push_back(TileImage{6, 0x4C010, 0x4C020, 0x4CA00, {Segment{0x4C010, 0x3000, raw, 0, 0x3000, 3}}});

  Bytes first = written(app);
  EXPECT_EQ(written(app), first);
  // The writer sizes its first segment to hold the whole message.
  EXPECT_EQ(first[0] | first[1] | first[2] | first[3], 0);
  auto back = read_back(first);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, app);  // every field, blob_indices included
  EXPECT_EQ(back->host_exchange.calls[1].invocations, 4u);
  EXPECT_EQ(back->build_digest(), app.build_digest());
}

// Lists of 32-bit numbers take four bytes an element in the message; long ones must
// not exhaust the reader's allowance for the message.
TEST(PackageFile, LongNumberListsReadBack) {
  Application app = sample_application();
  app.host_exchange.attach_order.assign(2000, 1);
  app.inputs[0].shape.assign(1000, 2);
  auto back = read_back(written(app));
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, app);
}

TEST(PackageFile, LogsTheSpecifiedEvents) {
  ryn_support::log::Capture capture;
  Application app = sample_application();
  Bytes bytes = written(app);
  ASSERT_TRUE(read_back(bytes));
  using ryn_support::log::Value;
  auto encoded = capture.with_message("encoded package blob");
  ASSERT_EQ(encoded.size(), 3u);
  EXPECT_EQ(*encoded[1].field("blob"), Value(1u));
  EXPECT_EQ(*encoded[1].field("raw_bytes"), Value(0x800u));
  auto written_event = capture.with_message("application package written");
  ASSERT_EQ(written_event.size(), 1u);
  EXPECT_EQ(*written_event[0].field("digest"), Value(hex_digest(app.build_digest())));
  EXPECT_EQ(capture.with_message("writing application package").size(), 1u);
  EXPECT_EQ(capture.with_message("reading application package").size(), 1u);
  auto read_event = capture.with_message("application package read");
  ASSERT_EQ(read_event.size(), 1u);
  EXPECT_EQ(*read_event[0].field("tiles"), Value(2u));
  EXPECT_EQ(*read_event[0].field("blobs"), Value(3u));
  EXPECT_EQ(*read_event[0].field("compiler"), Value("0.1.0-test"));
}

TEST(PackageFile, StoresBlobsRawUnlessCompressionSavesABytes) {
  // A run of equal bytes whose compressed form has exactly its own length.
  std::size_t tie = 0;
  for (std::size_t n = 1; n < 64 && tie == 0; ++n) {
    Bytes run(n, 0x5A);
    Bytes out(ZSTD_compressBound(n));
    if (ZSTD_compress(out.data(), out.size(), run.data(), n, 3) == n) tie = n;
  }
  ASSERT_NE(tie, 0u);

  Application app = sample_application();
  std::uint64_t tied = app.add_blob(Bytes(tie, 0x5A));
  app.tiles[1].segments.push_back(Segment{0x4D000, 0x100, tied, 0, static_cast<std::uint32_t>(tie), 3});
  Bytes bytes = written(app);
  inspect(bytes, [&](schema::Application::Reader root) {
    auto blobs = root.getBlobs();
    ASSERT_EQ(blobs.size(), 4u);
    EXPECT_EQ(blobs[0].getCodec(), schema::BlobCodec::ZSTD);  // patterned code
    EXPECT_EQ(blobs[1].getCodec(), schema::BlobCodec::ZSTD);  // zeros
    EXPECT_EQ(blobs[2].getCodec(), schema::BlobCodec::RAW);   // empty
    EXPECT_EQ(blobs[3].getCodec(), schema::BlobCodec::RAW);   // compressed form just as long
    EXPECT_EQ(blobs[3].getData().size(), tie);
    EXPECT_EQ(blobs[1].getUncompressedSize(), 0x800u);
  });
  ASSERT_EQ(read_back(bytes).value(), app);
}

TEST(PackageFile, FieldsSitWhereTheFormatPutsThem) {
  Application app = sample_application();
  Bytes bytes = written(app);
  auto le = [](kj::ArrayPtr<const kj::byte> d, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
    return v;
  };
  inspect(bytes, [&](schema::Application::Reader root) {
    auto section = [](auto reader) { return capnp::AnyStruct::Reader(reader).getDataSection(); };
    auto pointers = [](auto reader) { return capnp::AnyStruct::Reader(reader).getPointerSection().size(); };
    auto top = section(root);
    EXPECT_EQ(top.size(), 16u);
    EXPECT_EQ(pointers(root), 11u);
    EXPECT_EQ(le(top, 0, 4), 2u);
    EXPECT_EQ(le(top, 4, 4), 0x4C000u);
    EXPECT_EQ(le(top, 8, 4), 0x9C000u);
    EXPECT_EQ(le(top, 12, 4), 0u);

    auto segment = root.getTiles()[0].getSegments()[1];  // {0x58000, 0x1000, blob 1, 0x100, 0x700, 7}
    auto s = section(segment);
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(le(s, 0, 4), 0x58000u);
    EXPECT_EQ(le(s, 4, 4), 0x1000u);
    EXPECT_EQ(le(s, 8, 4), 1u);
    EXPECT_EQ(le(s, 12, 4), 0x700u);  // file size fills the gap before the blob offset
    EXPECT_EQ(le(s, 16, 8), 0x100u);
    EXPECT_EQ(le(s, 24, 4), 7u);

    // Invocations are stored XOR their default of one.
    auto calls = root.getHostExchange().getCalls();
    EXPECT_EQ(le(section(calls[0]), 8, 4), 0u);  // one invocation
    EXPECT_EQ(le(section(calls[1]), 8, 4), 5u);  // four invocations

    auto blob = section(root.getBlobs()[1]);
    EXPECT_EQ(le(blob, 0, 8), 0x800u);
    EXPECT_EQ(le(blob, 8, 2), 1u);  // zstd
    EXPECT_EQ(pointers(root.getBlobs()[1]), 2u);
    EXPECT_EQ(root.getBuildDigest().size(), 32u);
  });
}

struct BadCase {
  const char* name;
  std::function<void(schema::Application::Builder)> change;
  std::string expected_debug;
};

TEST(PackageFile, RefusesDamagedPackages) {
  const Bytes good = written(sample_application());
  auto bad_text = [] { return std::string("le\xC3\x28t"); };
  const BadCase cases[] = {
      {"schema version 1", [](auto r) { r.setSchemaVersion(1); }, "Invalid(\"incompatible package header\")"},
      {"schema version 3", [](auto r) { r.setSchemaVersion(3); }, "Invalid(\"incompatible package header\")"},
      {"other target", [](auto r) { r.setTarget("ryn22"); }, "Invalid(\"incompatible package header\")"},
      {"memory base", [](auto r) { r.setTileMemoryBase(0x4C010); }, "Invalid(\"incompatible package header\")"},
      {"memory size", [](auto r) { r.setTileMemorySize(0x9C001); }, "Invalid(\"incompatible package header\")"},
      {"target not UTF-8", [&](auto r) { r.setTarget(bad_text()); },
       "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {"binding name not UTF-8", [&](auto r) { r.getWeights()[0].setName(bad_text()); },
       "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {"codec 2", [](auto r) { r.getBlobs()[1].setCodec(static_cast<schema::BlobCodec>(2)); },
       "SchemaEnum(NotInSchema(2))"},
      {"blob digest of 31 bytes", [](auto r) {
         auto b = r.getBlobs()[0];
         b.setSha256(b.getSha256().asReader().slice(0, 31));
       }, "Invalid(\"blob digest mismatch\")"},
      {"blob digest of 33 bytes", [](auto r) {
         auto b = r.getBlobs()[0];
         Bytes d(b.getSha256().begin(), b.getSha256().end());
         d.push_back(0);
         b.setSha256(kj::arrayPtr(d.data(), d.size()));
       }, "Invalid(\"blob digest mismatch\")"},
      {"blob content changed", [](auto r) {
         auto b = r.getBlobs()[2];
         b.setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>("x"), 1));
       }, "Invalid(\"blob digest mismatch\")"},
      {"the first failing blob in list order", [](auto r) {
         auto b = r.getBlobs()[0];
         Bytes d(b.getSha256().begin(), b.getSha256().end());
         d[0] ^= 1;
         b.setSha256(kj::arrayPtr(d.data(), d.size()));
         r.getBlobs()[1].setCodec(static_cast<schema::BlobCodec>(2));
       }, "Invalid(\"blob digest mismatch\")"},
      {"same content twice", [](auto r) {
         auto blobs = r.getBlobs();
         blobs.setWithCaveats(1, blobs[0].asReader());
       }, "Invalid(\"duplicate package blob digest\")"},
      {"zstd content longer than its stored size", [](auto r) { r.getBlobs()[1].setUncompressedSize(0x7FF); },
       "Io(Custom(\"zstd decompression failed: Destination buffer is too small\"))"},
      {"zstd data without a frame", [](auto r) { r.getBlobs()[1].setData(nullptr); },
       "Io(Custom(\"zstd decompression failed: Src size is incorrect\"))"},
      {"zstd frame cut short", [](auto r) {
         Bytes d(r.getBlobs()[1].getData().begin(), r.getBlobs()[1].getData().end() - 1);
         r.getBlobs()[1].setData(kj::arrayPtr(d.data(), d.size()));
       }, "Io(Custom(\"zstd decompression failed: Src size is incorrect\"))"},
      {"build digest of 31 bytes", [](auto r) {
         r.setBuildDigest(r.getBuildDigest().asReader().slice(0, 31));
       }, "Invalid(\"build digest mismatch\")"},
      {"stored field changed", [](auto r) { r.getTiles()[0].setEntryPoint(0x4C014); },
       "Invalid(\"build digest mismatch\")"},
      {"validation before the digest", [](auto r) { r.getTiles()[1].setPhysicalTile(3); },
       "Invalid(\"duplicate physical tile 3\")"},
      {"segment names blob 2^32-1", [](auto r) { r.getTiles()[1].getSegments()[0].setBlobIndex(0xFFFFFFFF); },
       "Invalid(\"invalid segment on tile 5\")"},
  };
  for (const BadCase& c : cases) {
    auto result = read_back(edited(good, c.change));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().debug(), c.expected_debug) << c.name;
  }
}

TEST(PackageFile, AcceptsStoredSizesTheBytesDoNotNeed) {
  const Application app = sample_application();
  const Bytes good = written(app);
  const std::function<void(schema::Application::Builder)> changes[] = {
      [](auto r) { r.getBlobs()[2].setUncompressedSize(1000); },        // raw: size not consulted
      [](auto r) { r.getBlobs()[1].setUncompressedSize(0x801); },       // zstd: room to spare
      [](auto r) { r.getBlobs()[1].setUncompressedSize(1ull << 62); },  // bounded by the frame
  };
  for (const auto& change : changes) {
    auto result = read_back(edited(good, change));
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(*result, app);
  }

  // A frame that does not declare its content size: the capacity is bounded by what
  // its blocks can hold, not by the huge stored size.
  const Bytes& zeros = app.blobs[1].bytes;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(zeros.size()));
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  auto result = read_back(edited(good, [&](auto r) {
    r.getBlobs()[1].setData(kj::arrayPtr(frame.data(), frame.size()));
    r.getBlobs()[1].setUncompressedSize(~0ull);
  }));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, app);
}

// The zstd tool reading a pipe writes frames that do not declare their size and keep a
// window of the level's default (2 MiB at level 3), however small the content; other
// encoders choose larger windows. Every standard frame reads back.
TEST(PackageFile, ReadsFramesOfAnyStandardWindow) {
  const Application app = sample_application();
  const Bytes good = written(app);
  const Bytes& zeros = app.blobs[1].bytes;
  for (int window_log : {0, 21, 27}) {
    SCOPED_TRACE(window_log);
    const Bytes frame = testing::streamed_frame(zeros, window_log);
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.windowSize, std::uint64_t{1} << (window_log == 0 ? 21 : window_log));
    for (std::uint64_t stored : {std::uint64_t{zeros.size()}, ~std::uint64_t{0}}) {
      auto result = read_back(edited(good, [&](auto r) {
        r.getBlobs()[1].setData(kj::arrayPtr(frame.data(), frame.size()));
        r.getBlobs()[1].setUncompressedSize(stored);
      }));
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(*result, app);
    }
  }
}

TEST(PackageFile, RefusesBrokenStreams) {
  const Bytes good = written(sample_application());
  const std::pair<const char*, Bytes> cases[] = {
      {"empty file", Bytes{}},
      {"inside the segment table", Bytes(good.begin(), good.begin() + 5)},
      {"inside the message", Bytes(good.begin(), good.end() - 8)},
      {"table announcing 2^32 segments", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
      {"segment of 2^32-1 words", Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [name, bytes] : cases) {
    auto result = read_back(bytes);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().display(), "Cap'n Proto error: premature end of stream") << name;
  }
  // A message that is not an application struct at all.
  Bytes garbage{0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto result = read_back(garbage);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
}

// A list of many elements of zero words occupies one word, yet would become a huge
// model: the reader refuses it instead of allocating.
TEST(PackageFile, RefusesListsThatClaimMoreThanTheMessageHolds) {
  std::vector<std::uint64_t> words = {
      // segment table: one segment of 16 words
      0x0000001000000000ull,
      // root: struct pointer, offset 0, 2 data words, 11 pointers
      0x000B000200000000ull,
      0x0004C00000000002ull,  // schema version 2, memory base
      0x000000000009C000ull,  // memory size
      0,                      // compiler version
      // target: list pointer to 6 bytes, offset 9 words
      (std::uint64_t{6} << 35) | (std::uint64_t{2} << 32) | (9u << 2) | 1,
      0,  // blobs
      // tiles: composite list of just its tag word, offset 8
      (std::uint64_t{0} << 35) | (std::uint64_t{7} << 32) | (8u << 2) | 1,
      0, 0, 0, 0, 0, 0, 0,
      0x00000031326E7972ull,  // "ryn21\0"
      // tag: 2^28 elements of zero data words and zero pointers
      std::uint64_t{1} << 30,
  };
  Bytes bytes(words.size() * 8);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  auto result = read_back(bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "Capnp(Failed(\"message refers to more data than it holds\"))");
}

TEST(PackageFile, ReadsOneMessageAndNothingBeyond) {
  const Application app = sample_application();
  Bytes bytes = written(app);
  const auto size = static_cast<off_t>(bytes.size());
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  MemoryFile file(bytes);
  ASSERT_EQ(Application::read(file.handle()).value(), app);
  EXPECT_EQ(file.offset(), size);
}

// The sample with an incompressible blob of 3 MiB, more than the reader's first chunk,
// loaded in parts by six more tiles (a package's blobs never hold more than its tiles).
Application large_application() {
  Application app = sample_application();
  std::uint64_t index = app.add_blob(noise(3 << 20, 11));
  for (std::uint32_t t = 0; t < 6; ++t) {
    app.tiles.push_back(TileImage{10 + t, 0x4C010, 0, 0, {Segment{0x60000, 0x80000, index, t * 0x80000ull, 0x80000, 3}}});
  }
  return app;
}

// Truncated files that still hold more than the first chunk, at lengths that are not
// whole words: the reader must neither write past its buffer nor accept them.
TEST(PackageFile, RefusesLargeTruncatedFiles) {
  const Bytes bytes = written(large_application());
  ASSERT_EQ(bytes.size() % 8, 0u);
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{13}, bytes.size() / 2 + 1}) {
    auto result = read_back(Bytes(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(cut)));
    ASSERT_FALSE(result) << cut;
    EXPECT_EQ(result.error().display(), "Cap'n Proto error: premature end of stream") << cut;
  }
}

TEST(PackageFile, ReadsFromAPipe) {
  const Application app = large_application();
  const Bytes bytes = written(app);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto result = Application::read(File(fds[0]));
  writer.join();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, app);
}

// Streams announcing more than a package may take are refused after their segment
// table; a file within the limit announcing as much only ends early, as before.
TEST(PackageFile, RefusesStreamsBeyondTheLimit) {
  const std::string too_large = "package is larger than 2617245696 bytes";
  struct Case {
    const char* what;
    Bytes table;
  };
  const Case cases[] = {
      {"a segment of 2^32-1 words", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"a table of 2^30 segments", {0xFF, 0xFF, 0xFF, 0x3F, 0, 0, 0, 0}},
      {"two segments summing past the limit", {1, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The table, then an endless supply of words that must not be read.
    std::thread writer([&] {
      // The reader's close ends the writes with an error, not the process with SIGPIPE.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      if (::write(fds[1], c.table.data(), c.table.size()) != static_cast<ssize_t>(c.table.size())) return;
      const Bytes words(1 << 16, 0);
      while (::write(fds[1], words.data(), words.size()) > 0) {
      }
    });
    auto result = Application::read(File(fds[0]));
    writer.join();
    ::close(fds[1]);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), PackageError(CapnpError{too_large})) << c.what;
  }

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], cases[0].table.data(), 8), 8);
  ::close(fds[1]);
  auto named = Application::read(File(fds[0]), "/dev/stdin");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), PackageError(ryn_support::larger_than("/dev/stdin", package_file_limit)));
  EXPECT_EQ(named.error().io()->display(), "/dev/stdin: larger than 2617245696 bytes");

  // More segments than a message may have.
  Bytes many(4 + 4 * 512, 0);
  many[0] = 0xFF;
  many[1] = 0x01;
  auto segments = read_back(many);
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error().display(), "Cap'n Proto error: message has too many segments");
}

TEST(PackageFile, WriteFailures) {
  // An invalid package writes nothing at all.
  MemoryFile empty;
  auto invalid = Application{}.write(empty.handle());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().debug(), "Invalid(\"application has no tiles\")");
  EXPECT_TRUE(empty.contents().empty());

  auto full = File::create("/dev/full");
  ASSERT_TRUE(full);
  auto failed = sample_application().write(std::move(*full));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), PackageError(ryn_support::IoError::from_errno(ENOSPC)));
}

TEST(PackageFile, CloseReportsItsFailureOnce) {
  auto file = File::create(std::filesystem::temp_directory_path() / "ryn-package-close-test");
  ASSERT_TRUE(file);
  // Closing the descriptor behind the owner's back makes its own close fail.
  ASSERT_EQ(::close(file->fd()), 0);
  auto closed = file->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ryn_support::IoError::from_errno(EBADF));
  EXPECT_FALSE(file->is_open());
  EXPECT_TRUE(file->close());
  std::filesystem::remove(std::filesystem::temp_directory_path() / "ryn-package-close-test");
}

TEST(PackageFile, FileErrorsCarryTheSystemText) {
  auto missing = File::open("/nonexistent/package.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(PackageError(missing.error()).display(), "I/O error: No such file or directory (os error 2)");
}

// The written file is a genuine message of the schema: the Cap'n Proto tool decodes it.
TEST(PackageFile, CapnpToolDecodesThePackage) {
  const Bytes bytes = written(sample_application());
  std::string path = ::testing::TempDir() + "ryn_package_decode.bin";
  {
    auto file = File::create(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string command = std::string("capnp decode ") + RYN_PACKAGE_SCHEMA_DIR + "/application.capnp Application < " +
                        path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << text;
  for (const char* expected : {"schemaVersion = 2", "compilerVersion = \"0.1.0-test\"", "target = \"ryn21\"",
                               "tileMemoryBase = 311296", "tileMemorySize = 638976", "codec = zstd",
                               "name = \"graph\"", "invocations = 4",
                               "(offset = 12332, value = 1)", "physicalTile = 5"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ryn_package
