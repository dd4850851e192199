// Windows half of program.h.
#ifndef _WIN32
#error "program_windows.cpp is for Windows"
#endif

// windows.h must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "internal/base/wide_windows.h"
#include "internal/platform/program.h"

namespace velmar::platform {

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) return args;
  for (int i = 1; i < n; ++i)
    args.push_back(base::toUtf8(std::wstring_view(wargv[i])));
  LocalFree(wargv);
  return args;
}

File standardInput() {
  return File(reinterpret_cast<File::Native>(GetStdHandle(STD_INPUT_HANDLE)));
}

base::Result<std::string> ownExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Error::os(static_cast<int>(GetLastError()), "GetModuleFileNameW");
    if (n < buf.size()) {
      buf.resize(n);
      return base::toUtf8(std::wstring_view(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  LPWCH block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    env.push_back(base::toUtf8(std::wstring_view(p)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

void writeStandardError(std::string_view text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty() && err != nullptr && err != INVALID_HANDLE_VALUE) {
    DWORD put = 0;
    const DWORD want = text.size() > 0x100000 ? 0x100000 : static_cast<DWORD>(text.size());
    if (!WriteFile(err, text.data(), want, &put, nullptr) || put == 0) return;
    text.remove_prefix(put);
  }
}

void resetInheritedSignals() {}

void ignoreBrokenPipe() {}

void limitAllocatorArenas() {}

void releaseFreeMemory() {}

std::string homeDirectory() {
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(L"USERPROFILE", buf.data(), n);
  buf.resize(n);
  return base::toUtf8(std::wstring_view(buf));
}

}  // namespace velmar::platform
