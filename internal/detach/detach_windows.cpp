// Windows half of detach.h: CreateProcessW with an explicit handle list (the
// child inherits its three standard handles and nothing else), a Unicode
// environment block and a command line in the standard escaping.
#ifndef _WIN32
#error "detach_windows.cpp is for Windows"
#endif

#include <windows.h>

#include <array>

#include "internal/base/wide_windows.h"
#include "internal/detach/detach.h"
#include "internal/platform/cmdline.h"

namespace velmar::detach {

struct Child::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (process) CloseHandle(process);
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

std::int64_t Child::pid() const {
  return impl_ ? impl_->pid : -1;
}

base::Result<std::int64_t> Child::wait() {
  if (!impl_ || !impl_->process) return base::Error("wait: no process handle");
  if (WaitForSingleObject(impl_->process, INFINITE) != WAIT_OBJECT_0) {
    return base::Error::os(static_cast<int>(GetLastError()), "WaitForSingleObject");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) {
    return base::Error::os(static_cast<int>(GetLastError()), "GetExitCodeProcess");
  }
  return static_cast<std::int64_t>(code);
}

std::optional<std::uint32_t> queryOwnJobLimits() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  static_assert(sizeof(info) == 144);
  // A null job handle asks about the job of the calling process.
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info,
                                 nullptr)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(info.BasicLimitInformation.LimitFlags);
}

namespace {

HANDLE asHandle(platform::File::Native n) {
  return reinterpret_cast<HANDLE>(n);
}

bool usable(const platform::File* f) {
  return f && f->valid() && f->get() != 0;
}

// An inheritable duplicate of `source`, owned by the returned File.
base::Result<platform::File> inheritableCopy(HANDLE source) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return base::Error::os(static_cast<int>(GetLastError()), "DuplicateHandle");
  }
  return platform::File(reinterpret_cast<platform::File::Native>(copy));
}

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& entry : env) {
    block += base::toWide(entry);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }

  base::Error init(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(get(), count, 0, &size)) {
      return base::Error::os(static_cast<int>(GetLastError()), "InitializeProcThreadAttributeList");
    }
    initialized_ = true;
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

}  // namespace

base::Result<Child> start(Command& command) {
  std::array<platform::File*, 3> given{command.stdinFile, command.stdoutFile, command.stderrFile};
  std::array<platform::File, 3> inherited;
  std::array<HANDLE, 3> handles{};
  for (int i = 0; i < 3; ++i) {
    platform::File null;
    HANDLE source = nullptr;
    if (usable(given[i])) {
      source = asHandle(given[i]->get());
    } else {
      base::Result<platform::File> opened = platform::openNullDevice(i != 0);
      if (!opened) return opened.error();
      null = std::move(opened.value());
      source = asHandle(null.get());
    }
    base::Result<platform::File> copy = inheritableCopy(source);
    if (!copy) return copy.error();
    inherited[i] = std::move(copy.value());
    handles[i] = asHandle(inherited[i].get());
  }

  AttributeList attributes;
  if (base::Error err = attributes.init(1)) return err;
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 handles.data(), sizeof handles, nullptr, nullptr)) {
    return base::Error::os(static_cast<int>(GetLastError()), "UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0];
  startup.StartupInfo.hStdOutput = handles[1];
  startup.StartupInfo.hStdError = handles[2];
  startup.lpAttributeList = attributes.get();

  std::vector<std::string> args = command.args;
  if (args.empty()) args.push_back(command.program);
  std::wstring commandLine = base::toWide(platform::composeCommandLine(args));
  std::wstring program = base::toWide(command.program);
  std::wstring dir = base::toWide(command.dir);
  std::wstring env = environmentBlock(command.env);
  DWORD flags =
      command.creationFlags.value_or(0) | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                      env.data(), dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo,
                      &info)) {
    return base::Error::os(static_cast<int>(GetLastError()), "CreateProcess " + command.program);
  }
  CloseHandle(info.hThread);
  auto impl = std::make_unique<Child::Impl>();
  impl->process = info.hProcess;
  impl->pid = info.dwProcessId;
  return Child(std::move(impl));
}

}  // namespace velmar::detach
