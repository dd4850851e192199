// Windows half of killtree.h: the snapshot is a Toolhelp process snapshot,
// termination is TerminateProcess with exit code 1.
#ifndef _WIN32
#error "killtree_windows.cpp is for Windows"
#endif

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <string>

#include "internal/base/handle_windows.h"
#include "internal/proctree/killtree.h"
#include "internal/proctree/started_windows.h"

namespace velmar::proctree {
namespace {

static_assert(sizeof(PROCESSENTRY32W) == 568);

// The system's error as it stands: the callers of KillTree and started add
// their own context.
base::Error lastError() {
  return base::Error::os(static_cast<int>(GetLastError()));
}

base::Result<std::vector<SnapshotEntry>> toolhelpSnapshot() {
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return lastError();
  std::vector<SnapshotEntry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
  }
  return entries;
}

base::Error terminate(std::uint32_t pid) {
  base::KernelHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process) return lastError();
  if (!TerminateProcess(process.get(), 1)) {
    return lastError();
  }
  return {};
}

}  // namespace

ProcessSource systemProcessSource() {
  return {toolhelpSnapshot, started, terminate};
}

base::Result<CreationTime> startedOfHandle(HANDLE process) {
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) return lastError();
  return (static_cast<CreationTime>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

base::Result<CreationTime> started(std::uint32_t pid) {
  base::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return lastError();
  return startedOfHandle(process.get());
}

}  // namespace velmar::proctree
