// The application package file: one Cap'n Proto message, blobs raw or zstd-compressed.

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include <capnp/message.h>
#include <kj/exception.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "log_target.hpp"
#include "message_io.hpp"
#include "ryn_package/application.hpp"
#include "ryn_support/file.hpp"
#include "ryn_support/log.hpp"
#include "ryn_support/try.hpp"
#include "schema/application.capnp.h"
#include "utf8.hpp"

namespace ryn_package {

namespace schema = application_capnp;
using ryn_support::log::Level;

namespace {

constexpr std::uint32_t format_version = 2;
constexpr std::string_view format_target = "ryn21";
constexpr std::uint32_t format_memory_base = tile_memory_start;
constexpr std::uint32_t format_memory_size = tile_memory_end - tile_memory_start;
constexpr int blob_compression_level = 3;
// The largest segment a message may have.
constexpr std::uint64_t max_segment_words = (std::uint64_t{1} << 29) - 1;
// The most output one zstd block can produce.
constexpr std::uint64_t zstd_block_output_max = 128 * 1024;

// The words a message of this package takes at most, so that it fits one segment.
std::uint64_t estimated_words(const Application& app) {
  auto text = [](std::string_view s) { return s.size() / 8 + 1; };
  auto u32_list = [](std::size_t n) { return (n + 1) / 2; };
  std::uint64_t words = 2 + 2 + 11 + text(app.compiler_version) + 1 + 4;
  words += 1 + app.blobs.size() * 4;
  for (const Blob& b : app.blobs) words += 4 + (b.bytes.size() + 7) / 8;
  words += 1 + app.tiles.size() * 3;
  for (const TileImage& t : app.tiles) words += 1 + t.segments.size() * 4;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    words += 1 + list->size() * 4;
    for (const Binding& b : *list) {
      words += text(b.name) + text(b.dtype) + u32_list(b.shape.size()) + 1 + b.slices.size() * 3;
    }
  }
  const HostExchange& h = app.host_exchange;
  words += 5 + 1 + h.pages.size() * 2 + u32_list(h.attach_order.size()) + 1 + h.calls.size() * 5;
  for (const HostCall& c : h.calls) words += text(c.name) + 2 + (c.inputs.size() + c.outputs.size()) * 4;
  words += 1 + app.entry_points.size() * 2;
  for (const EntryPoint& e : app.entry_points) words += text(e.name);
  words += 1 + app.device_config_writes.size();
  return words;
}

kj::ArrayPtr<const kj::byte> bytes_ptr(const void* data, std::size_t size) {
  return kj::arrayPtr(static_cast<const kj::byte*>(data), size);
}

kj::StringPtr text_ptr(const std::string& s) { return kj::StringPtr(s.c_str(), s.size()); }

struct ZstdContexts {
  ZSTD_CCtx* compress = nullptr;
  ZSTD_DCtx* decompress = nullptr;
  ZstdContexts() = default;
  ZstdContexts(const ZstdContexts&) = delete;
  ZstdContexts& operator=(const ZstdContexts&) = delete;
  ~ZstdContexts() {
    ZSTD_freeCCtx(compress);
    ZSTD_freeDCtx(decompress);
  }
};

ryn_support::IoError zstd_error(std::string_view what, std::size_t code) {
  return ryn_support::IoError::custom(fmt::format("zstd {} failed: {}", what, ZSTD_getErrorName(code)));
}

void write_tiles(capnp::List<schema::TileImage>::Builder out, const std::vector<TileImage>& tiles) {
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto t = out[i];
    t.setPhysicalTile(tile.physical_tile);
    t.setEntryPoint(tile.entry_point);
    t.setCommandAddress(tile.command_address);
    t.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = t.initSegments(detail::list_count(tile.segments.size()));
    for (std::size_t j = 0; j < tile.segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto s = segments[j];
      s.setAddress(segment.address);
      s.setMemorySize(segment.memory_size);
      // Validation keeps every blob position below the blob count, stored in 32 bits.
      s.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
      s.setBlobOffset(segment.blob_offset);
      s.setFileSize(segment.file_size);
      s.setFlags(segment.flags);
    }
  }
}

void write_bindings(capnp::List<schema::Binding>::Builder out, const std::vector<Binding>& bindings) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto b = out[i];
    b.setName(text_ptr(binding.name));
    b.setDtype(text_ptr(binding.dtype));
    auto shape = b.initShape(detail::list_count(binding.shape.size()));
    for (std::size_t j = 0; j < binding.shape.size(); ++j) shape.set(j, binding.shape[j]);
    auto slices = b.initSlices(detail::list_count(binding.slices.size()));
    for (std::size_t j = 0; j < binding.slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      auto s = slices[j];
      s.setTile(slice.tile);
      s.setTileAddress(slice.tile_address);
      s.setFileOffset(slice.file_offset);
      s.setSize(slice.size);
    }
  }
}

void write_host_slices(capnp::List<schema::HostSlice>::Builder out, const std::vector<HostSlice>& slices) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    auto s = out[i];
    s.setPage(slices[i].page);
    s.setPageOffset(slices[i].page_offset);
    s.setFileOffset(slices[i].file_offset);
    s.setSize(slices[i].size);
  }
}

void write_host_exchange(schema::HostExchange::Builder out, const HostExchange& host) {
  out.setStartupMark(host.startup_mark);
  out.setCommandPage(host.command_page);
  out.setCommandOffset(host.command_offset);
  auto pages = out.initPages(detail::list_count(host.pages.size()));
  for (std::size_t i = 0; i < host.pages.size(); ++i) {
    pages[i].setIndex(host.pages[i].index);
    pages[i].setSize(host.pages[i].size);
  }
  auto attach = out.initAttachOrder(detail::list_count(host.attach_order.size()));
  for (std::size_t i = 0; i < host.attach_order.size(); ++i) attach.set(i, host.attach_order[i]);
  auto calls = out.initCalls(detail::list_count(host.calls.size()));
  for (std::size_t i = 0; i < host.calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    auto c = calls[i];
    c.setName(text_ptr(call.name));
    c.setCommand(call.command);
    c.setPhases(call.phases);
    c.setInvocations(call.invocations);
    write_host_slices(c.initInputs(detail::list_count(call.inputs.size())), call.inputs);
    write_host_slices(c.initOutputs(detail::list_count(call.outputs.size())), call.outputs);
  }
}

// Bytes the reader may take out of the message. Each charge is at most what the message
// itself holds for the item, so an honest message never runs out, while a message whose
// pointers share data (to make a small file expand into a huge model) runs out of budget
// instead of memory.
struct ReadBudget {
  std::uint64_t left;

  void take(std::uint64_t bytes) {
    if (bytes > left) {
      kj::throwFatalException(KJ_EXCEPTION(FAILED, "message refers to more data than it holds"));
    }
    left -= bytes;
  }
  // A list of `count` structs, one word each: every struct of the schemas takes at least
  // that (also one written with fewer fields), while a list of empty structs, or of
  // narrow numbers read as structs, takes nothing in the message.
  void take_structs(std::uint64_t count) { take(count * sizeof(capnp::word)); }
  // A list of `count` numbers of `width` bytes; the message reader refuses narrower
  // elements, so the message holds at least this much.
  void take_numbers(std::uint64_t count, std::uint64_t width) { take(count * width); }
};

// Failures found by the reader's own checks, thrown like the message reader's so that
// one handler keeps every check in reading order.
struct ReadFault {
  PackageError error;
};

std::string read_text(capnp::Text::Reader text, ReadBudget& budget) {
  budget.take(text.size());
  std::string_view view(text.begin(), text.size());
  if (auto fault = detail::check_utf8(view)) throw ReadFault{*fault};
  return std::string(view);
}

template <class T>
std::vector<T> read_primitive_list(typename capnp::List<T>::Reader list, ReadBudget& budget) {
  budget.take_numbers(list.size(), sizeof(T));
  std::vector<T> out(list.size());
  for (unsigned i = 0; i < list.size(); ++i) out[i] = list[i];
  return out;
}

std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader list, ReadBudget& budget) {
  budget.take_structs(list.size());
  std::vector<TileImage> tiles(list.size());
  for (unsigned i = 0; i < list.size(); ++i) {
    auto t = list[i];
    TileImage& tile = tiles[i];
    tile.physical_tile = t.getPhysicalTile();
    tile.entry_point = t.getEntryPoint();
    tile.command_address = t.getCommandAddress();
    tile.diagnostic_address = t.getDiagnosticAddress();
    auto segments = t.getSegments();
    budget.take_structs(segments.size());
    tile.segments.resize(segments.size());
    for (unsigned j = 0; j < segments.size(); ++j) {
      auto s = segments[j];
      tile.segments[j] = Segment{s.getAddress(), s.getMemorySize(), s.getBlobIndex(),
                                 s.getBlobOffset(), s.getFileSize(), s.getFlags()};
    }
  }
  return tiles;
}

std::vector<Binding> read_bindings(capnp::List<schema::Binding>::Reader list, ReadBudget& budget) {
  budget.take_structs(list.size());
  std::vector<Binding> bindings(list.size());
  for (unsigned i = 0; i < list.size(); ++i) {
    auto b = list[i];
    Binding& binding = bindings[i];
    binding.name = read_text(b.getName(), budget);
    binding.dtype = read_text(b.getDtype(), budget);
    binding.shape = read_primitive_list<std::uint32_t>(b.getShape(), budget);
    auto slices = b.getSlices();
    budget.take_structs(slices.size());
    binding.slices.resize(slices.size());
    for (unsigned j = 0; j < slices.size(); ++j) {
      auto s = slices[j];
      binding.slices[j] = RegionSlice{s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()};
    }
  }
  return bindings;
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader list, ReadBudget& budget) {
  budget.take_structs(list.size());
  std::vector<HostSlice> slices(list.size());
  for (unsigned i = 0; i < list.size(); ++i) {
    auto s = list[i];
    slices[i] = HostSlice{s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()};
  }
  return slices;
}

HostExchange read_host_exchange(schema::HostExchange::Reader in, ReadBudget& budget) {
  HostExchange host;
  host.startup_mark = in.getStartupMark();
  host.command_page = in.getCommandPage();
  host.command_offset = in.getCommandOffset();
  auto pages = in.getPages();
  budget.take_structs(pages.size());
  host.pages.resize(pages.size());
  for (unsigned i = 0; i < pages.size(); ++i) host.pages[i] = HostPage{pages[i].getIndex(), pages[i].getSize()};
  host.attach_order = read_primitive_list<std::uint32_t>(in.getAttachOrder(), budget);
  auto calls = in.getCalls();
  budget.take_structs(calls.size());
  host.calls.resize(calls.size());
  for (unsigned i = 0; i < calls.size(); ++i) {
    auto c = calls[i];
    HostCall& call = host.calls[i];
    call.name = read_text(c.getName(), budget);
    call.command = c.getCommand();
    call.phases = c.getPhases();
    call.invocations = c.getInvocations();
    call.inputs = read_host_slices(c.getInputs(), budget);
    call.outputs = read_host_slices(c.getOutputs(), budget);
  }
  return host;
}

// What the blobs of a package may take in memory: everything its tiles can hold. A
// blob byte no tile can load is not needed, so a file cannot make the reader decode
// more than its tile list could use. Every tile image takes at least a word of the
// message, which bounds the count a small file can claim.
struct BlobAllowance {
  std::uint64_t left;

  [[noreturn]] static void exceeded() {
    throw ReadFault{PackageError::invalid("package blobs exceed the memory of its tiles")};
  }
  void take(std::uint64_t bytes) {
    if (bytes > left) exceeded();
    left -= bytes;
  }
};

PackageError zstd_failure(std::size_t code) { return zstd_error("decompression", code); }

PackageError zstd_failure(ZSTD_ErrorCode code) {
  return ryn_support::IoError::custom(fmt::format("zstd decompression failed: {}", ZSTD_getErrorString(code)));
}

// The decompression context kept in `slot`, created on first use.
ZSTD_DCtx* decompression_context(ZSTD_DCtx*& slot) {
  if (slot == nullptr) slot = ZSTD_createDCtx();
  if (slot == nullptr) throw ReadFault{ryn_support::IoError::custom("zstd decompression context")};
  return slot;
}

// Output a zstd blob may produce before the reader sees whether it goes on: blobs that
// declare more than this grow with what decompression actually produces.
std::uint64_t first_output(std::size_t compressed) {
  return std::max<std::uint64_t>(128 * 1024, std::uint64_t{compressed} * 8);
}

// Decompresses the frames in `data`, which may produce up to `limit` bytes, in single
// passes into a buffer that grows with what they produce: a pass that runs out of room
// is repeated with twice the room. A single pass keeps no window of its own (the output
// is the window), so a frame may declare any window, and memory still follows what
// decompression actually produces. More output than `limit` is `overflow`'s error.
std::vector<std::uint8_t> decompress_in_passes(ZSTD_DCtx* dctx, kj::ArrayPtr<const kj::byte> data,
                                               std::uint64_t limit, const std::function<void()>& overflow) {
  // One byte beyond the limit tells output that does not fit from output that just fits.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::uint64_t room = std::min(cap, first_output(data.size()));
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  while (true) {
    std::vector<std::uint8_t> out(room);
    const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), data.begin(), data.size());
    if (!ZSTD_isError(n)) {
      if (n > limit) overflow();
      out.resize(n);
      out.shrink_to_fit();
      return out;
    }
    if (ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall) throw ReadFault{zstd_failure(n)};
    // A block yields at most 128 KiB, so a pass that ran out of room produced all but
    // that much of it: the next room is at most about twice the real output.
    if (room >= cap) overflow();
    out = {};
    room = std::min(cap, room * 2);
  }
}

// Decompresses frames that may produce up to `limit` bytes, growing the output with
// what they produce. More output than `limit` is `overflow`'s error. The stream keeps a
// window of at most what the frames may produce; frames that declare a larger one (the
// zstd tool keeps its level's window, 2 MiB at level 3, for content of unknown size)
// are decompressed in passes instead.
std::vector<std::uint8_t> decompress_growing(ZSTD_DCtx* dctx, kj::ArrayPtr<const kj::byte> data,
                                             std::uint64_t limit, const std::function<void()>& overflow) {
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  // The window zstd keeps for a frame need not be larger than all it may produce.
  ZSTD_bounds window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  int window_log = std::clamp(static_cast<int>(std::bit_width(limit)), window.lowerBound, window.upperBound);
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log);

  // One byte beyond the limit tells output that does not fit from output that just fits.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::vector<std::uint8_t> out(std::min(cap, first_output(data.size())));
  ZSTD_inBuffer in{data.begin(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (true) {
    const std::size_t in_before = in.pos;
    const std::size_t out_before = o.pos;
    std::size_t left = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_getErrorCode(left) == ZSTD_error_frameParameter_windowTooLarge) {
      out = {};
      return decompress_in_passes(dctx, data, limit, overflow);
    }
    if (ZSTD_isError(left)) throw ReadFault{zstd_failure(left)};
    if (o.pos > limit) overflow();
    if (left == 0 && in.pos == in.size) break;
    if (o.pos == o.size) {
      if (o.size >= cap) overflow();
      out.resize(std::min<std::uint64_t>(cap, std::uint64_t{o.size} * 2));
      o.dst = out.data();
      o.size = out.size();
    } else if (in.pos == in.size || (in.pos == in_before && o.pos == out_before)) {
      // Room to write and nothing more to read: the frame ends early.
      throw ReadFault{zstd_failure(ZSTD_error_srcSize_wrong)};
    }
  }
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  out.resize(o.pos);
  out.shrink_to_fit();
  return out;
}

// One stored blob on its way into the package. Blobs are prepared in list order, which
// checks everything that decides memory; the copies, decompressions of a declared size
// and digests then run in parallel; and the results are taken in list order again, so
// the first failure in reading order is the one reported.
struct BlobWork {
  enum class Step : std::uint8_t { Copy, Decompress, Decoded };
  kj::ArrayPtr<const kj::byte> data;
  Step step = Step::Decoded;
  std::uint64_t size = 0;  // bytes a copy or a decompression of a declared size yields
  std::vector<std::uint8_t> bytes;
  Digest digest{};
  std::optional<PackageError> fault;       // found while decoding
  kj::ArrayPtr<const kj::byte> stored;     // the stored digest
  std::optional<PackageError> late_fault;  // found reading the stored digest
};

// Checks a blob and decides how its bytes are made. Decompressions that may grow beyond
// what they declare run here, in order, since the allowance left for later blobs
// depends on what they produce.
void prepare_blob(schema::Blob::Reader blob, BlobWork& work, ZstdContexts& zstd, BlobAllowance& allowance) {
  const kj::ArrayPtr<const kj::byte> data = work.data;
  auto codec = static_cast<std::uint16_t>(blob.getCodec());
  if (codec == static_cast<std::uint16_t>(schema::BlobCodec::RAW)) {
    allowance.take(data.size());
    work.step = BlobWork::Step::Copy;
    work.size = data.size();
    return;
  }
  if (codec != static_cast<std::uint16_t>(schema::BlobCodec::ZSTD)) throw ReadFault{NotInSchema{codec}};

  // The frame's header and block headers must check out before anything is allocated.
  std::size_t frame = ZSTD_findFrameCompressedSize(data.begin(), data.size());
  if (ZSTD_isError(frame)) throw ReadFault{zstd_failure(frame)};
  unsigned long long content = ZSTD_CONTENTSIZE_UNKNOWN;
  if (frame == data.size()) content = ZSTD_getFrameContentSize(data.begin(), data.size());
  const bool declared = content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR;

  // The stored size is the capacity; every block yields at most 128 KiB.
  const std::uint64_t stored = blob.getUncompressedSize();
  const std::uint64_t limit =
      std::min({stored, allowance.left, (data.size() / 3 + 1) * zstd_block_output_max});
  if (declared && content > stored) throw ReadFault{zstd_failure(ZSTD_error_dstSize_tooSmall)};
  if (declared && content > allowance.left) BlobAllowance::exceeded();

  if (declared && content <= std::min(limit, first_output(data.size()))) {
    // One frame of a declared size within reach: decompressed straight into a buffer of
    // that size, later. A frame that yields less fails there; more does not fit.
    allowance.take(content);
    work.step = BlobWork::Step::Decompress;
    work.size = content;
    return;
  }
  work.bytes = decompress_growing(decompression_context(zstd.decompress), data, limit, [&] {
    if (limit == allowance.left && limit < stored) BlobAllowance::exceeded();
    throw ReadFault{zstd_failure(ZSTD_error_dstSize_tooSmall)};
  });
  allowance.take(work.bytes.size());
  work.step = BlobWork::Step::Decoded;
}

// Makes a prepared blob's bytes and digest; touches nothing but `work`.
void finish_blob(BlobWork& work, ZSTD_DCtx*& dctx) {
  try {
    if (work.step == BlobWork::Step::Copy) {
      work.bytes.assign(work.data.begin(), work.data.end());
    } else if (work.step == BlobWork::Step::Decompress) {
      ZSTD_DCtx* context = decompression_context(dctx);
      work.bytes.resize(work.size);
      std::size_t n = ZSTD_decompressDCtx(context, work.bytes.data(), work.bytes.size(), work.data.begin(),
                                          work.data.size());
      if (ZSTD_isError(n)) throw ReadFault{zstd_failure(n)};
      work.bytes.resize(n);
    }
    work.digest = ryn_support::sha256(work.bytes);
  } catch (ReadFault& fault) {
    work.fault = std::move(fault.error);
  } catch (const std::bad_alloc&) {
    work.fault = ryn_support::IoError::custom(fmt::format("cannot allocate {} bytes for a blob", work.size));
  }
}

void read_blobs(schema::Application::Reader root, ReadBudget& budget, Application& app) {
  auto blobs = root.getBlobs();
  budget.take_structs(blobs.size());
  BlobAllowance allowance{std::min<std::uint64_t>(root.getTiles().size(), budget.left / sizeof(capnp::word)) *
                          (tile_memory_end - tile_memory_start)};

  // In order, up to and including the first blob that fails here: later ones are never
  // reached. A stored digest of the wrong length fails its blob whatever the content,
  // so every blob taken on holds a digest's worth of the message.
  std::vector<BlobWork> work;
  ZstdContexts zstd;
  for (unsigned i = 0; i < blobs.size(); ++i) {
    BlobWork& w = work.emplace_back();
    auto blob = blobs[i];
    try {
      w.data = blob.getData();
      budget.take(w.data.size());
      prepare_blob(blob, w, zstd, allowance);
    } catch (ReadFault& fault) {
      w.fault = std::move(fault.error);
      break;
    } catch (const kj::Exception& e) {
      w.fault = detail::capnp_error(e);
      break;
    }
    try {
      w.stored = blob.getSha256();
      budget.take(w.stored.size());
    } catch (const kj::Exception& e) {
      w.late_fault = detail::capnp_error(e);
      break;
    }
    if (w.stored.size() != w.digest.size()) {
      w.late_fault = PackageError::invalid("blob digest mismatch");
      break;
    }
  }
  const std::size_t prepared = work.size();

  tbb::enumerable_thread_specific<ZstdContexts> contexts;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, prepared), [&](const tbb::blocked_range<std::size_t>& range) {
    ZSTD_DCtx*& dctx = contexts.local().decompress;
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (!work[i].fault) finish_blob(work[i], dctx);
    }
  });

  app.blobs.reserve(prepared);
  for (std::size_t i = 0; i < prepared; ++i) {
    BlobWork& w = work[i];
    if (w.fault) throw ReadFault{std::move(*w.fault)};
    if (w.late_fault) throw ReadFault{std::move(*w.late_fault)};
    if (w.stored.size() != w.digest.size() || std::memcmp(w.stored.begin(), w.digest.data(), w.digest.size()) != 0) {
      throw ReadFault{PackageError::invalid("blob digest mismatch")};
    }
    if (!app.blob_indices.emplace(w.digest, i).second) {
      throw ReadFault{PackageError::invalid("duplicate package blob digest")};
    }
    app.blobs.push_back(Blob{w.digest, std::move(w.bytes)});
  }
}

Application read_model(schema::Application::Reader root, ReadBudget& budget) {
  bool header_ok = root.getSchemaVersion() == format_version &&
                   read_text(root.getTarget(), budget) == format_target &&
                   root.getTileMemoryBase() == format_memory_base &&
                   root.getTileMemorySize() == format_memory_size;
  if (!header_ok) throw ReadFault{PackageError::invalid("incompatible package header")};

  Application app;
  app.compiler_version = read_text(root.getCompilerVersion(), budget);
  read_blobs(root, budget, app);

  app.tiles = read_tiles(root.getTiles(), budget);
  app.inputs = read_bindings(root.getInputs(), budget);
  app.outputs = read_bindings(root.getOutputs(), budget);
  app.weights = read_bindings(root.getWeights(), budget);
  app.host_exchange = read_host_exchange(root.getHostExchange(), budget);
  auto entries = root.getEntryPoints();
  budget.take_structs(entries.size());
  app.entry_points.resize(entries.size());
  for (unsigned i = 0; i < entries.size(); ++i) {
    app.entry_points[i].name = read_text(entries[i].getName(), budget);
    app.entry_points[i].command = entries[i].getCommand();
    app.entry_points[i].external_syncs = entries[i].getExternalSyncs();
  }
  auto writes = root.getDeviceConfigWrites();
  budget.take_structs(writes.size());
  app.device_config_writes.resize(writes.size());
  for (unsigned i = 0; i < writes.size(); ++i) {
    app.device_config_writes[i] = DeviceConfigWrite{writes[i].getOffset(), writes[i].getValue()};
  }
  return app;
}

}  // namespace

std::expected<void, PackageError> Application::write(File output) const {
  RYN_TRY(validate());
  RYN_EVENT(Level::Info, kLogTarget, "writing application package", {"tiles", tiles.size()},
            {"blobs", blobs.size()});

  try {
    capnp::MallocMessageBuilder message(
        static_cast<unsigned>(std::min<std::uint64_t>(estimated_words(*this), max_segment_words)));
    auto root = message.initRoot<schema::Application>();
    root.setSchemaVersion(format_version);
    root.setCompilerVersion(text_ptr(compiler_version));
    root.setTarget(kj::StringPtr(format_target.data(), format_target.size()));
    root.setTileMemoryBase(format_memory_base);
    root.setTileMemorySize(format_memory_size);

    auto out_blobs = root.initBlobs(detail::list_count(blobs.size()));
    ZstdContexts zstd;
    zstd.compress = ZSTD_createCCtx();
    if (zstd.compress == nullptr) return std::unexpected(ryn_support::IoError::custom("zstd compression context"));
    std::vector<std::uint8_t> compressed;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      const Blob& blob = blobs[i];
      auto b = out_blobs[i];
      b.setSha256(bytes_ptr(blob.digest.data(), blob.digest.size()));
      b.setUncompressedSize(blob.bytes.size());
      compressed.resize(ZSTD_compressBound(blob.bytes.size()));
      std::size_t n = ZSTD_compressCCtx(zstd.compress, compressed.data(), compressed.size(), blob.bytes.data(),
                                        blob.bytes.size(), blob_compression_level);
      if (ZSTD_isError(n)) return std::unexpected(zstd_error("compression", n));
      RYN_EVENT(Level::Debug, kLogTarget, "encoded package blob", {"blob", i}, {"raw_bytes", blob.bytes.size()},
                {"compressed_bytes", n});
      if (n < blob.bytes.size()) {
        b.setCodec(schema::BlobCodec::ZSTD);
        b.setData(bytes_ptr(compressed.data(), n));
      } else {
        b.setCodec(schema::BlobCodec::RAW);
        b.setData(bytes_ptr(blob.bytes.data(), blob.bytes.size()));
      }
    }

    write_tiles(root.initTiles(detail::list_count(tiles.size())), tiles);
    write_bindings(root.initInputs(detail::list_count(inputs.size())), inputs);
    write_bindings(root.initOutputs(detail::list_count(outputs.size())), outputs);
    write_bindings(root.initWeights(detail::list_count(weights.size())), weights);
    write_host_exchange(root.initHostExchange(), host_exchange);
    auto entries = root.initEntryPoints(detail::list_count(entry_points.size()));
    for (std::size_t i = 0; i < entry_points.size(); ++i) {
      entries[i].setName(text_ptr(entry_points[i].name));
      entries[i].setCommand(entry_points[i].command);
      entries[i].setExternalSyncs(entry_points[i].external_syncs);
    }
    auto writes = root.initDeviceConfigWrites(detail::list_count(device_config_writes.size()));
    for (std::size_t i = 0; i < device_config_writes.size(); ++i) {
      writes[i].setOffset(device_config_writes[i].offset);
      writes[i].setValue(device_config_writes[i].value);
    }
    Digest digest = build_digest();
    root.setBuildDigest(bytes_ptr(digest.data(), digest.size()));

    RYN_TRY(detail::write_message(output, message));
    RYN_EVENT(Level::Info, kLogTarget, "application package written", {"digest", hex_digest(digest)});
    return {};
  } catch (const kj::Exception& e) {
    // Building fails only where a list or blob outgrows what a message can hold.
    return std::unexpected(detail::capnp_error(e));
  }
}

namespace {

std::expected<Application, PackageError> read_within_limit(File input, const PackageError& too_large) {
  RYN_EVENT(Level::Info, kLogTarget, "reading application package");
  RYN_TRY_LET(message, detail::read_message(input.fd(), package_file_limit, too_large));

  Application app;
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
    options.nestingLimit = 64;
    capnp::SegmentArrayMessageReader reader(kj::arrayPtr(message.segments.data(), message.segments.size()),
                                            options);
    auto root = reader.getRoot<schema::Application>();
    ReadBudget budget{message.total_words * sizeof(capnp::word)};
    app = read_model(root, budget);

    RYN_TRY(app.validate());
    auto stored = root.getBuildDigest();
    Digest digest = app.build_digest();
    if (stored.size() != digest.size() || std::memcmp(stored.begin(), digest.data(), digest.size()) != 0) {
      return std::unexpected(PackageError::invalid("build digest mismatch"));
    }
  } catch (const kj::Exception& e) {
    return std::unexpected(detail::capnp_error(e));
  } catch (ReadFault& fault) {
    return std::unexpected(std::move(fault.error));
  } catch (const std::bad_alloc&) {
    // Every size is bounded by what the package's tiles can hold, which may still be
    // more than this process can have.
    return std::unexpected(ryn_support::IoError::custom("out of memory reading the package"));
  }
  RYN_EVENT(Level::Info, kLogTarget, "application package read", {"tiles", app.tiles.size()},
            {"blobs", app.blobs.size()}, {"compiler", app.compiler_version});
  return app;
}

}  // namespace

std::expected<Application, PackageError> Application::read(File input) {
  return read_within_limit(std::move(input),
                           CapnpError{fmt::format("package is larger than {} bytes", package_file_limit)});
}

std::expected<Application, PackageError> Application::read(File input, const std::filesystem::path& path) {
  return read_within_limit(std::move(input), ryn_support::larger_than(path, package_file_limit));
}

}  // namespace ryn_package
