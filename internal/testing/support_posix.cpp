// POSIX half of the platform parts of support.h.
#ifdef _WIN32
#error "support_posix.cpp is for POSIX systems"
#endif

#include "internal/testing/support.h"

namespace velmar::testing {

bool unixSocketsMissing() {
  return false;
}

std::string nativePath(std::string path) {
  return path;
}

}  // namespace velmar::testing
