// wchar_t views of the UTF-16 conversions, for Win32 calls. Windows only.
#pragma once

#ifndef _WIN32
#error "wide_windows.h is for Windows"
#endif

#include <string>
#include <string_view>

#include "internal/base/utf.h"

namespace velmar::base {

inline std::wstring toWide(std::string_view s) {
  std::u16string u = toUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string toUtf8(std::wstring_view s) {
  return toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

}  // namespace velmar::base
