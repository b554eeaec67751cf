#pragma once
// The paths this process makes for a while and removes itself: files written before
// they are renamed into place, directories that builds write into. A process that has to
// end at once, without unwinding to the code that made them (a stop signal the main
// path does not take in time), removes them first with `remove_all_and_hold`.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

namespace ryn_support::temporaries {

using Lock = std::unique_lock<std::recursive_timed_mutex>;

// Holds the list while a path is made and added, so that `remove_all_and_hold` finds
// it either not made yet or listed, never made and unlisted. Holds nest.
[[nodiscard]] Lock hold();

// What `make_listed` made: the maker's result (a descriptor or 0; negative when it
// failed) and the errno it left.
struct Made {
  int result = -1;
  int error = 0;
};

// Makes `path` with `make` (an open or mkdir) under the list's hold, and lists it when
// it was made.
template <class Make>
Made make_listed(const std::filesystem::path& path, Make&& make);

// Lists a path; one that does not exist (yet, or any more) is fine.
void add(const std::filesystem::path& path);

// Takes a path off the list: after it was renamed into place or removed.
void forget(const std::filesystem::path& path);

// Removes every listed path (a directory with all it holds) and keeps the list held for
// good, so that no other thread makes a listed path after it: the caller ends the
// process next. Gives up waiting for a thread that holds the list for longer than
// `patience` (one stuck in the file system) and removes nothing then.
void remove_all_and_hold(std::chrono::milliseconds patience);

template <class Make>
Made make_listed(const std::filesystem::path& path, Make&& make) {
  const Lock held = hold();
  const int result = make();
  const Made made{result, errno};
  if (result >= 0) add(path);
  return made;
}

}  // namespace ryn_support::temporaries
