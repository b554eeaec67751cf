#pragma once
// The error value of the stand-in SDK tools and their library.

#include <optional>
#include <string>

#include "ryn_support/error.hpp"

namespace ryn_sdk {

struct SdkError {
  enum class Kind {
    Usage,      // a command line the tool does not accept
    Source,     // the source text is wrong; the text names file and line
    Io,         // a file could not be read or written
    Container,  // a compiled kernel file is malformed
    Object,     // an ELF object is malformed or cannot be written
  };

  Kind kind = Kind::Usage;
  std::string text;

  static SdkError usage(std::string text) { return {Kind::Usage, std::move(text)}; }
  static SdkError source(std::string text) { return {Kind::Source, std::move(text)}; }
  static SdkError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static SdkError container(std::string text) { return {Kind::Container, std::move(text)}; }
  static SdkError object(std::string text) { return {Kind::Object, std::move(text)}; }

  std::string display() const { return text; }
  std::string debug() const;
  std::optional<ryn_support::ErrorInfo> cause() const { return std::nullopt; }
  bool operator==(const SdkError&) const = default;
};

}  // namespace ryn_sdk
