// Windows half of the creation-time queries of child.h.
#ifndef _WIN32
#error "proc_windows.cpp is for Windows"
#endif

#include "internal/holder/proc_windows.h"

#include "internal/base/handle_windows.h"
#include "internal/holder/child.h"
#include "internal/proctree/started_windows.h"

namespace velmar::holder {

base::Result<std::uint64_t> handleTimes(HANDLE process) {
  return proctree::startedOfHandle(process);
}

base::Result<std::uint64_t> processStart(std::int64_t pid) {
  // The holder's own identity comes from its own process handle.
  if (pid == GetCurrentProcessId()) return handleTimes(GetCurrentProcess());
  if (pid <= 0 || pid > UINT32_MAX) return base::Error::os(ERROR_INVALID_PARAMETER);
  return proctree::started(static_cast<std::uint32_t>(pid));
}

std::int64_t currentProcessId() {
  return GetCurrentProcessId();
}

}  // namespace velmar::holder
