#pragma once
// Package files as bytes for the reader tests: written by the writer, read back, and
// edited through the schema to make the damaged or hostile files the writer never makes.

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "files.hpp"
#include "ryn_package/application.hpp"
#include "schema/application.capnp.h"

namespace ryn_package::testing {

namespace schema = application_capnp;
using Bytes = std::vector<std::uint8_t>;

inline Bytes written(const Application& app) {
  MemoryFile file;
  auto ok = app.write(file.handle());
  EXPECT_TRUE(ok) << ok.error().debug();
  return file.contents();
}

inline std::expected<Application, PackageError> read_back(const Bytes& bytes) {
  MemoryFile file(bytes);
  return Application::read(file.handle());
}

// Decodes a package file with the schema, lets `change` edit it and encodes it again.
inline Bytes edited(const Bytes& bytes, const std::function<void(schema::Application::Builder)>& change) {
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::ReaderOptions options;
  options.traversalLimitInWords = ~std::uint64_t{0};
  capnp::FlatArrayMessageReader reader(words, options);
  capnp::MallocMessageBuilder builder;
  builder.setRoot(reader.getRoot<schema::Application>());
  change(builder.getRoot<schema::Application>());
  auto flat = capnp::messageToFlatArray(builder);
  auto out = flat.asBytes();
  return Bytes(out.begin(), out.end());
}

// Reads a written package back through the schema.
template <class F>
void inspect(const Bytes& bytes, F&& look) {
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::FlatArrayMessageReader reader(words);
  look(reader.getRoot<schema::Application>());
}

}  // namespace ryn_package::testing
