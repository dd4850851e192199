// Windows half of child.h.
#ifndef _WIN32
#error "child_windows.cpp is for Windows"
#endif

#include "internal/holder/child.h"

namespace velmar::holder {
}  // namespace velmar::holder
