// Windows half of file.h: file and pipe HANDLEs.
#ifndef _WIN32
#error "file_windows.cpp is for Windows"
#endif

#include <windows.h>

#include "internal/base/wide_windows.h"
#include "internal/platform/file.h"

namespace velmar::platform {
namespace {
HANDLE asHandle(File::Native n) { return reinterpret_cast<HANDLE>(n); }
}  // namespace

base::Result<std::size_t> File::read(char* dst, std::size_t n) {
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!ReadFile(asHandle(native_), dst, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return base::Error::os(static_cast<int>(err), "read");
  }
  return static_cast<std::size_t>(got);
}

base::Error File::writeAll(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(asHandle(native_), data.data(), want, &put, nullptr)) {
      return base::Error::os(static_cast<int>(GetLastError()), "write");
    }
    data.remove_prefix(put);
  }
  return {};
}

base::Result<std::int64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(native_), &size)) {
    return base::Error::os(static_cast<int>(GetLastError()), "GetFileSizeEx");
  }
  return static_cast<std::int64_t>(size.QuadPart);
}

base::Error File::close() {
  if (native_ == invalid) return {};
  if (!CloseHandle(asHandle(release()))) {
    return base::Error::os(static_cast<int>(GetLastError()), "CloseHandle");
  }
  return {};
}

base::Result<Pipe> makePipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return base::Error::os(static_cast<int>(GetLastError()));
  return Pipe{File(reinterpret_cast<File::Native>(r)), File(reinterpret_cast<File::Native>(w))};
}

base::Error touchFile(const std::string& path) {
  HANDLE h = CreateFileW(base::toWide(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Error::os(static_cast<int>(GetLastError()), "open " + path);
  }
  CloseHandle(h);
  return {};
}

base::Result<File> openNullDevice(bool forWriting) {
  HANDLE h = CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Error::os(static_cast<int>(GetLastError()), "open NUL");
  return File(reinterpret_cast<File::Native>(h));
}

}  // namespace velmar::platform
