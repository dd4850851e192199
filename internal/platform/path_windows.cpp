// Windows choice of the path rules of path.h.
#ifndef _WIN32
#error "path_windows.cpp is for Windows"
#endif

#include "internal/platform/path.h"

namespace velmar::platform {

bool nativeIsAbsolutePath(std::string_view path) { return isAbsoluteWindowsPath(path); }
std::string nativeCleanPath(std::string_view path) { return cleanWindowsPath(path); }
std::string nativeJoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  out.append(b);
  return out;
}

}  // namespace velmar::platform
