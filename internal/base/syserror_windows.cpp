// Windows half of syserror.h: Win32 and Winsock error codes.
#ifndef _WIN32
#error "syserror_windows.cpp is for Windows"
#endif

#include <windows.h>
#include <winsock2.h>

#include <initializer_list>

#include "internal/base/syserror.h"
#include "internal/base/wide_windows.h"

namespace velmar::base {

// The system's own text, as it stands (its final period kept), in US English
// where the system has it: the text must not depend on the user's language
// settings. Only the line break the system ends it with is dropped.
std::string systemMessage(int code) {
  constexpr DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buf = nullptr;
  DWORD n = 0;
  for (DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), 0UL}) {
    n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), language,
                       reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    if (n != 0 && buf != nullptr) break;
  }
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = toUtf8(std::wstring_view(buf, n));
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

ErrorKind kindOfSystemError(int code) {
  switch (code) {
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ErrorKind::timeout;
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
      return ErrorKind::resourceShortage;
    case WSAEINTR:
    case WSAECONNABORTED:
      return ErrorKind::interrupted;
    case WSAENOTSOCK:
    case ERROR_INVALID_HANDLE:
    case ERROR_OPERATION_ABORTED:
      return ErrorKind::closed;
    default:
      return ErrorKind::generic;
  }
}

int lastSystemError() {
  return static_cast<int>(GetLastError());
}

}  // namespace velmar::base
