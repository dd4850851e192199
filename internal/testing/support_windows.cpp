// Windows half of the platform parts of support.h.
#ifndef _WIN32
#error "support_windows.cpp is for Windows"
#endif

#include "internal/platform/socket_loopback_windows.h"
#include "internal/testing/support.h"

namespace velmar::testing {

bool unixSocketsMissing() {
  return platform::sockets::unixSocketsMissing();
}

std::string nativePath(std::string path) {
  if (path.empty() || path[0] != '/') return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

}  // namespace velmar::testing
