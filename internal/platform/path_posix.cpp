// POSIX choice of the path rules of path.h.
#ifdef _WIN32
#error "path_posix.cpp is for POSIX systems"
#endif

#include "internal/platform/path.h"

namespace velmar::platform {

bool nativeIsAbsolutePath(std::string_view path) { return isAbsolutePosixPath(path); }
std::string nativeCleanPath(std::string_view path) { return cleanPosixPath(path); }
std::string nativeJoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(b);
  return out;
}

}  // namespace velmar::platform
