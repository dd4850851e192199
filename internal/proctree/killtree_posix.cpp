// POSIX half of killtree.h: the snapshot is a scan of /proc, termination is
// SIGKILL.
#ifdef _WIN32
#error "killtree_posix.cpp is for POSIX systems"
#endif

#include <signal.h>

#include <cerrno>

#include "internal/proctree/killtree.h"
#include "internal/proctree/procfs_posix.h"

namespace velmar::proctree {
namespace {

base::Result<std::vector<SnapshotEntry>> procSnapshot() {
  auto pids = listProcesses();
  if (!pids) return pids.error();
  std::vector<SnapshotEntry> entries;
  entries.reserve(pids->size());
  for (pid_t pid : *pids) {
    auto st = readProcStat(pid);
    if (!st) continue;  // ended since the directory was read
    entries.push_back(
        {static_cast<std::uint32_t>(st->pid), static_cast<std::uint32_t>(st->parentPid)});
  }
  return entries;
}

base::Error terminateProcess(std::uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return base::Error::os(pid == 0 ? ESRCH : errno, "kill " + std::to_string(pid));
  }
  return {};
}

}  // namespace

ProcessSource systemProcessSource() {
  return {procSnapshot, started, terminateProcess};
}

base::Result<std::int64_t> started(std::uint32_t pid) {
  if (pid == 0) return base::Error::os(ESRCH, "process 0");
  auto st = readProcStat(static_cast<pid_t>(pid));
  if (!st) return st.error();
  auto when = creationTime(st->startTicks);
  if (!when) return when.error();
  return static_cast<std::int64_t>(*when);
}

}  // namespace velmar::proctree
