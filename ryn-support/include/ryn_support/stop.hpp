#pragma once
// A process's stop by a signal, where the code that takes the signals and the code that
// runs child processes meet: which signals stop the process, the one that stopped it,
// and the children running, so that a stop ends them too.
//
// Each child runs in a session, and so a process group, of its own: a signal the
// terminal sends to the program's group reaches the program alone, which passes a stop
// on to its children's groups, everything the children started included. A child starts
// with the signal dispositions and mask this process was started with: a signal the user
// had ignored (nohup, a script's background job) stays ignored in it; only what this
// process changed is reset.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>

namespace ryn_support::stop {

// The signals that stop this process (those it takes itself); none until set. Set once,
// before any other thread starts.
void set_signals(const sigset_t& signals);

bool is_stop_signal(int signal);

// Records that `signal` stops the process, unless a stop is recorded already, and sends
// `signal` to every running child's group when it is the first. The recorded signal.
int request(int signal);

// The signal that stops the process; nothing while it runs on.
std::optional<int> requested();

// The mask and the ignored signals the process was started with, read before `main`.
const sigset_t& start_mask();
const sigset_t& ignored_at_start();

using Lock = std::unique_lock<std::timed_mutex>;

// Holds the list of children while one is started and listed, or waited for and
// unlisted, so that a stop finds each child either not started, or listed and not yet
// reaped (its id still its own).
[[nodiscard]] Lock hold();

// What `start_listed` started: the child's id, or the error number of the failed start.
struct Started {
  pid_t pid = 0;
  int error = 0;
};

// Starts a child with `start` (a posix_spawn that makes the child a session leader and
// returns its error number) under the list's hold, and lists it. Once a stop is recorded
// nothing more starts: EINTR.
template <class Start>
Started start_listed(Start&& start);

// Lists a started child (the leader of its own group); under `hold`.
void add(pid_t child);

// Waits for a listed child to end, then unlists and reaps it; its wait status, or the
// error number of a failed wait. A child ended by a stop signal stops this process too
// (see `request`). During a stop, whatever is left in the child's group is killed
// (SIGKILL) before this returns.
std::expected<int, int> wait_listed(pid_t child);

// Kills every listed child's group with SIGKILL, waits up to `patience` for the
// children to end, and keeps the list held for good: the caller ends the process next,
// and no thread starts a child after it.
void kill_all_and_hold(std::chrono::milliseconds patience);

template <class Start>
Started start_listed(Start&& start) {
  const Lock held = hold();
  if (requested()) return Started{0, EINTR};
  Started started;
  started.error = start(started.pid);
  if (started.error == 0) add(started.pid);
  return started;
}

}  // namespace ryn_support::stop
