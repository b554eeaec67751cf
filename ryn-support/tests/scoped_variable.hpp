#pragma once
// A test fixture: an environment variable set (or unset) for one scope.

#include <cstdlib>
#include <optional>
#include <string>

namespace ryn_support::testing {

// Sets (or, with nothing, unsets) a variable for one scope; unset again at its end.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

}  // namespace ryn_support::testing
