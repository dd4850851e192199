// Starting a program on POSIX: one clone of the caller (CLONE_VM: nothing of
// the starter's memory is copied, so the cost does not grow with it) that
// sets the child up with raw system calls and runs execve.
//
// The child gets exactly the three standard descriptors, every signal at its
// default disposition and an empty signal mask, and optionally a session of
// its own, a controlling terminal opened by name and a working directory.
// Everything it needs is prepared before the clone; a failure before the
// program runs comes back through the memory the two share as the start
// error, and such a child has been reaped. A suspended child waits before execve until
// it is released or cancelled; the starter may go on with other work while
// the child sets itself up. Included only by _posix.cpp files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velmar::platform {

struct SpawnOptions {
  std::string program;            // the file execve runs, as it stands
  std::vector<std::string> argv;  // argument 0 included; empty: just the program
  std::vector<std::string> env;   // the child's whole environment
  std::string dir;                // "": the starter's working directory
  // The child's descriptors 0, 1 and 2 (any descriptors of the starter).
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // When set: the terminal opened by this name becomes descriptors 0, 1 and 2
  // and the child's controlling terminal (needs newSession); the three above
  // are unused.
  std::string terminal;
  bool newSession = true;
  // The child waits before execve until SpawnedProcess::release().
  bool suspended = false;
  // What introduces an exec failure in the error text; unset: "exec PROGRAM".
  std::optional<std::string> execContext;
};

class SpawnedProcess {
 public:
  struct State;
  explicit SpawnedProcess(std::shared_ptr<State> state);
  ~SpawnedProcess();  // a suspended child never released is cancelled
  SpawnedProcess(SpawnedProcess&&) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&&) noexcept;

  pid_t pid() const;
  // CLOCK_BOOTTIME in nanoseconds just before and just after the clone: the
  // kernel stamped the child's start (its start time in /proc) in between.
  std::pair<std::uint64_t, std::uint64_t> clonedBetween() const;
  // Waits until a suspended child is set up, lets it run its program and
  // waits until execve happened. A failure to set up or to exec is the error;
  // that child has then been reaped. Reaping a child that ran stays with the
  // caller.
  base::Error release();
  // Kills a suspended child before it ran anything, and reaps it. The error
  // is the set-up failure the child reported before it was killed, if any.
  base::Error cancel();

 private:
  std::shared_ptr<State> state_;
};

// Starts the child. Unless it is suspended, it has run execve when this
// returns (its exit is the caller's to collect); a suspended child may still
// be setting itself up, and a failure of that shows in release() or cancel().
base::Result<SpawnedProcess> spawnProcess(SpawnOptions options);

}  // namespace velmar::platform
