// Windows half of holder_process.h: CreateProcessW with pipes for standard
// input and standard error.
#ifndef _WIN32
#error "holder_process_windows.cpp is for Windows"
#endif

#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/wide_windows.h"
#include "internal/testing/holder_process.h"
#include "internal/testing/support.h"

namespace velmar::testing {

namespace {

base::Error lastError(std::string_view context) {
  return base::Error::os(static_cast<int>(GetLastError()), context);
}

// One argument quoted for the C runtime's command-line parser.
std::wstring quoteArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(ch);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

struct HolderProcess::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE input = nullptr;  // our end of the child's standard input
  std::thread inputWriter;
  std::thread errorReader;
  std::mutex mu;
  std::string errorText;  // guarded by mu
  bool reaped = false;

  ~Impl() {
    if (!reaped) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
    }
    if (inputWriter.joinable()) inputWriter.join();
    if (input) CloseHandle(input);
    if (errorReader.joinable()) errorReader.join();
    CloseHandle(process);
  }
};

bool HolderProcess::supported() {
  return true;
}

base::Result<std::unique_ptr<HolderProcess>> HolderProcess::start(
    const std::string& program, std::string_view input, const std::vector<std::string>& args,
    bool keepInputOpen) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return lastError("CreatePipe");
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    base::Error err = lastError("CreatePipe");
    CloseHandle(inRead);
    CloseHandle(inWrite);
    return err;
  }
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);

  const std::wstring path = base::toWide(nativePath(program));
  std::wstring commandLine = quoteArgument(path);
  for (const std::string& a : args)
    commandLine += L" " + quoteArgument(base::toWide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = nul;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  const BOOL created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &si, &pi);
  base::Error startError = created ? base::Error() : lastError("CreateProcess " + program);
  CloseHandle(inRead);
  CloseHandle(errWrite);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!created) {
    CloseHandle(inWrite);
    CloseHandle(errRead);
    return startError;
  }
  CloseHandle(pi.hThread);

  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  Impl* raw = impl.get();
  impl->errorReader = std::thread([raw, errRead] {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(errRead, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard lock(raw->mu);
      raw->errorText.append(buf, got);
    }
    CloseHandle(errRead);
  });
  if (keepInputOpen) {
    impl->input = inWrite;
    auto process = std::make_unique<HolderProcess>(std::move(impl));
    if (!input.empty()) {
      if (auto err = process->writeInput(input)) return err;
    }
    return process;
  }
  impl->inputWriter = std::thread([inWrite, data = std::string(input)] {
    std::string_view rest = data;
    while (!rest.empty()) {
      DWORD put = 0;
      const DWORD want = rest.size() > 0x100000 ? 0x100000 : static_cast<DWORD>(rest.size());
      if (!WriteFile(inWrite, rest.data(), want, &put, nullptr)) break;
      rest.remove_prefix(put);
    }
    CloseHandle(inWrite);
  });
  return std::make_unique<HolderProcess>(std::move(impl));
}

HolderProcess::HolderProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HolderProcess::~HolderProcess() = default;

base::Error HolderProcess::writeInput(std::string_view data) {
  if (!impl_->input) return base::Error("input is closed");
  while (!data.empty()) {
    DWORD put = 0;
    const DWORD want = data.size() > 0x100000 ? 0x100000 : static_cast<DWORD>(data.size());
    if (!WriteFile(impl_->input, data.data(), want, &put, nullptr)) return lastError("write input");
    data.remove_prefix(put);
  }
  return {};
}

void HolderProcess::closeInput() {
  if (impl_->input) CloseHandle(impl_->input);
  impl_->input = nullptr;
}

base::Result<int> HolderProcess::wait(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD limit = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
  if (WaitForSingleObject(impl_->process, limit) != WAIT_OBJECT_0) {
    return base::Error("program still running", base::ErrorKind::timeout);
  }
  impl_->reaped = true;
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) return lastError("GetExitCodeProcess");
  if (impl_->errorReader.joinable()) impl_->errorReader.join();
  return static_cast<int>(code);
}

bool HolderProcess::running() {
  return WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT;
}

std::string HolderProcess::errorOutput() {
  std::lock_guard lock(impl_->mu);
  return impl_->errorText;
}

long HolderProcess::pid() const {
  return static_cast<long>(impl_->pid);
}

base::Error HolderProcess::limitOpenFiles(int) {
  return base::Error("limiting open files is not supported on this platform");
}

}  // namespace velmar::testing
