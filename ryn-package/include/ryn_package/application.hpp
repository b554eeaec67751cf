#pragma once
// The application package: everything that is loaded onto the accelerator for one
// program. Plain records with public fields; tiles name their byte strings only by
// index into the package's blob list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ryn_package/error.hpp"
#include "ryn_package/file.hpp"
#include "ryn_support/sha256.hpp"

namespace ryn_package {

using ryn_support::Digest;

// Tile memory window: segments and binding slices must lie in [start, end).
inline constexpr std::uint32_t tile_memory_start = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;

// The largest package file read: the blobs the tiles of the largest device (2048 tiles)
// can hold, stored raw, and as much again for the tables.
inline constexpr std::uint64_t package_file_limit = 2 * std::uint64_t{2048} * (tile_memory_end - tile_memory_start);

// One content-addressed byte string; `digest` is the SHA-256 of `bytes`.
struct Blob {
  Digest digest{};
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// One loadable range of tile memory. Bytes past `file_size` up to `memory_size` are zero.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;  // position in Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
  bool operator==(const Segment&) const = default;
};

// The load description of one tile.
struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;  // the tile's completion word
  std::vector<Segment> segments;
  bool operator==(const TileImage&) const = default;
};

// One piece of a binding: bytes [file_offset, file_offset + size) of the host buffer
// live at `tile_address` on physical tile `tile`.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const RegionSlice&) const = default;
};

// A named host tensor.
struct Binding {
  std::string name;
  std::string dtype;  // element type text such as "f32" or "u32"
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPage&) const = default;
};

// Bytes [file_offset, file_offset + size) of the host buffer at `page_offset` in host page `page`.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 0;  // never 0 in a valid package
  bool operator==(const HostCall&) const = default;
};

// The host exchange description; a default value has zero numbers and empty lists.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // configuration register offset, a multiple of 4
  std::uint32_t value = 0;
  bool operator==(const DeviceConfigWrite&) const = default;
};

// Mixes the whole digest with a key drawn once per process. A file's contents decide
// its digests, and contents can be searched for digests that land in one bucket of a
// hash taken straight from their bytes; under an unknown key they cannot.
struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept;
};

using BlobIndexMap = std::unordered_map<Digest, std::uint64_t, DigestHash>;

// The package. A default-constructed value is the empty package: compiler version
// "0.1.0", every list empty, a default host exchange.
struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  // Digest to position in `blobs`, one entry per blob; kept by add_blob, rebuilt by read.
  BlobIndexMap blob_indices;

  bool operator==(const Application&) const = default;

  // The index of the blob holding exactly `bytes`, appending a new blob when the
  // content is not stored yet. Blob positions never change once assigned.
  std::uint64_t add_blob(std::vector<std::uint8_t> bytes);

  // Checks every rule of a well-formed package in a fixed order; the first violation
  // is PackageError::Invalid with its fixed text.
  std::expected<void, PackageError> validate() const;

  // SHA-256 over a fixed little-endian walk of every field except `blob_indices`; blobs
  // take part through their digests only.
  Digest build_digest() const;

  // The memory image of the first tile with this physical tile number: from its lowest
  // segment address to its highest segment end, zero wherever no segment supplies file
  // bytes. Expects a validated package; segments that break the segment rules are refused.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;

  // Validates, then stores the package as one package file on `output`, which is closed
  // on return. A package that fails validation writes nothing.
  std::expected<void, PackageError> write(File output) const;

  // Reads one package file from `input` (closed on return), checks every blob, validates
  // the package and compares its build digest with the stored one. A file, or a stream's
  // message, of more than `package_file_limit` bytes is refused before its words are
  // read: "package is larger than {limit} bytes".
  static std::expected<Application, PackageError> read(File input);
  // The same for `input` opened from `path`, refused as the IoError
  // "{path}: larger than {limit} bytes".
  static std::expected<Application, PackageError> read(File input, const std::filesystem::path& path);
};

// 64 lower-case hexadecimal characters.
std::string hex_digest(const Digest& digest);

// The feeding functions of the build digest: a 64-bit count as 8 little-endian bytes,
// and a text as its byte count followed by its bytes.
void hash_len(ryn_support::Sha256& hash, std::uint64_t length);
void hash_string(ryn_support::Sha256& hash, std::string_view value);

}  // namespace ryn_package
