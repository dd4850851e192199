// Windows half of child.h: children created suspended with CreateProcessW,
// inheriting exactly their standard handles; terminal children in a ConPTY;
// adoption into a job of their own; waiting, killing and descendant checks.
#ifndef _WIN32
#error "child_windows.cpp is for Windows"
#endif

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/handle_windows.h"
#include "internal/base/wide_windows.h"
#include "internal/holder/batch.h"
#include "internal/holder/child.h"
#include "internal/holder/proc_windows.h"
#include "internal/platform/cmdline.h"
#include "internal/proctree/killtree.h"

namespace velmar::holder {

// Whether a direct child of `pid` created at or after `start` is running.
bool hasChildren(std::int64_t pid, std::uint64_t start);

namespace {

// SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_SET_QUOTA | PROCESS_TERMINATE.
constexpr DWORD adoptAccess = 0x101101;
static_assert(adoptAccess == (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_SET_QUOTA |
                              PROCESS_TERMINATE));
// SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_APPEND_DATA: without FILE_WRITE_DATA
// every write lands at the current end of the file.
constexpr DWORD appendAccess = 0x100084;
static_assert(appendAccess == (SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_APPEND_DATA));
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static_assert(shareAll == 7);
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) == 48);
static_assert(sizeof(THREADENTRY32) == 28);
static_assert(sizeof(PROCESSENTRY32W) == 568);

HANDLE asHandle(const platform::File& f) {
  return reinterpret_cast<HANDLE>(f.get());
}
platform::File fileOf(HANDLE h) {
  return platform::File(reinterpret_cast<platform::File::Native>(h));
}

base::Error lastError(std::string_view context = {}) {
  return base::Error::os(static_cast<int>(GetLastError()), context);
}

// An HRESULT as an error: Win32 codes by their own message.
base::Error hresultError(HRESULT hr, std::string_view context = {}) {
  int code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<int>(hr);
  return base::Error::os(code, context);
}

bool holdsNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Upper case by the invariant rules, as the system compares variable names
// and file extensions.
std::wstring upper(const std::wstring& s) {
  if (s.empty()) return s;
  std::wstring out(s.size(), L'\0');
  int n =
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, s.data(), static_cast<int>(s.size()),
                    out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) return s;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::wstring ownVariable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// The key of an environment entry: the text before its first '='. A leading
// '=' belongs to the key (the per-drive directories, "=C:=C:\work").
std::wstring_view envKey(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', entry.empty() ? 0 : 1));
}

// The Unicode environment block for CreateProcessW: `env` as the whole
// environment, of entries with one key (compared without case) only the last,
// where it stood, and SYSTEMROOT from the holder's own when missing.
base::Result<std::wstring> environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  entries.reserve(env.size() + 1);
  for (const std::string& e : env) {
    if (holdsNul(e)) return base::Error::os(ERROR_INVALID_PARAMETER, "environment entry");
    entries.push_back(base::toWide(e));
  }
  std::vector<std::wstring> kept;
  std::unordered_set<std::wstring> seen;
  // From the end, so that the last entry of a key is the one kept.
  std::reverse(entries.begin(), entries.end());
  for (std::wstring& e : entries) {
    if (seen.insert(upper(std::wstring(envKey(e)))).second) kept.push_back(std::move(e));
  }
  std::reverse(kept.begin(), kept.end());
  if (!seen.contains(L"SYSTEMROOT")) kept.push_back(L"SYSTEMROOT=" + ownVariable(L"SYSTEMROOT"));

  std::wstring block;
  for (const std::wstring& e : kept) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The executable for an absolute program path: used as it is when it ends in
// an executable extension (PATHEXT), else the first existing completion.
base::Result<std::wstring> findProgram(const std::string& path) {
  if (holdsNul(path)) return base::Error::os(ERROR_INVALID_PARAMETER, "find program " + path);
  std::wstring program = base::toWide(path);
  std::wstring pathext = ownVariable(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> extensions;
  for (std::size_t start = 0; start <= pathext.size();) {
    std::size_t end = std::min(pathext.find(L';', start), pathext.size());
    if (end > start) extensions.push_back(upper(pathext.substr(start, end - start)));
    start = end + 1;
  }

  std::size_t dot = program.find_last_of(L".\\/");
  if (dot != std::wstring::npos && program[dot] == L'.') {
    std::wstring ext = upper(program.substr(dot));
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) return program;
  }
  auto isFile = [](const std::wstring& p) {
    DWORD attributes = GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  };
  for (const std::wstring& ext : extensions) {
    if (isFile(program + ext)) return program + ext;
  }
  if (isFile(program)) return program;
  return base::Error::os(ERROR_FILE_NOT_FOUND, "find program " + path);
}

base::Result<std::string> systemDirectory() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) return lastError();
    // Too small a buffer: n is the size needed, its terminator included.
    if (n < dir.size()) return base::toUtf8(std::wstring_view(dir.data(), n));
    dir.resize(n);
  }
}

// The path the file system opens for `path`: made absolute and cleaned, with
// the trailing dots and blanks of its last element dropped.
base::Result<std::wstring> openedPath(const std::wstring& path, const std::string& context) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return lastError(context);
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

// What a start runs. Batch-ness is decided on the file actually started, the
// completion of argv[0] by PATHEXT as the file system opens it: a batch file
// reached through any name is run by the interpreter with the line of
// batchLaunch, or not at all.
struct launch {
  std::wstring program;
  std::string commandLine;  // empty: composed from argv
};

base::Result<launch> planLaunch(const std::vector<std::string>& argv) {
  auto found = findProgram(argv.front());
  if (!found) return found.error();
  auto started = openedPath(*found, "find program " + argv.front());
  if (!started) return started.error();
  std::vector<std::string> batchArgv = argv;
  batchArgv.front() = base::toUtf8(*started);
  auto batch = batchLaunch(batchArgv, systemDirectory);
  if (!batch) return batch.error();
  if (batch->program.empty()) return launch{std::move(*started), {}};
  return launch{base::toWide(batch->program), std::move(batch->commandLine)};
}

// An initialized PROC_THREAD_ATTRIBUTE_LIST, deleted with its owner.
class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  base::Error init(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, count, 0, &size)) return lastError();
    list_ = list;
    return {};
  }
  // `value` must stay valid until the process is created.
  base::Error update(DWORD_PTR attribute, void* value, SIZE_T size) {
    if (!UpdateProcThreadAttribute(list_, 0, attribute, value, size, nullptr, nullptr)) {
      return lastError();
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A created, still suspended process: its id and the handle CreateProcessW gave.
struct createdProcess {
  DWORD pid = 0;
  base::KernelHandle handle;
};

struct creation {
  std::wstring program;
  std::wstring commandLine;
  std::wstring dir;  // empty: the holder's own
  std::wstring environment;
  DWORD flags = 0;
};

base::Result<creation> describeCreation(const launch& planned, const std::vector<std::string>& argv,
                                        const std::string& dir, const std::vector<std::string>& env,
                                        std::string (*compose)(const std::vector<std::string>&)) {
  creation c;
  c.program = planned.program;
  for (const std::string& a : argv) {
    if (holdsNul(a)) return base::Error::os(ERROR_INVALID_PARAMETER, "argument");
  }
  if (holdsNul(dir)) return base::Error::os(ERROR_INVALID_PARAMETER, "start " + argv.front());
  c.commandLine = base::toWide(planned.commandLine.empty() ? compose(argv) : planned.commandLine);
  c.dir = base::toWide(dir);
  auto block = environmentBlock(env);
  if (!block) return block.error();
  c.environment = std::move(*block);
  return c;
}

base::Result<createdProcess> create(creation& c, STARTUPINFOEXW& info, bool inheritHandles,
                                    std::string_view context) {
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(
          c.program.c_str(), c.commandLine.data(), nullptr, nullptr, inheritHandles ? TRUE : FALSE,
          c.flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, c.environment.data(),
          c.dir.empty() ? nullptr : c.dir.c_str(), &info.StartupInfo, &pi)) {
    return lastError(context);
  }
  CloseHandle(pi.hThread);
  return createdProcess{pi.dwProcessId, base::KernelHandle(pi.hProcess)};
}

// ---------------------------------------------------------------------------
// The pseudo console.

class ConPty final : public PseudoConsole {
 public:
  ConPty(HPCON console, platform::File input, platform::File output)
      : console_(console), input_(std::move(input)), output_(std::move(output)) {}
  // Nobody reads the output any more when the record goes.
  ~ConPty() override { closeUnread(); }
  ConPty(const ConPty&) = delete;
  ConPty& operator=(const ConPty&) = delete;

  static base::Result<std::unique_ptr<ConPty>> create(std::int64_t cols, std::int64_t rows) {
    auto in = platform::makePipe();
    if (!in) return in.error().wrap("failed to create pipes for pseudo console");
    auto out = platform::makePipe();
    if (!out) return out.error().wrap("failed to create pipes for pseudo console");
    HPCON console = nullptr;
    HRESULT hr = CreatePseudoConsole(coord(cols, rows), asHandle(in->readEnd),
                                     asHandle(out->writeEnd), 0, &console);
    if (FAILED(hr)) return hresultError(hr).wrap("failed to create pseudo console");
    auto pty = std::make_unique<ConPty>(console, std::move(in->writeEnd), std::move(out->readEnd));
    // The console holds its own copies of its ends of the pipes.
    if (base::Error e = in->readEnd.close()) return e.wrap("failed to close pseudo console handle");
    if (base::Error e = out->writeEnd.close()) {
      return e.wrap("failed to close pseudo console handle");
    }
    return pty;
  }

  base::Result<std::size_t> read(char* dst, std::size_t n) override {
    DWORD got = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(asHandle(output_), dst, want, &got, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
        return base::Error("end of terminal output", base::ErrorKind::endOfStream);
      }
      return base::Error::os(static_cast<int>(err), "read pseudo console");
    }
    return static_cast<std::size_t>(got);
  }

  base::Error write(std::string_view data) override { return input_.writeAll(data); }

  platform::File* inputPipe() override { return &input_; }

  base::Error resize(std::int64_t cols, std::int64_t rows) override {
    std::lock_guard lock(mu_);
    if (console_ == nullptr)
      return base::Error("pseudo console is closed", base::ErrorKind::closed);
    HRESULT hr = ResizePseudoConsole(console_, coord(cols, rows));
    if (FAILED(hr)) return hresultError(hr, "resize pseudo console");
    return {};
  }

  // The close may block until the output is read; it runs outside the lock so
  // that a resize meanwhile fails at once instead of waiting for it. The pipe
  // handles stay open until destruction, so a blocked read or write fails
  // (the console's ends close) rather than touching a closed handle.
  base::Error close() override {
    if (HPCON console = take()) ClosePseudoConsole(console);
    return {};
  }

  // Closes the console where nobody else reads its output (a failed start,
  // the record's end): the close waits until the console has written what it
  // still holds, so that output is read and dropped here meanwhile. Only what
  // is there is read, so a pipe kept open by some other process cannot hold
  // this up once the close has returned.
  void closeUnread() {
    HPCON console = take();
    if (console == nullptr) return;
    OneShotEvent closed;
    std::thread closer;
    try {
      closer = std::thread([console, &closed] {
        ClosePseudoConsole(console);
        closed.set();
      });
    } catch (const std::system_error&) {
      ClosePseudoConsole(console);  // no task to close on: may wait for a reader
      return;
    }
    char buf[4096];
    while (!closed.isSet()) {
      DWORD available = 0;
      DWORD got = 0;
      if (PeekNamedPipe(asHandle(output_), nullptr, 0, nullptr, &available, nullptr) &&
          available > 0 &&
          ReadFile(asHandle(output_), buf, std::min<DWORD>(available, sizeof(buf)), &got,
                   nullptr)) {
        continue;
      }
      closed.waitUntil(MonoClock::now() + std::chrono::milliseconds(1));
    }
    closer.join();
  }

  // For the spawn, before the record is published.
  HPCON console() const { return console_; }

 private:
  static COORD coord(std::int64_t cols, std::int64_t rows) {
    auto clamp = [](std::int64_t v) {
      return static_cast<SHORT>(std::clamp<std::int64_t>(v, 1, 32767));
    };
    return COORD{clamp(cols), clamp(rows)};
  }

  HPCON take() {
    std::lock_guard lock(mu_);
    return std::exchange(console_, nullptr);
  }

  std::mutex mu_;
  HPCON console_ = nullptr;
  platform::File input_;   // the holder's end of the console's input
  platform::File output_;  // the holder's end of the console's output
};

}  // namespace

// ---------------------------------------------------------------------------
// Output files.

base::Result<outputFile> openOutput(const std::string& path) {
  const std::string context = "open " + path;
  if (holdsNul(path)) return base::Error::os(ERROR_INVALID_PARAMETER, context);
  const std::wstring wide = base::toWide(path);
  outputFile out;
  HANDLE h = CreateFileW(wide.c_str(), appendAccess, shareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError(context);
  out.write = fileOf(h);
  h = CreateFileW(wide.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError(context);
  out.read = fileOf(h);
  return out;
}

// ---------------------------------------------------------------------------
// The process record's Windows part.

// What the platform's process start returns for a pipe child, and waits through.
struct startedCommand {
  DWORD pid = 0;
  base::KernelHandle handle;
  bool waited = false;
  bool haveStatus = false;
  DWORD exitCode = 0;

  void terminate() const {
    if (handle) TerminateProcess(handle.get(), 1);
  }
  // Waits for the exit and records the status; the handle is closed then (the
  // child is reaped). Returns whether a status was recorded.
  bool wait() {
    if (!waited) {
      waited = true;
      if (handle && WaitForSingleObject(handle.get(), INFINITE) == WAIT_OBJECT_0 &&
          GetExitCodeProcess(handle.get(), &exitCode)) {
        haveStatus = true;
      }
      handle.reset();
    }
    return haveStatus;
  }
};

struct sysProcess {
  base::KernelHandle handle;  // SYNCHRONIZE, query, quota and terminate rights
  base::KernelHandle job;
  std::unique_ptr<startedCommand> cmd;  // pipe children
};

void sysProcessDeleter::operator()(sysProcess* sys) const {
  delete sys;
}

namespace {

// A job of its own for one child: breakaway allowed, and no kill on close, so
// the children outlive the holder. Null when none could be made.
base::KernelHandle newJob() {
  base::KernelHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits))) {
    return {};
  }
  return job;
}

base::Error resumeThreads(std::int64_t pid) {
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return lastError();
  int resumed = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
    base::KernelHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread) continue;
    if (ResumeThread(thread.get()) != static_cast<DWORD>(-1)) ++resumed;
  }
  if (resumed == 0) return base::Error("could not resume the child's thread");
  return {};
}

// Records the creation time, puts the child into a job, asks the cancel probe
// and resumes the child. sys->handle is set.
base::Error adopt(process& proc, const CancelProbe& cancel) {
  auto created = handleTimes(proc.sys->handle.get());
  if (!created) return created.error();
  proc.pidStart = *created;
  proc.sys->job = newJob();
  if (proc.sys->job && !AssignProcessToJobObject(proc.sys->job.get(), proc.sys->handle.get())) {
    proc.sys->job.reset();  // runs without a job: killed by tree, checked by snapshot
  }
  if (cancel && cancel()) return base::Error("start cancelled by kill");
  return resumeThreads(proc.pid);
}

base::Error adoptCommand(process& proc, std::unique_ptr<startedCommand> cmd,
                         const CancelProbe& cancel) {
  base::KernelHandle handle(OpenProcess(adoptAccess, FALSE, cmd->pid));
  if (!handle) {
    base::Error err = lastError();
    cmd->terminate();
    cmd->wait();
    return err;
  }
  proc.sys.reset(new sysProcess{std::move(handle), {}, std::move(cmd)});
  if (base::Error err = adopt(proc, cancel)) {
    TerminateProcess(proc.sys->handle.get(), 1);
    proc.sys->cmd->wait();
    proc.release();
    return err;
  }
  return {};
}

// A pipe child's start, as preparePipe leaves it.
struct pipeStart {
  launch planned;
  std::vector<std::string> argv;
  std::string dir;
  const std::vector<std::string>* env = nullptr;
  HANDLE stdinHandle = nullptr;  // null: the null device
  HANDLE stdoutHandle = nullptr;
  HANDLE stderrHandle = nullptr;
  DWORD flags = 0;
};

base::Error preparePipe(pipeStart& start) {
  auto planned = planLaunch(start.argv);
  if (!planned) return planned.error();
  start.planned = std::move(*planned);
  start.flags = CREATE_SUSPENDED;
  return {};
}

// The platform's process start: the child gets exactly its three standard
// handles (inheritance limited to a handle list) and the Unicode environment.
base::Result<std::unique_ptr<startedCommand>> startCommand(const pipeStart& start) {
  auto c = describeCreation(start.planned, start.argv, start.dir, *start.env,
                            platform::composeCommandLine);
  if (!c) return c.error();
  c->flags = start.flags;

  platform::File null;
  HANDLE stdinHandle = start.stdinHandle;
  if (stdinHandle == nullptr) {
    auto opened = platform::openNullDevice(false);
    if (!opened) return opened.error();
    null = std::move(*opened);
    stdinHandle = asHandle(null);
  }
  // Inheritable copies for the child alone; the originals stay private.
  base::KernelHandle inherited[3];
  HANDLE standard[3] = {stdinHandle, start.stdoutHandle, start.stderrHandle};
  HANDLE list[3];
  for (int i = 0; i < 3; ++i) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), standard[i], GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return lastError("DuplicateHandle");
    }
    inherited[i].reset(copy);
    list[i] = copy;
  }

  AttributeList attributes;
  if (base::Error e = attributes.init(1)) return e;
  if (base::Error e = attributes.update(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof(list))) {
    return e;
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = list[0];
  info.StartupInfo.hStdOutput = list[1];
  info.StartupInfo.hStdError = list[2];
  info.lpAttributeList = attributes.get();

  auto created = create(*c, info, true, "start " + base::toUtf8(c->program));
  if (!created) return created.error();
  auto cmd = std::make_unique<startedCommand>();
  cmd->pid = created->pid;
  cmd->handle = std::move(created->handle);
  return cmd;
}

// Spawns `program` attached to `console`, without standard handles of its own
// and inheriting nothing.
base::Result<createdProcess> spawnInConsole(ConPty& console, const launch& planned,
                                            const std::vector<std::string>& argv,
                                            const std::string& dir,
                                            const std::vector<std::string>& env, DWORD flags) {
  auto c = describeCreation(planned, argv, dir, env, platform::composeConsoleCommandLine);
  if (!c) return c.error();
  c->flags = flags;

  AttributeList attributes;
  HPCON hpc = console.console();
  base::Error e = attributes.init(1);
  if (!e) e = attributes.update(PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, hpc, sizeof(hpc));
  if (e) return e.wrap("failed to update proc thread attributes for pseudo console");
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.lpAttributeList = attributes.get();

  auto created = create(*c, info, false, {});
  if (!created) return created.error().wrap("failed to create process");
  return created;
}

}  // namespace

// ---------------------------------------------------------------------------
// The starters.

base::Result<std::unique_ptr<process>> startPipe(const CancelProbe& cancel,
                                                 const StartOptions& options) {
  auto outputs = openPipeOutputs(options);
  if (!outputs) return outputs.error();
  outputFile* out = &outputs->out;
  outputFile* err = &outputs->err;

  pipeStart start;
  start.argv = options.argv;
  start.dir = options.dir;
  start.env = &options.env;
  start.stdoutHandle = asHandle(out->write);
  start.stderrHandle = asHandle(err->write);
  platform::Pipe input;
  if (options.stdinPipe) {
    auto pipe = platform::makePipe();
    if (!pipe) return pipe.error();
    input = std::move(*pipe);
    start.stdinHandle = asHandle(input.readEnd);
  }
  if (base::Error e = preparePipe(start)) return e;

  auto started = startCommand(start);
  // The child has its own copies now, or there is no child.
  (void)out->write.close();
  (void)err->write.close();
  (void)input.readEnd.close();
  if (!started) return started.error();

  auto proc = std::make_unique<process>();
  proc->pid = (*started)->pid;
  if (input.writeEnd.valid()) {
    proc->stdinPipe = std::make_unique<platform::File>(std::move(input.writeEnd));
  }
  proc->readers.push_back(std::move(out->read));
  proc->readers.push_back(std::move(err->read));
  if (base::Error e = adoptCommand(*proc, std::move(*started), cancel)) {
    closeAll(proc->readers);
    proc->stdinPipe.reset();
    return e;
  }
  return proc;
}

void prepareNextTerminal() {}

base::Result<std::unique_ptr<process>> startTerminal(const CancelProbe& cancel,
                                                     const StartOptions& options) {
  auto pty = ConPty::create(options.size.first, options.size.second);
  if (!pty) return pty.error();
  const std::vector<std::string>& argv = options.argv;
  auto planned = planLaunch(argv);
  if (!planned) return planned.error();
  auto spawned = spawnInConsole(**pty, *planned, argv, options.dir, options.env, CREATE_SUSPENDED);
  if (!spawned) return spawned.error();

  auto proc = std::make_unique<process>();
  proc->pid = spawned->pid;
  proc->conpty = true;
  proc->sys.reset(new sysProcess{std::move(spawned->handle), {}, nullptr});
  ConPty& console = **pty;
  proc->pty = std::move(*pty);
  if (base::Error e = adopt(*proc, cancel)) {
    TerminateProcess(proc->sys->handle.get(), 1);
    proc->release();
    console.closeUnread();
    return e;
  }
  return proc;
}

// ---------------------------------------------------------------------------
// Waiting, killing, releasing.

std::int64_t process::wait() {
  if (!sys) return -1;
  if (sys->cmd) {
    if (!sys->cmd->wait()) return -1;
    return static_cast<std::int64_t>(sys->cmd->exitCode);
  }
  if (!sys->handle || WaitForSingleObject(sys->handle.get(), INFINITE) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(sys->handle.get(), &code)) return -1;
  return static_cast<std::int64_t>(code);
}

void process::kill() {
  // Released: the id may already name another process.
  if (!sys || !sys->handle) return;
  if (sys->job && TerminateJobObject(sys->job.get(), 1)) return;
  if (proctree::KillTree(static_cast<std::uint32_t>(pid)).ok()) return;
  if (sys->handle) TerminateProcess(sys->handle.get(), 1);
}

namespace {

// Posts WM_CLOSE to every top-level window of the process `pid`, as a close
// button (or taskkill without /F) does.
void closeWindowsOf(DWORD pid) {
  EnumWindows(
      [](HWND window, LPARAM target) -> BOOL {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == static_cast<DWORD>(target)) PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
      },
      static_cast<LPARAM>(pid));
}

}  // namespace

void process::hangUp() {
  if (!sys || !sys->handle) return;
  if (pty) {
    // Closing the pseudo console is Windows' hang-up: its processes get
    // CTRL_CLOSE_EVENT. The close may wait while output is unread, which the
    // channel's drain goes on reading.
    (void)pty->close();
    return;
  }
  // A pipe child has no console that a break could reach; a program with
  // windows is asked to close them.
  closeWindowsOf(static_cast<DWORD>(pid));
}

void process::settleStart() {}

bool process::descendants() {
  if (!sys) return false;
  if (sys->job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (QueryInformationJobObject(sys->job.get(), JobObjectBasicAccountingInformation, &accounting,
                                  sizeof(accounting), nullptr)) {
      // The child has exited: whatever is still active outlived it.
      return accounting.ActiveProcesses > 0;
    }
  }
  return hasChildren(pid, pidStart);
}

void process::release() {
  if (!sys) return;
  sys->job.reset();
  sys->handle.reset();
}

bool hasChildren(std::int64_t pid, std::uint64_t start) {
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != static_cast<DWORD>(pid) ||
        entry.th32ProcessID == static_cast<DWORD>(pid)) {
      continue;
    }
    // A process older than the child carries a reused parent id.
    auto created = processStart(entry.th32ProcessID);
    if (created && *created >= start) return true;
  }
  return false;
}

}  // namespace velmar::holder
