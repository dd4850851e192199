// Reading the kernel's process table under /proc (Linux): the fields of
// /proc/[pid]/stat the process layer needs, one pass over every process, and
// creation times converted to 100-ns ticks since 1601-01-01 UTC, the unit
// clients see on every platform. Included only by _posix.cpp files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/proctree/killtree.h"

namespace velmar::proctree {

struct ProcStat {
  pid_t pid = 0;
  pid_t parentPid = 0;
  pid_t group = 0;
  pid_t session = 0;
  pid_t terminalGroup = 0;       // foreground group of its controlling terminal; -1 for none
  char state = 0;                // 'Z' for a zombie
  std::uint64_t startTicks = 0;  // clock ticks after boot

  // Ended, though not yet reaped: it runs nothing any more.
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Parses the text of a /proc/[pid]/stat file, or its first part up to the
// start time. The command name may hold blanks and parentheses, so the fields
// are counted from its last ')'.
base::Result<ProcStat> parseProcStat(std::string_view text);

base::Result<ProcStat> readProcStat(pid_t pid);

// One pass over the process table: `visit` sees every process that could be
// read, in directory order. Nothing is allocated per process. Fails only when
// /proc itself cannot be read.
base::Error scanProcesses(const std::function<void(const ProcStat&)>& visit);

// Creation time of a process from its start in clock ticks after boot.
base::Result<CreationTime> creationTime(std::uint64_t startTicks);

// The start in clock ticks after boot that /proc shows for a process the
// kernel created between two CLOCK_BOOTTIME readings (nanoseconds), when both
// fall into the same tick; /proc's start time is that clock cut to ticks.
std::optional<std::uint64_t> startTicksBetween(std::uint64_t bootNanosBefore,
                                               std::uint64_t bootNanosAfter);

}  // namespace velmar::proctree
