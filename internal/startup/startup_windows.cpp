// Windows half of the startup launcher's file operations. Windows keeps no
// POSIX permission bits: the directory and files get the default security of
// their parent.
#ifndef _WIN32
#error "startup_windows.cpp is for Windows"
#endif

#include <windows.h>

#include "internal/base/wide_windows.h"
#include "internal/startup/startup.h"

namespace velmar::startup {
namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

base::Error makeDirectories(const std::string& path) {
  const std::wstring wide = base::toWide(path);
  if (isDirectory(wide)) return {};
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1]))
    --end;
  std::size_t sep = end;
  while (sep > 0 && !isSeparator(path[sep - 1]))
    --sep;
  if (sep > 0) {
    std::string parent = path.substr(0, sep - 1);
    if (!parent.empty() && parent.back() == ':') parent += '\\';  // the drive root
    if (!parent.empty() && parent != path) {
      if (base::Error err = makeDirectories(parent)) return err;
    }
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isDirectory(wide)) return {};
    return base::Error::os(static_cast<int>(code), "mkdir " + path);
  }
  return {};
}

base::Result<platform::File> openLog(const std::string& path) {
  HANDLE h =
      CreateFileW(base::toWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Error::os(static_cast<int>(GetLastError()), "open " + path);
  }
  return platform::File(reinterpret_cast<platform::File::Native>(h));
}

bool isRegularFile(const std::string& path) {
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links to their target.
  HANDLE h = CreateFileW(base::toWide(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool regular = GetFileInformationByHandle(h, &info) &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                 GetFileType(h) == FILE_TYPE_DISK;
  CloseHandle(h);
  return regular;
}

}  // namespace velmar::startup
