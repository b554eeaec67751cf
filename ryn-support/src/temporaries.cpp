// The list of this process's temporary paths.

#include "ryn_support/temporaries.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace ryn_support::temporaries {

namespace {

namespace fs = std::filesystem;

struct List {
  std::recursive_timed_mutex mutex;
  std::vector<fs::path> paths;
};

// Never destroyed: the thread that ends the process may still use it while the main
// thread runs the static destructors on its way out.
List& list() {
  static List* const instance = new List;
  return *instance;
}

}  // namespace

Lock hold() { return Lock(list().mutex); }

void add(const fs::path& path) {
  const Lock held = hold();
  list().paths.push_back(path);
}

void forget(const fs::path& path) {
  const Lock held = hold();
  auto& paths = list().paths;
  // The last listing of it: a path listed twice (made again after a removal) goes once.
  const auto found = std::find(paths.rbegin(), paths.rend(), path);
  if (found != paths.rend()) paths.erase(std::next(found).base());
}

void remove_all_and_hold(std::chrono::milliseconds patience) {
  List& held = list();
  if (!held.mutex.try_lock_for(patience)) return;
  for (const fs::path& path : held.paths) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Not unlocked: the process ends with the list held.
}

}  // namespace ryn_support::temporaries
