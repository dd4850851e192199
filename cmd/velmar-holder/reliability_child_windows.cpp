// Channel programs for the end-to-end tests on Windows, the modes of
// reliability_child.cpp and a few more; the first argument picks one:
//   stream N        writes records 0..N-1 of the numbered stream, then exits 0
//   flood           writes the numbered stream until it is killed
//   noread          says "ready" and never reads its input
//   closetty        says "closing", closes its standard handles and leaves
//                   its console, lives on
//   closestdin      closes its standard input, says "ready", lives on
//   forkbg PIDFILE  starts a copy of itself that keeps the console and lives
//                   on, writes that copy's pid to PIDFILE, exits 0
//   echoline        reads one line and writes "got LINE"
//   readline FILE   reads one line, puts it into FILE, lives on
//   cat             copies its input to its output until the input ends
//   sleep SECONDS   waits, then exits 0
//   exit CODE       exits with CODE
//   crash [thread]  says "crashing", then writes through a null pointer (in
//                   another thread with "thread")
// In a pseudo console a child may be given no standard handles (Wine gives
// none): it then opens the console's own input and output.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd/velmar-holder/reliability_stream.h"

namespace {

HANDLE standardHandle(DWORD which, const wchar_t* console) {
  HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) return h;
  return CreateFileW(console, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

HANDLE output() {
  static const HANDLE h = standardHandle(STD_OUTPUT_HANDLE, L"CONOUT$");
  return h;
}

HANDLE input() {
  static const HANDLE h = standardHandle(STD_INPUT_HANDLE, L"CONIN$");
  return h;
}

bool writeAll(const char* p, std::size_t n) {
  while (n > 0) {
    const DWORD want = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
    DWORD put = 0;
    if (!WriteFile(output(), p, want, &put, nullptr) || put == 0) return false;
    p += put;
    n -= put;
  }
  return true;
}

void say(const std::string& text) {
  (void)writeAll(text.data(), text.size());
}

[[noreturn]] void liveOn() {
  for (;;)
    Sleep(INFINITE);
}

int stream(std::uint64_t records) {
  constexpr std::size_t perWrite = 512;
  std::vector<char> buf(perWrite * velmar::reliability::recordSize);
  for (std::uint64_t n = 0; records == 0 || n < records;) {
    const std::size_t count =
        records == 0 ? perWrite
                     : static_cast<std::size_t>(std::min<std::uint64_t>(perWrite, records - n));
    velmar::reliability::fillRecords(buf.data(), n, count);
    if (!writeAll(buf.data(), count * velmar::reliability::recordSize)) return 1;
    n += count;
  }
  return 0;
}

std::wstring selfPath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

int forkBackground(const std::wstring& pidFile) {
  std::wstring line = L"\"" + selfPath() + L"\" sleep 3600";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return 1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const std::wstring tmp = pidFile + L".tmp";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  const std::string text = std::to_string(pi.dwProcessId) + "\n";
  DWORD put = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
  CloseHandle(f);
  if (!MoveFileExW(tmp.c_str(), pidFile.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
  say("parent exits\n");
  return 0;
}

int echoLine() {
  std::string line;
  char c;
  DWORD got = 0;
  while (ReadFile(input(), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    if (c != '\r') line += c;
  }
  say("got " + line + "\n");
  return 0;
}

int readLine(const std::wstring& path) {
  std::string line;
  char c;
  DWORD got = 0;
  while (ReadFile(input(), &c, 1, &got, nullptr) && got == 1 && c != '\n' && c != '\r')
    line += c;
  const std::wstring tmp = path + L".tmp";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD put = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  CloseHandle(f);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
  liveOn();
}

int copyInput() {
  std::vector<char> buf(65536);
  DWORD got = 0;
  while (ReadFile(input(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) && got > 0) {
    if (!writeAll(buf.data(), got)) return 1;
  }
  return 0;
}

[[noreturn]] void crash(bool inThread) {
  say("crashing\n");
  auto fault = [] {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  };
  if (inThread) {
    std::thread(fault).join();
  } else {
    fault();
  }
  std::abort();
}

std::string narrow(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string mode = argc > 1 ? narrow(argv[1]) : "";
  const std::string arg = argc > 2 ? narrow(argv[2]) : "";
  if (mode == "stream" && argc > 2) return stream(std::strtoull(arg.c_str(), nullptr, 10));
  if (mode == "flood") return stream(0);
  if (mode == "noread") {
    say("ready\n");
    liveOn();
  }
  if (mode == "closetty") {
    say("closing\n");
    CloseHandle(input());
    CloseHandle(output());
    CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
    FreeConsole();
    liveOn();
  }
  if (mode == "closestdin") {
    CloseHandle(input());
    say("ready\n");
    liveOn();
  }
  if (mode == "forkbg" && argc > 2) return forkBackground(argv[2]);
  if (mode == "echoline") return echoLine();
  if (mode == "readline" && argc > 2) return readLine(argv[2]);
  if (mode == "cat") return copyInput();
  if (mode == "sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10) * 1000));
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(arg.c_str());
  if (mode == "crash") crash(arg == "thread");
  say("reliability_child: unknown mode\n");
  return 2;
}
