// Windows half of syserror.h: Win32 and Winsock error codes.
#ifndef _WIN32
#error "syserror_windows.cpp is for Windows"
#endif

#include <winsock2.h>
#include <windows.h>

#include "internal/base/syserror.h"
#include "internal/base/wide_windows.h"

namespace velmar::base {

std::string systemMessage(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf),
                           0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = toUtf8(std::wstring_view(buf, n));
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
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

int lastSystemError() { return static_cast<int>(GetLastError()); }

}  // namespace velmar::base
