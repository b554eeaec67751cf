#pragma once
// The id of a process that has ended and been reaped: no process has it, for tests of
// what is left behind by one that was killed.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ryn_support::testing {

inline pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace ryn_support::testing
