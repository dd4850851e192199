// Windows half of the creation-time queries of child.h.
#ifndef _WIN32
#error "proc_windows.cpp is for Windows"
#endif

#include "internal/holder/proc_windows.h"

#include "internal/base/handle_windows.h"
#include "internal/holder/child.h"

namespace velmar::holder {

base::Result<std::uint64_t> handleTimes(HANDLE process) {
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    return base::Error::os(static_cast<int>(GetLastError()));
  }
  return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

base::Result<std::uint64_t> processStart(std::int64_t pid) {
  // The holder's own identity comes from its own process handle.
  if (pid == GetCurrentProcessId()) return handleTimes(GetCurrentProcess());
  base::KernelHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return base::Error::os(static_cast<int>(GetLastError()));
  return handleTimes(process.get());
}

std::int64_t currentProcessId() {
  return GetCurrentProcessId();
}

}  // namespace velmar::holder
