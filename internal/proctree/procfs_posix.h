// Reading the kernel's process table under /proc (Linux): the fields of
// /proc/[pid]/stat the child layer needs, and creation times converted to
// 100-ns ticks since 1601-01-01 UTC, the unit clients see on every platform.
// Included only by _posix.cpp files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmar::proctree {

struct ProcStat {
  pid_t pid = 0;
  pid_t parentPid = 0;
  pid_t group = 0;
  char state = 0;                // 'Z' for a zombie
  std::uint64_t startTicks = 0;  // clock ticks after boot
};

// Parses the text of a /proc/[pid]/stat file. The command name may hold
// blanks and parentheses, so the fields are counted from its last ')'.
base::Result<ProcStat> parseProcStat(std::string_view text);

base::Result<ProcStat> readProcStat(pid_t pid);

// Every numeric entry of /proc, in directory order.
base::Result<std::vector<pid_t>> listProcesses();

// Creation time of a process from its start in clock ticks after boot.
base::Result<std::uint64_t> creationTime(std::uint64_t startTicks);

}  // namespace velmar::proctree
