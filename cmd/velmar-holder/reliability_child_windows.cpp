// Windows half of the test child program (reliability_child.h). In a pseudo
// console a child may be given no standard handles (Wine gives none): it then
// opens the console's own input and output.
#ifndef _WIN32
#error "reliability_child_windows.cpp is for Windows"
#endif

#include <windows.h>

#include <cstdlib>

#include "cmd/velmar-holder/reliability_child.h"

namespace velmar::reliability {

namespace {

HANDLE standardHandle(DWORD which, const wchar_t* console) {
  HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) return h;
  return CreateFileW(console, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

HANDLE output() {
  // Looked up once and kept: every write must use the handle that leaveTerminal later closes, and
  // a console opened here must not be opened again for each write.
  static const HANDLE h = standardHandle(STD_OUTPUT_HANDLE, L"CONOUT$");
  return h;
}

HANDLE input() {
  static const HANDLE h = standardHandle(STD_INPUT_HANDLE, L"CONIN$");
  return h;
}

std::wstring wide(const std::string& s) {
  // The first call only measures. An empty string or a failed conversion gives 0, and the result
  // is then empty.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::wstring selfPath() {
  std::wstring path(32768, L'\0');
  // Cuts the buffer to the length returned, which excludes the terminator; a failed call returns 0
  // and leaves an empty path.
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

}  // namespace

void rawOutput() {}

bool writeOutput(const char* p, std::size_t n) {
  while (n > 0) {
    // Larger requests go out in pieces of at most 1 MiB, which also keeps the size within a DWORD:
    // 2.5 MiB takes at least three writes.
    const DWORD want = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
    DWORD put = 0;
    // A write that succeeds but takes nothing counts as a failure, or the loop would never end.
    if (!WriteFile(output(), p, want, &put, nullptr) || put == 0) return false;
    p += put;
    n -= put;
  }
  return true;
}

std::size_t readInput(char* p, std::size_t n) {
  DWORD got = 0;
  const DWORD want = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
  // A pipe whose writer has gone makes ReadFile fail, so this is also how the end of piped input
  // shows up as 0.
  if (!ReadFile(input(), p, want, &got, nullptr)) return 0;
  return got;
}

void closeInput() {
  CloseHandle(input());
}

void leaveTerminal() {
  CloseHandle(input());
  CloseHandle(output());
  CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
  FreeConsole();
}

bool replaceFile(const std::string& path, const std::string& content) {
  const std::wstring target = wide(path);
  const std::wstring tmp = target + L".tmp";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  const bool written =
      WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &put, nullptr) &&
      put == content.size();
  // Must come before the move: the file was opened without sharing, and Windows would refuse to
  // rename it while this handle is open.
  CloseHandle(f);
  // A short write skips the move and leaves the previous target untouched.
  return written && MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool startBackground(const std::string& pidFile) {
  // A copy of this program that inherits the console and outlives this one.
  std::wstring line = L"\"" + selfPath() + L"\" sleep 3600";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may modify the command line, hence the writable buffer. With no creation flags
  // the copy shares this console.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  // Closing these handles does not end the copy; its id remains in `pi` for the pid file.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return replaceFile(pidFile, std::to_string(pi.dwProcessId) + "\n");
}

void sleepSeconds(unsigned seconds) {
  Sleep(seconds * 1000);
}

void liveOn() {
  for (;;)
    Sleep(INFINITE);
}

}  // namespace velmar::reliability

namespace {

std::string narrow(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  // The length counts the terminator because -1 was passed: "cat" gives 4, so the string gets 3
  // characters.
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(narrow(argv[i]));
  return velmar::reliability::runChild(args);
}
