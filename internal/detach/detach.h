// Starting a child that outlives its starter: no console window, its own
// process group (its own session on POSIX), and out of the starter's job
// when the job permits it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace velmar::detach {

// A prepared command. Standard streams left invalid get the null device.
struct Command {
  std::string program;            // full path
  std::vector<std::string> args;  // argument 0 is the program path itself
  std::vector<std::string> env;   // the child's whole environment
  std::string dir;                // empty: the starter's working directory
  platform::File* stdinFile = nullptr;   // not owned; nullptr: the null device
  platform::File* stdoutFile = nullptr;
  platform::File* stderrFile = nullptr;
  std::optional<std::uint32_t> creationFlags;  // Windows creation flags; unset: none yet
};

// A started child; the destructor closes the process handle without waiting.
class Child {
 public:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  std::int64_t pid() const;
  // Waits for the child's exit code.
  base::Result<std::int64_t> wait();

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether the child may ask to leave the starter's job.
bool breakawayPermitted();

// Starts the command detached; does not wait for the child.
base::Result<Child> Start(Command& command);

}  // namespace velmar::detach
