// The creation time of a process by its handle, for Windows code that holds
// one already (the child layer's own children, the holder itself).
#pragma once

#ifndef _WIN32
#error "started_windows.h is for Windows"
#endif

#include <windows.h>

#include "internal/proctree/killtree.h"

namespace velmar::proctree {

// GetProcessTimes' creation time as one count; the system's error unchanged.
base::Result<CreationTime> startedOfHandle(HANDLE process);

}  // namespace velmar::proctree
