#pragma once
// Included ahead of every source that sees the installed Cap'n Proto headers when
// building with clang. Those headers drop the `const char*` == StringPtr comparisons in
// C++20 and rely on reversed candidates of the member operator, which clang does not
// form while the class also declares operator!=. Restoring the two free functions
// keeps comparisons as they were before C++20.

#include <kj/string.h>

#if defined(__clang__) && __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return b != StringPtr(a); }
}  // namespace kj
#endif
