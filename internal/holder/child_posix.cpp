// POSIX half of child.h.
#ifdef _WIN32
#error "child_posix.cpp is for POSIX systems"
#endif

#include "internal/holder/child.h"

namespace velmar::holder {
}  // namespace velmar::holder
