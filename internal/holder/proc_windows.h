// Creation-time queries of Windows processes, shared by the child layer.
// Windows only.
#pragma once

#ifndef _WIN32
#error "proc_windows.h is for Windows"
#endif

#include <windows.h>

#include <cstdint>

#include "internal/base/error.h"

namespace velmar::holder {

// The creation time of the process behind `process` (100-ns ticks since
// 1601-01-01 UTC, the FILETIME read as one unsigned count).
base::Result<std::uint64_t> handleTimes(HANDLE process);

}  // namespace velmar::holder
