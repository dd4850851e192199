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

namespace velmar::proctree {
namespace {

static_assert(sizeof(PROCESSENTRY32W) == 568);

base::Error lastError(std::string_view context) {
  return base::Error::os(static_cast<int>(GetLastError()), context);
}

base::Result<std::vector<SnapshotEntry>> toolhelpSnapshot() {
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return lastError("CreateToolhelp32Snapshot");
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
  if (!process) return lastError("open process " + std::to_string(pid));
  if (!TerminateProcess(process.get(), 1)) {
    return lastError("terminate process " + std::to_string(pid));
  }
  return {};
}

}  // namespace

ProcessSource systemProcessSource() {
  return {toolhelpSnapshot, started, terminate};
}

base::Result<CreationTime> started(std::uint32_t pid) {
  base::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return lastError("open process " + std::to_string(pid));
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) {
    return lastError("GetProcessTimes");
  }
  return (static_cast<CreationTime>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

}  // namespace velmar::proctree
