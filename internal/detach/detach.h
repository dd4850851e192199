// Starting a child that outlives its starter: no console window, its own
// process group (its own session on POSIX), and out of the starter's job
// when the job permits it.
//
// POSIX: the child starts a new session (no controlling terminal, its own
// process group), gets exactly the three standard streams given and no other
// descriptor, default signal dispositions and an empty signal mask. There are
// no jobs, so the breakaway request adds nothing.
// Windows: CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, plus
// CREATE_BREAKAWAY_FROM_JOB when the starter's job allows breakaway; the child
// inherits only its three standard handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace velmar::detach {

inline constexpr std::uint32_t createNoWindow = 0x08000000;
inline constexpr std::uint32_t createNewProcessGroup = 0x00000200;
inline constexpr std::uint32_t createBreakawayFromJob = 0x01000000;
inline constexpr std::uint32_t jobLimitBreakawayOk = 0x00000800;

// A prepared command. Standard streams left invalid get the null device.
struct Command {
  std::string program;                  // full path
  std::vector<std::string> args;        // argument 0 is the program path itself
  std::vector<std::string> env;         // the child's whole environment
  std::string dir;                      // empty: the starter's working directory
  platform::File* stdinFile = nullptr;  // not owned; nullptr: the null device
  platform::File* stdoutFile = nullptr;
  platform::File* stderrFile = nullptr;
  // Windows creation flags; unset: none yet. Start leaves the flags it used here.
  std::optional<std::uint32_t> creationFlags;
};

// A started child. The destructor releases the process handle without
// waiting and never kills the child.
class Child {
 public:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  std::int64_t pid() const;
  // Waits for the child's exit code (Windows: the 32-bit code taken as
  // unsigned; POSIX: the exit status, or 128 + N after signal N).
  base::Result<std::int64_t> wait();

 private:
  std::unique_ptr<Impl> impl_;
};

// The limit flags of the job the calling process is in, or nullopt when the
// query fails (POSIX: always nullopt, there are no jobs).
using JobLimitQuery = std::function<std::optional<std::uint32_t>()>;
std::optional<std::uint32_t> queryOwnJobLimits();

// Only JOB_OBJECT_LIMIT_BREAKAWAY_OK counts; a failed query permits breakaway.
bool breakawayPermittedBy(std::optional<std::uint32_t> jobLimitFlags);

// Whether the child may ask to leave the starter's job.
bool breakawayPermitted();

// Starts the command detached; does not wait for the child.
base::Result<Child> Start(Command& command);

// Start with the job query injected: the breakaway decision is tested with
// job limits the test chooses.
base::Result<Child> Start(Command& command, const JobLimitQuery& queryJobLimits);

}  // namespace velmar::detach
