// POSIX half of killtree.h: the snapshot is one pass over /proc, which also
// yields every creation time, termination is SIGKILL.
#ifdef _WIN32
#error "killtree_posix.cpp is for POSIX systems"
#endif

#include <signal.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "internal/proctree/killtree.h"
#include "internal/proctree/procfs_posix.h"

namespace velmar::proctree {
namespace {

base::Error terminateProcess(std::uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return base::Error::os(pid == 0 ? ESRCH : errno, "kill " + std::to_string(pid));
  }
  return {};
}

}  // namespace

ProcessSource systemProcessSource() {
  // The start times read with the snapshot answer the lookups for the
  // processes it holds; a process the snapshot missed is looked up itself.
  auto starts = std::make_shared<std::unordered_map<std::uint32_t, CreationTime>>();
  auto snapshot = [starts]() -> base::Result<std::vector<SnapshotEntry>> {
    std::vector<SnapshotEntry> entries;
    starts->clear();
    base::Error err = scanProcesses([&](const ProcStat& st) {
      const auto pid = static_cast<std::uint32_t>(st.pid);
      entries.push_back({pid, static_cast<std::uint32_t>(st.parentPid)});
      if (auto when = creationTime(st.startTicks)) starts->emplace(pid, *when);
    });
    if (err) return err;
    return entries;
  };
  auto lookup = [starts](std::uint32_t pid) -> base::Result<CreationTime> {
    if (auto it = starts->find(pid); it != starts->end()) return it->second;
    return started(pid);
  };
  return {snapshot, lookup, terminateProcess};
}

base::Result<CreationTime> started(std::uint32_t pid) {
  if (pid == 0) return base::Error::os(ESRCH, "process 0");
  auto st = readProcStat(static_cast<pid_t>(pid));
  if (!st) return st.error();
  return creationTime(st->startTicks);
}

}  // namespace velmar::proctree
