#pragma once
// The paths this process makes for a while and removes itself: files written before
// they are renamed into place, directories that builds write into. A process that has to
// end at once, without unwinding to the code that made them (a stop signal the main
// path does not take in time), removes them first with `remove_all_and_hold`.

#include <chrono>
#include <filesystem>
#include <mutex>

namespace ryn_support::temporaries {

using Lock = std::unique_lock<std::recursive_timed_mutex>;

// Holds the list while a path is made and added, so that `remove_all_and_hold` finds
// it either not made yet or listed, never made and unlisted. Holds nest.
[[nodiscard]] Lock hold();

// Lists a path; one that does not exist (yet, or any more) is fine.
void add(const std::filesystem::path& path);

// Takes a path off the list: after it was renamed into place or removed.
void forget(const std::filesystem::path& path);

// Removes every listed path (a directory with all it holds) and keeps the list held for
// good, so that no other thread makes a listed path after it: the caller ends the
// process next. Gives up waiting for a thread that holds the list for longer than
// `patience` (one stuck in the file system) and removes nothing then.
void remove_all_and_hold(std::chrono::milliseconds patience);

}  // namespace ryn_support::temporaries
