#pragma once
// The open error value of code generation, packaging, the host run and the program:
// either a message text of their own or a lower layer's error passed through
// unchanged (its own type and value are kept and can be recovered with `as`).

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "ryn_support/error.hpp"

namespace ryn_support {

class OpenError {
 public:
  // A message of the calling layer.
  static OpenError message(std::string text) {
    OpenError e;
    e.text_ = std::move(text);
    return e;
  }

  // A lower layer's error, passed through unchanged.
  template <ErrorValue E>
    requires(!std::same_as<E, OpenError>)
  OpenError(E lower)  // NOLINT: implicit so lower errors convert where returned
      : lower_(std::make_shared<Holder<E>>(std::move(lower))) {}

  bool is_message() const { return lower_ == nullptr; }
  // The message text, or null for a passed-through error.
  const std::string* message_text() const { return lower_ ? nullptr : &text_; }

  // The passed-through error if it has type E, else null.
  template <class E>
  const E* as() const {
    if (!lower_ || lower_->type() != typeid(E)) return nullptr;
    return &static_cast<const Holder<E>*>(lower_.get())->value;
  }

  std::string display() const { return lower_ ? lower_->display() : text_; }
  std::string debug() const { return lower_ ? lower_->debug() : "Message(" + debug_str(text_) + ")"; }
  std::optional<ErrorInfo> cause() const { return lower_ ? lower_->cause() : std::nullopt; }

 private:
  OpenError() = default;

  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& type() const = 0;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    virtual std::optional<ErrorInfo> cause() const = 0;
  };
  template <class E>
  struct Holder final : Base {
    explicit Holder(E v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(E); }
    std::string display() const override { return value.display(); }
    std::string debug() const override { return value.debug(); }
    std::optional<ErrorInfo> cause() const override { return value.cause(); }
    E value;
  };

  std::string text_;
  std::shared_ptr<const Base> lower_;
};

}  // namespace ryn_support
