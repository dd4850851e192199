// Path rules. The Windows and POSIX families are pure functions, available on
// every platform (so both are tested everywhere); the native* functions pick
// the family of the platform the program was built for.
#pragma once

#include <string>
#include <string_view>

namespace velmar::platform {

// A drive letter, a colon and a separator, or two leading separators (UNC or
// device path); '/' and '\' both separate. "C:x" and "\x" are not absolute.
bool isAbsoluteWindowsPath(std::string_view path);
// Begins with '/'.
bool isAbsolutePosixPath(std::string_view path);

// Lexical cleaning: repeated separators collapsed, "." removed, ".." resolved
// against the preceding element, trailing separator removed except at a root.
// The Windows form turns '/' into '\' and keeps drive and UNC roots.
std::string cleanWindowsPath(std::string_view path);
std::string cleanPosixPath(std::string_view path);

bool nativeIsAbsolutePath(std::string_view path);
std::string nativeCleanPath(std::string_view path);
// a + separator + b
std::string nativeJoinPath(std::string_view a, std::string_view b);

}  // namespace velmar::platform
