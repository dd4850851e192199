#include "internal/platform/path.h"

#include <cctype>
#include <vector>

namespace velmar::platform {
namespace {

bool isWindowsSeparator(char c) {
  return c == '\\' || c == '/';
}

// Length of the volume at the start of a Windows path: "C:", "\\host\share",
// or a device path's "\\.\C:" and "\\?\C:" (the device takes the place of the
// share, so its separator and name stay as they are).
std::size_t windowsVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 3 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1]) &&
      !isWindowsSeparator(p[2])) {
    std::size_t i = 2;
    while (i < p.size() && !isWindowsSeparator(p[i]))
      ++i;  // host, "." or "?"
    if (i >= p.size()) return i;
    ++i;
    while (i < p.size() && !isWindowsSeparator(p[i]))
      ++i;  // share or device
    return i;
  }
  return 0;
}

// Cleans the part after any volume; `sep` is written between elements.
std::string cleanElements(std::string_view rest, bool (*isSep)(char), char sep) {
  const bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i]))
      ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSep(rest[i]))
      ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool isPosixSeparator(char c) {
  return c == '/';
}

}  // namespace

bool isAbsoluteWindowsPath(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      isWindowsSeparator(p[2])) {
    return true;
  }
  return p.size() >= 2 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1]);
}

bool isAbsolutePosixPath(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

std::string cleanWindowsPath(std::string_view p) {
  const std::size_t vol = windowsVolumeLength(p);
  std::string volume(p.substr(0, vol));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p.substr(vol);
  if (vol > 2 && rest.empty()) return volume;  // a bare UNC or device root
  return volume + cleanElements(rest, isWindowsSeparator, '\\');
}

std::string cleanPosixPath(std::string_view p) {
  return cleanElements(p, isPosixSeparator, '/');
}

}  // namespace velmar::platform
