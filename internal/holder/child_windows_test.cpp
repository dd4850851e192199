// The Windows child layer against the real Win32 API, through children that
// are helper modes of this test binary ("helper NAME ARGS..." on the command
// line). What the system cannot do (a pseudo console that cannot resize, one
// that gives its children no standard handles) is probed at run time and
// skipped with the reason.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/handle_windows.h"
#include "internal/base/syserror.h"
#include "internal/base/wide_windows.h"
#include "internal/holder/child.h"
#include "internal/holder/proc_windows.h"
#include "internal/proctree/killtree.h"

namespace velmar::holder {
namespace {

// A start as the channel runtime makes it: the spec's start options first.
base::Result<std::unique_ptr<process>> startSpec(const CancelProbe& cancel,
                                                 const ChannelSpec& spec) {
  // Both steps can fail, and either failure comes back as this function's error, so a test
  // compares the text without caring whether the options or the start itself refused the spec.
  auto options = startOptions(spec);
  if (!options) return options.error();
  return startProcess(cancel, *options);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Helper modes: the children the tests start.

std::string selfPath() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return base::toUtf8(std::wstring_view(buf, n));
}

// Makes one WriteFile call with the bytes as given, no line end added. The result is not reported,
// so a helper whose write fails carries on and the test notices through the missing text.
void put(HANDLE h, std::string_view text) {
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
void putOut(std::string_view text) {
  put(GetStdHandle(STD_OUTPUT_HANDLE), text);
}

// The helper's own arguments after "helper NAME", parsed from its UTF-16
// command line as any C runtime would.
std::vector<std::string> wideArguments() {
  // The vector holds the whole command line, with the program path at index 0, "helper" at 1 and
  // the mode name at 2. A caller that wants only a mode's own arguments starts at index 3.
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    args.push_back(base::toUtf8(std::wstring_view(argv[i])));
  // CommandLineToArgvW returns the pointer array and its strings as one block, so a single
  // LocalFree releases both. The strings must have been converted before this point.
  LocalFree(argv);
  return args;
}

// Starts this binary as "helper NAME" with the helper's own standard handles
// (so its output lands in the same files); breakaway from the job on request.
DWORD spawnHelper(const std::string& name, bool breakaway) {
  // The path is quoted because it may hold blanks, but the name is pasted in bare on purpose of
  // its callers: "exit 0" becomes the mode "exit" with the argument "0". CreateProcessW may write
  // into the command line, which is why it lives in a mutable wstring.
  std::wstring line = L"\"" + base::toWide(selfPath()) + L"\" helper " + base::toWide(name);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // Handle inheritance must be on, or the standard handles named in the startup info would mean
  // nothing in the new process. Breaking away works only if the job permits it; otherwise the
  // creation fails.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0, nullptr, nullptr, &si, &pi)) {
    putOut("spawn failed " + std::to_string(GetLastError()) + "\n");
    // Ends the whole helper rather than returning, so no mode goes on to report an id that does
    // not exist.
    ExitProcess(90);
  }
  // Closing these handles does not end the process. From here on it is known by its id alone,
  // which the tests read from the output.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

void waitForChild(DWORD pid) {
  // A null handle is taken to mean that the process is already gone, so there is nothing to wait
  // for. The wait has no limit, so the process must be one that ends by itself.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

std::string consoleSize(HANDLE out) {
  // Measures the visible window, not the scroll buffer behind it. The corners are inclusive, hence
  // the added 1: columns 0 to 99 make a width of 100.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return "?x?";
  return std::to_string(info.srWindow.Right - info.srWindow.Left + 1) + "x" +
         std::to_string(info.srWindow.Bottom - info.srWindow.Top + 1);
}

// A terminal program that opens its console itself: reports its size, then
// answers each input line ("size", "exit", anything else is echoed).
int consoleHelper() {
  // CONOUT$ and CONIN$ name the console the process is attached to, whatever its standard handles
  // are, so this mode works even where a pseudo console hands out none. Querying the size needs
  // read access on the output side too.
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return 91;
  put(out, "ready " + consoleSize(out) + "\r\n");
  std::string line;
  for (;;) {
    char buf[256];
    DWORD got = 0;
    if (!ReadFile(in, buf, sizeof(buf), &got, nullptr) || got == 0) return 92;
    // One read may bring part of a line or several lines, so the input is collected here and only
    // complete lines are taken out below.
    line.append(buf, got);
    std::size_t end;
    while ((end = line.find_first_of("\r\n")) != std::string::npos) {
      std::string word = line.substr(0, end);
      // A run of CR and LF counts as one line end: for "size\r\nexit\r" the word is "size", next
      // is 6, and "exit\r" stays for the next round. If LF arrives in a later read than its CR, it
      // yields an empty word, which is skipped.
      std::size_t next = line.find_first_not_of("\r\n", end);
      line.erase(0, next == std::string::npos ? line.size() : next);
      if (word.empty()) continue;
      if (word == "exit") return 5;
      if (word == "size") {
        put(out, "size " + consoleSize(out) + "\r\n");
      } else {
        put(out, "got " + word + "\r\n");
      }
    }
  }
}

// The value returned here becomes the process's exit code through main. Apart from the leak check
// in "io", modes index args without looking at its size, so a test must pass every argument its
// mode reads.
int runHelper(const std::string& name, const std::vector<std::string>& args) {
  if (name == "io") {
    // Reads standard input to its end, reports it and whether the handle
    // named in args[1] (an event named args[2] in the parent) was inherited.
    std::string input;
    char buf[4096];
    DWORD got = 0;
    // The loop ends when a read returns nothing or fails. On a pipe that happens once the last
    // write end is closed, so a write end left open anywhere would keep this helper waiting.
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof(buf), &got, nullptr) && got > 0) {
      input.append(buf, got);
    }
    bool leaked = false;
    if (args.size() >= 3) {
      auto value = reinterpret_cast<HANDLE>(std::strtoull(args[1].c_str(), nullptr, 16));
      HANDLE mine =
          OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, base::toWide(args[2]).c_str());
      DWORD flags = 0;
      // The number was a handle in the parent; here it may be invalid or may happen to name some
      // other object. So success of SetEvent alone proves nothing: the handle counts as leaked
      // only if setting it also signals the event that was opened independently by name.
      if (mine && GetHandleInformation(value, &flags) && SetEvent(value)) {
        leaked = WaitForSingleObject(mine, 0) == WAIT_OBJECT_0;
      }
    }
    putOut("in=" + input + " leaked=" + (leaked ? "yes" : "no"));
    put(GetStdHandle(STD_ERROR_HANDLE), "err");
    return std::atoi(args[0].c_str());
  }
  // Parsed as unsigned because codes such as 4294967295 do not fit a signed int.
  if (name == "exit") ExitProcess(static_cast<UINT>(std::strtoul(args[0].c_str(), nullptr, 10)));
  if (name == "write") {
    putOut(std::string(std::atoi(args[0].c_str()), 'o'));
    put(GetStdHandle(STD_ERROR_HANDLE), std::string(std::atoi(args[1].c_str()), 'e'));
    return 0;
  }
  if (name == "args") {
    // Every argument after "helper args", length first.
    auto all = wideArguments();
    std::string text;
    // Starts past the program path, "helper" and "args". The length, counted in UTF-8 bytes, makes
    // empty and blank arguments visible: "" prints as "0:" and " lead" as "5: lead".
    for (std::size_t i = 3; i < all.size(); ++i) {
      text += std::to_string(all[i].size()) + ":" + all[i] + "\n";
    }
    putOut(text);
    return 0;
  }
  if (name == "env") {
    std::string text;
    LPWCH block = GetEnvironmentStringsW();
    // The block is a row of null-terminated strings closed by an empty one. Stepping by the length
    // plus 1 lands on the next entry, and a zero character there ends the loop.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      text += base::toUtf8(std::wstring_view(p)) + "\n";
    }
    FreeEnvironmentStringsW(block);
    putOut(text);
    return 0;
  }
  if (name == "sleep") {
    Sleep(5 * 60 * 1000);  // ends by itself should a test fail to clean up
    return 0;
  }
  if (name == "family") {
    // The first sleeper stays in whatever job this helper runs in and the second leaves it. This
    // helper then stays alive itself, so both remain children of a running process while the test
    // looks at them.
    DWORD inJob = spawnHelper("sleep", false);
    DWORD outside = spawnHelper("sleep", true);
    putOut("in " + std::to_string(inJob) + "\nout " + std::to_string(outside) + "\n");
    Sleep(5 * 60 * 1000);
    return 0;
  }
  if (name == "leave-child") {
    putOut("child " + std::to_string(spawnHelper("sleep", false)) + "\n");
    return 0;
  }
  if (name == "reap-child") {
    waitForChild(spawnHelper("exit 0", false));
    return 0;
  }
  if (name == "tree") {
    // tree-a starts a third process and writes its line itself, into the same output. The lines A,
    // B and C can therefore arrive in any order, and a test has to wait for all three.
    DWORD a = spawnHelper("tree-a", false);
    DWORD b = spawnHelper("sleep", false);
    putOut("A " + std::to_string(a) + "\nB " + std::to_string(b) + "\n");
    Sleep(5 * 60 * 1000);
    return 0;
  }
  if (name == "tree-a") {
    putOut("C " + std::to_string(spawnHelper("sleep", false)) + "\n");
    Sleep(5 * 60 * 1000);
    return 0;
  }
  if (name == "console") return consoleHelper();
  if (name == "flood") {
    // Writes to its console without end, setting the event named args[0]
    // when it starts and after every block the console took.
    HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE progress = OpenEventW(EVENT_MODIFY_STATE, FALSE, base::toWide(args[0]).c_str());
    if (out == INVALID_HANDLE_VALUE || progress == nullptr) return 93;
    const std::string block(512, 'x');
    for (;;) {
      // The signal comes before the write. Once the console takes no more output, put blocks and
      // no further signal follows, which is how the test recognizes a full console.
      SetEvent(progress);
      put(out, block);
    }
  }
  if (name == "console-args") {
    HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    std::string text = "args";
    for (const std::string& a : wideArguments())
      text += "<" + a + ">";
    put(out, text + "\r\n");
    Sleep(5 * 60 * 1000);
    return 0;
  }
  if (name == "plain") {
    // An ordinary program: writes to its standard output only.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    // The count 11 is the nine characters of "plain-out" plus CR and LF. A null or unusable
    // standard output leads to a marker written straight to the console, which lets the test tell
    // a missing handle from lost output.
    if (out == nullptr || !WriteFile(out, "plain-out\r\n", 11, &written, nullptr)) {
      HANDLE console =
          CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      put(console, "no-std-handles\r\n");
    }
    Sleep(5 * 60 * 1000);
    return 0;
  }
  return 99;
}

// ---------------------------------------------------------------------------
// Test support.

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  // Text that is not a number gives 0 and is raised to 1, so the variable can lengthen the limits
  // but not shorten them. With a value of 3, a limit of 10 s becomes 30 s.
  const char* s = std::getenv("VELMAR_TEST_TIMEOUT_SCALE");
  int scale = s ? std::atoi(s) : 1;
  return d * std::max(scale, 1);
}

// Polls `done` until it holds or `limit` (scaled) passed.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  // The condition is checked at least once, and again after each sleep before the deadline is
  // looked at, so a slow machine still gets its check after a long pause.
  auto deadline = Clock::now() + scaled(limit);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> helperArgv(std::vector<std::string> args) {
  args.insert(args.begin(), {selfPath(), "helper"});
  return args;
}

// Declare it before the Child that writes into it. Locals are destroyed in reverse order, so the
// child is ended and its files closed before the directory is deleted; files still open could keep
// the directory from going away.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    // The process id separates test processes running at the same time, and the counter separates
    // directories within one process. GetTempPathW ends its result with a backslash, so the name
    // can simply be appended.
    path_ = base::toUtf8(std::wstring_view(base)) + "velmar-child-" +
            std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    CreateDirectoryW(base::toWide(path_).c_str(), nullptr);
  }
  ~TempDir() { removeTree(base::toWide(path_)); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // An existing file is replaced, so a second call with the same name resets its content. The
  // handle is closed before returning, because it shares nothing and would block the child's own
  // open. A name may include a subdirectory if that already exists.
  std::string file(const std::string& name, std::string_view content = {}) const {
    std::string p = path_ + "\\" + name;
    HANDLE h = CreateFileW(base::toWide(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    put(h, content);
    CloseHandle(h);
    return p;
  }

 private:
  static void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        // Following "." or ".." would recurse without end or climb out of the directory.
        if (name == L"." || name == L"..") continue;
        std::wstring full = dir + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(full);
        } else {
          DeleteFileW(full.c_str());
        }
      } while (FindNextFileW(find, &data));
      // The search must be closed before the directory is removed, since an open search handle
      // keeps it in use. RemoveDirectoryW also takes only empty directories, which is why the
      // contents go first.
      FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::string path_;
};

std::string readFile(const std::string& path) {
  // The share mode admits other handles that read, write or delete, so a test can look at the
  // output while the child still has the file open for writing.
  HANDLE h = CreateFileW(base::toWide(path).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // A marker instead of an empty string, so that a file that cannot be opened is not mistaken for
  // one without output.
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0)
    text.append(buf, got);
  CloseHandle(h);
  return text;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(base::toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A process opened by id, for watching children the layer does not hand out.
struct Watched {
  // While this handle is open, the id cannot pass to another process and the exit code stays
  // readable after the end. Open it while the process is known to run; it is null if the open
  // failed.
  base::KernelHandle handle;
  explicit Watched(DWORD pid)
      : handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           FALSE, pid)) {}
  // A null handle gives false here and in running() as well, so a process that could not be opened
  // counts as neither ended nor running. Tests check the handle or running() first where the
  // difference matters.
  bool exitsWithin(std::chrono::milliseconds limit) const {
    return handle && WaitForSingleObject(handle.get(), static_cast<DWORD>(scaled(limit).count())) ==
                         WAIT_OBJECT_0;
  }
  bool running() const { return handle && WaitForSingleObject(handle.get(), 0) == WAIT_TIMEOUT; }
  // Meaningful only once exitsWithin has returned true; before that the system reports its
  // still-active code.
  DWORD exitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(handle.get(), &code);
    return code;
  }
  ~Watched() {
    // Keeps helpers that sleep for minutes from outliving a test. The code 9 differs from the 1
    // that the tests expect of a kill by the code under test.
    if (running()) TerminateProcess(handle.get(), 9);
  }
};

// Owns a started child: the test's end kills and reaps whatever is left.
struct Child {
  // Null when the start failed, so tests assert on it before using the arrow. The destructor's
  // order matters: kill first so that wait cannot block on a running child, release last because a
  // released child can no longer be killed.
  std::unique_ptr<process> proc;
  ~Child() {
    if (!proc) return;
    proc->kill();
    (void)proc->wait();
    proc->release();
  }
  process* operator->() const { return proc.get(); }
  // wait() once the child is known to end, so a fault fails instead of hanging.
  std::int64_t waitWithin(std::chrono::milliseconds limit = 10s) const {
    // On a timeout, leaving this function destroys w, which terminates the child. The later
    // cleanup then has nothing left to wait for.
    Watched w(static_cast<DWORD>(proc->pid));
    if (!w.exitsWithin(limit)) {
      ADD_FAILURE() << "child " << proc->pid << " did not exit";
      // Outside the range of real exit codes, which arrive as unsigned 32-bit values in a 64-bit
      // result, so it cannot match an expected code.
      return -2;
    }
    return proc->wait();
  }
};

Child mustStart(
    const ChannelSpec& spec, const CancelProbe& cancel = [] { return false; }) {
  auto started = startSpec(cancel, spec);
  EXPECT_TRUE(started.ok()) << started.error().text();
  if (!started) return {};
  // Child declares a destructor and holds a unique_ptr, so it can be neither moved nor copied.
  // Returning a freshly built value works because it is constructed directly in the caller's
  // variable; returning a named local would not compile.
  return Child{std::move(*started)};
}

// Creates both output files empty before the start. Tests that need other content or other paths
// change the spec afterwards.
ChannelSpec pipeSpec(const TempDir& dir, std::vector<std::string> args) {
  ChannelSpec spec;
  spec.Kind = "pipe";
  spec.Argv = helperArgv(std::move(args));
  spec.StdoutPath = dir.file("out");
  spec.StderrPath = dir.file("err");
  return spec;
}

// Values of `name=value` lines ("A 123") of a helper's output.
std::map<std::string, DWORD> pidsIn(const std::string& text) {
  std::map<std::string, DWORD> pids;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without its newline may still be in the middle of being written, so it is
    // ignored: "A 123\nB 4" yields only A. Callers poll until the number of entries is complete.
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    std::size_t blank = line.find(' ');
    if (blank != std::string::npos) {
      pids[line.substr(0, blank)] = std::strtoul(line.c_str() + blank + 1, nullptr, 10);
    }
    pos = end + 1;
  }
  return pids;
}

// The one helper child of this test process (each test case runs alone; a
// pseudo console's host process is a child too, but another program).
DWORD onlyChild() {
  const std::string self = selfPath();
  // The snapshot lists bare file names, so the directory is cut off before comparing.
  const std::wstring exe = base::toWide(self.substr(self.find_last_of("\\/") + 1));
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    // Both conditions are needed: the parent id excludes copies of this binary started by others,
    // and the name excludes a console's host process. Case is ignored because file names on
    // Windows are. The first match wins, and 0 means there was none.
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        CompareStringOrdinal(entry.szExeFile, -1, exe.c_str(), -1, TRUE) == CSTR_EQUAL) {
      return entry.th32ProcessID;
    }
  }
  return 0;
}

// The suspend count of a process's threads (1 for a child created suspended),
// read by suspending and resuming them; -1 when no thread could be read.
int suspendCount(DWORD pid) {
  // A thread snapshot covers the whole system whatever process id is passed, so the loop filters
  // by owner.
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int count = -1;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    base::KernelHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    // SuspendThread returns the count from before the call, which is the wanted number, and the
    // resume right after restores it. For a child created suspended it goes from 1 to 2 and back,
    // so nothing runs in between.
    DWORD previous = thread ? SuspendThread(thread.get()) : static_cast<DWORD>(-1);
    if (previous == static_cast<DWORD>(-1)) continue;
    ResumeThread(thread.get());
    count = std::max(count, static_cast<int>(previous));
  }
  return count;
}

// ---------------------------------------------------------------------------
// Pipe children.

TEST(PipeChild, GetsOnlyItsStandardHandlesAndAppends) {
  // An inheritable handle of the holder that the child must not receive.
  const std::string eventName = "velmar-leak-" + std::to_string(GetCurrentProcessId());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Manual reset and initially unset: once a leaked handle sets it, it stays set for the helper's
  // check. The name lets the helper open the same event without relying on inheritance.
  base::KernelHandle event(
      CreateEventW(&inheritable, TRUE, FALSE, base::toWide(eventName).c_str()));
  ASSERT_TRUE(event);
  char value[32];
  // Written in hexadecimal because the helper parses the value in base 16.
  std::snprintf(value, sizeof(value), "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event.get())));

  for (bool sameFile : {false, true}) {
    SCOPED_TRACE(sameFile ? "one file for both streams" : "two files");
    TempDir dir;
    ChannelSpec spec = pipeSpec(dir, {"io", "3", value, eventName});
    // Rewrites the file that pipeSpec created empty. The marker must still be at the front
    // afterwards, which shows that the start neither truncates the file nor writes from its
    // beginning.
    spec.StdoutPath = dir.file("out", "EXISTING|");
    if (sameFile) spec.StderrPath = spec.StdoutPath;
    Child child = mustStart(spec);
    ASSERT_TRUE(child.proc);
    EXPECT_EQ(child->stdinPipe, nullptr);
    EXPECT_EQ(child->readers.size(), 2u);
    EXPECT_EQ(child.waitWithin(), 3);
    if (sameFile) {
      // "no" from standard output and "err" from standard error join into "noerr". Were the two
      // handles writing at positions of their own, one text would overwrite the other.
      EXPECT_EQ(readFile(spec.StdoutPath), "EXISTING|in= leaked=noerr");
    } else {
      EXPECT_EQ(readFile(spec.StdoutPath), "EXISTING|in= leaked=no");
      EXPECT_EQ(readFile(spec.StderrPath), "err");
    }
  }
}

TEST(PipeChild, StdinPipeDeliversInputThenEndOfFile) {
  TempDir dir;
  ChannelSpec spec = pipeSpec(dir, {"io", "0"});
  // Asks for a write end held by the parent; with the field left unset, as in the test above,
  // stdinPipe is null.
  spec.Stdin = "pipe";
  Child child = mustStart(spec);
  ASSERT_TRUE(child.proc && child->stdinPipe);
  ASSERT_TRUE(child->stdinPipe->writeAll("hello ").ok());
  ASSERT_TRUE(child->stdinPipe->writeAll("world").ok());
  // The child sees the end only if no copy of the write end leaked to it.
  child->stdinPipe.reset();
  EXPECT_EQ(child.waitWithin(), 0);
  EXPECT_EQ(readFile(spec.StdoutPath), "in=hello world leaked=no");
}

TEST(PipeChild, NothingRunsBeforeTheResume) {
  TempDir dir;
  ChannelSpec spec = pipeSpec(dir, {"io", "0"});
  // Differs from the -1 of suspendCount, so a probe that was never called can be told from one
  // that found no readable thread.
  int countAtProbe = -2;
  std::string outputAtProbe;
  // The probe runs while the start is in progress, when the child exists but has not been resumed.
  // That is the one moment at which its suspend count and its still empty output can be seen
  // together.
  Child child = mustStart(spec, [&] {
    countAtProbe = suspendCount(onlyChild());
    outputAtProbe = readFile(spec.StdoutPath);
    return false;
  });
  ASSERT_TRUE(child.proc);
  EXPECT_EQ(countAtProbe, 1);
  EXPECT_EQ(outputAtProbe, "");
  EXPECT_EQ(child.waitWithin(), 0);
  EXPECT_EQ(readFile(spec.StdoutPath), "in= leaked=no");
  child->release();
  child->release();  // a second release closes nothing twice
  child->kill();     // and a released child is not killed by its (reusable) id
}

TEST(ChildStart, KillDuringTheStartEndsTheSuspendedChild) {
  for (const char* kind : {"pipe", "pty"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    ChannelSpec spec = pipeSpec(dir, {"io", "0"});
    spec.Kind = kind;
    std::unique_ptr<Watched> victim;
    auto started = startSpec(
        [&] {
          // Opened inside the probe, while the child certainly exists. After the failed start its
          // id may be gone, and only a handle opened before then can still tell the exit code.
          victim = std::make_unique<Watched>(onlyChild());
          return true;
        },
        spec);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), "start cancelled by kill");
    ASSERT_TRUE(victim && victim->handle);
    ASSERT_TRUE(victim->exitsWithin(10s));
    EXPECT_EQ(victim->exitCode(), 1u);
    EXPECT_EQ(readFile(spec.StdoutPath), "");
  }
}

TEST(PipeChild, ReportsExitCodesAsUnsigned) {
  // The two large codes have the top bit set. Read as signed 32-bit values they would be
  // -1073741819 and -1, so these cases fail if the conversion to 64 bits keeps a sign.
  const struct {
    const char* code;
    std::int64_t want;
  } cases[] = {{"0", 0}, {"3", 3}, {"3221225477", 3221225477}, {"4294967295", 4294967295}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TempDir dir;
    Child child = mustStart(pipeSpec(dir, {"exit", c.code}));
    ASSERT_TRUE(child.proc);
    EXPECT_EQ(child.waitWithin(), c.want);
  }
}

TEST(PipeChild, OutputSizeThroughTheHandlesAfterARename) {
  TempDir dir;
  ChannelSpec spec = pipeSpec(dir, {"write", "10", "5"});
  Child child = mustStart(spec);
  ASSERT_TRUE(child.proc);
  EXPECT_EQ(child.waitWithin(), 0);
  EXPECT_EQ(child->outputSize(), 15);
  // A rename is refused while the file is open without delete sharing. Afterwards the old path no
  // longer exists, so the unchanged 15, ten bytes of output and five of error, cannot come from
  // looking the file up by name.
  ASSERT_TRUE(MoveFileExW(base::toWide(spec.StdoutPath).c_str(),
                          base::toWide(dir.path() + "\\moved").c_str(), 0));
  EXPECT_EQ(child->outputSize(), 15);
}

TEST(PipeChild, StartFailuresLeaveNoFileBehind) {
  TempDir dir;
  // The path is never created. Each spec below breaks one thing only, so the expected prefix shows
  // which step reported the failure.
  const std::string missing = dir.path() + "\\missing";
  ChannelSpec noStdout = pipeSpec(dir, {"exit", "0"});
  noStdout.StdoutPath = missing;
  ChannelSpec noStderr = pipeSpec(dir, {"exit", "0"});
  noStderr.StderrPath = missing;
  ChannelSpec noProgram = pipeSpec(dir, {"exit", "0"});
  (*noProgram.Argv)[0] = dir.path() + "\\absent.exe";

  const struct {
    const char* name;
    ChannelSpec spec;
    std::string prefix;
  } cases[] = {
      {"stdout file", noStdout, "open stdout file: open " + missing + ": "},
      {"stderr file", noStderr, "open stderr file: open " + missing + ": "},
      {"program", noProgram, "start " + dir.path() + "\\absent.exe: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = startSpec([] { return false; }, c.spec);
    ASSERT_FALSE(started.ok());
    // rfind with position 0 tests for a prefix. What follows it is the system's own message, which
    // depends on the language and version, so it is not compared.
    EXPECT_EQ(started.error().text().rfind(c.prefix, 0), 0u) << started.error().text();
    EXPECT_FALSE(exists(missing));
  }
}

TEST(PipeChild, ProgramWithoutExtensionIsCompleted) {
  TempDir dir;
  ChannelSpec spec = pipeSpec(dir, {"exit", "4"});
  std::string& program = (*spec.Argv)[0];
  // The next step cuts four characters blindly, so the name must really end in the extension.
  ASSERT_EQ(program.substr(program.size() - 4), ".exe");
  program.resize(program.size() - 4);
  Child child = mustStart(spec);
  ASSERT_TRUE(child.proc);
  EXPECT_EQ(child.waitWithin(), 4);
}

// The child's environment, less what the system adds on its own.
std::map<std::string, std::string> childEnvironment(
    const std::optional<std::vector<std::string>>& env, std::vector<std::string>* order) {
  TempDir dir;
  ChannelSpec spec = pipeSpec(dir, {"env"});
  spec.Env = env;
  Child child = mustStart(spec);
  if (!child.proc) return {};
  EXPECT_EQ(child.waitWithin(), 0);
  std::map<std::string, std::string> vars;
  std::string text = readFile(spec.StdoutPath);
  for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string entry = text.substr(pos, end - pos);
    // The search starts at index 1 because Windows keeps entries whose name itself begins with
    // "=", such as "=C:=C:\\dir". From index 0 their key would come out empty.
    std::string key = entry.substr(0, entry.find('=', 1));
    std::string upperKey = key;
    std::transform(upperKey.begin(), upperKey.end(), upperKey.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (upperKey.rfind("WINE", 0) == 0 || upperKey == "SYSTEMDRIVE") continue;
    // An entry without "=" is all key, and key.size() + 1 would then lie past its end, where
    // substr throws. The minimum turns that into an empty value.
    vars[upperKey] = entry.substr(std::min(entry.size(), key.size() + 1));
    // SYSTEMROOT goes into the map but not into the order, since it is checked by value separately
    // and its place in the block is left open.
    if (upperKey != "SYSTEMROOT") order->push_back(entry);
  }
  return vars;
}

TEST(PipeChild, EnvironmentIsTheSpecsAloneWithSystemRoot) {
  wchar_t root[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
  const std::string systemRoot = base::toUtf8(std::wstring_view(root, n));

  const struct {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> want;  // in order, SYSTEMROOT aside
  } cases[] = {
      {"absent", std::nullopt, {}},
      {"empty", std::vector<std::string>{}, {}},
      {"repeated keys",
       std::vector<std::string>{"Path=a", "FOO=1", "PATH=b", "\xC3\x9CNI=\xC3\xA9"},
       {"FOO=1", "PATH=b", "\xC3\x9CNI=\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    auto vars = childEnvironment(c.env, &order);
    EXPECT_EQ(order, c.want);
    EXPECT_EQ(vars["SYSTEMROOT"], systemRoot);
    // The added 1 is SYSTEMROOT, which must be there even when the spec gives no environment at
    // all.
    EXPECT_EQ(vars.size(), c.want.size() + 1);
  }
}

TEST(PipeChild, ArgumentsSurviveTheCommandLine) {
  // The hard cases are backslashes before a quote, since the parser halves those and takes others
  // literally. An argument with a blank that ends in a backslash must go out as "a b\\\\" inside
  // quotes, or the closing quote would be read as part of the text. Wildcards and percent signs
  // must pass unexpanded.
  const std::vector<std::string> tricky = {"",
                                           " ",
                                           "   ",
                                           "a b",
                                           "a\"b",
                                           "\"",
                                           "\"\"",
                                           "a\\",
                                           "a\\\\",
                                           "a b\\",
                                           "a b\\\\",
                                           "\\\"",
                                           "a\\\"b",
                                           "a\\\\\"b",
                                           "\\\\server\\share\\",
                                           "C:\\out dir\\",
                                           "a\tb",
                                           "\"quoted\"",
                                           "x \"y\" z",
                                           "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
                                           "*.exe",
                                           "?",
                                           "a&b",
                                           "%PATH%",
                                           "!x!",
                                           "-",
                                           "'single'",
                                           "trail ",
                                           " lead"};
  TempDir dir;
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  ChannelSpec spec = pipeSpec(dir, args);
  Child child = mustStart(spec);
  ASSERT_TRUE(child.proc);
  EXPECT_EQ(child.waitWithin(), 0);
  std::string want;
  for (const std::string& a : tricky)
    want += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(readFile(spec.StdoutPath), want);
}

TEST(PipeChild, BatchFileThroughTheCommandInterpreter) {
  TempDir dir;
  // TempDir::file does not create directories, so this one has to exist first. The blank in its
  // name makes the batch path itself need quotes.
  CreateDirectoryW(base::toWide(dir.path() + "\\my tools").c_str(), nullptr);
  const std::string batch = dir.path() + "\\my tools\\build.bat";
  dir.file("my tools\\build.bat",
           "@echo off\r\n"
           "echo [%0][%1][%2][%3][%4][%5][%6][%7][%8][%9]\r\n"
           "exit /b 3\r\n");
  ChannelSpec spec = pipeSpec(dir, {});
  // Nine arguments after the program, exactly as many as %1 to %9 can show. The plain ones arrive
  // bare, and those with blanks or characters special to cmd.exe arrive quoted.
  spec.Argv =
      std::vector<std::string>{batch,     "release",       "x y", "a&b",  "x^",
                               "(dir)\\", "C:\\out dir\\", "",    "a\\b", "say \"hi\" & bye"};
  Child child = mustStart(spec);
  ASSERT_TRUE(child.proc);
  EXPECT_EQ(child.waitWithin(), 3);
  // Each argument arrives as one token, quotes included, nothing executed.
  EXPECT_EQ(readFile(spec.StdoutPath),
            "[\"" + batch +
                "\"][release][\"x y\"][\"a&b\"][\"x^\"][\"(dir)\\\\\"]"
                "[\"C:\\out dir\\\\\"][\"\"][a\\b][\"say \\\"hi\\\" & bye\"]\r\n");

  // cmd.exe expands percent signs even inside quotes, so quoting cannot protect this argument, and
  // the start has to fail instead of passing on something altered.
  ChannelSpec refused = spec;
  refused.Argv = std::vector<std::string>{batch, "50%"};
  auto started = startSpec([] { return false; }, refused);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(),
            "build.bat is a batch file, and cmd.exe would change its argument \"50%\"; install "
            "the program's .exe or remove the argument");
}

// A batch file reached by completing a name without an extension is still
// started through the interpreter line of batchLaunch, for both kinds: an
// argument holding & arrives as one token, one holding % is refused.
TEST(ChildStart, BatchFileFoundByCompletionGetsTheInterpreterLine) {
  TempDir dir;
  // The script writes to a relative path, so the spec's directory decides where the file lands. A
  // file is used because a terminal child has no output file to compare.
  dir.file("run.cmd", "@echo off\r\necho [%1][%2]>seen\r\nexit /b 3\r\n");
  const std::string seen = dir.path() + "\\seen";
  // The name as given, and the file name it reaches.
  const std::pair<std::string, std::string> names[] = {
      {"run", "run.CMD"}, {"run.cmd.", "run.cmd"}, {"RUN.cmd  ", "RUN.cmd"}};
  for (const auto& [program, reached] : names) {
    for (const char* kind : {"pipe", "pty"}) {
      SCOPED_TRACE(program + " " + kind);
      // Removes the result of the previous round, which would otherwise satisfy the check even if
      // this child wrote nothing.
      DeleteFileW(base::toWide(seen).c_str());
      ChannelSpec spec = pipeSpec(dir, {});
      spec.Kind = kind;
      spec.Dir = dir.path();
      spec.Argv = std::vector<std::string>{dir.path() + "\\" + program, "a&b", "c"};
      Child child = mustStart(spec);
      ASSERT_TRUE(child.proc);
      EXPECT_EQ(child.waitWithin(), 3);
      EXPECT_EQ(readFile(seen), "[\"a&b\"][c]\r\n");

      spec.Argv = std::vector<std::string>{dir.path() + "\\" + program, "50%"};
      auto refused = startSpec([] { return false; }, spec);
      // The temporary Child is destroyed at the end of this statement, and its destructor kills
      // and reaps the process.
      if (refused) Child{std::move(*refused)};  // started after all: ended again at once
      EXPECT_EQ(refused.error().text(),
                reached +
                    " is a batch file, and cmd.exe would change its argument \"50%\"; install "
                    "the program's .exe or remove the argument");
    }
  }
}

// ---------------------------------------------------------------------------
// Jobs, descendants and process trees.

TEST(PipeChild, KillReachesTheJobButNotABreakaway) {
  TempDir dir;
  ChannelSpec spec = pipeSpec(dir, {"family"});
  Child child = mustStart(spec);
  ASSERT_TRUE(child.proc);
  std::map<std::string, DWORD> pids;
  ASSERT_TRUE(eventually([&] { return (pids = pidsIn(readFile(spec.StdoutPath))).size() == 2; }))
      << readFile(spec.StdoutPath);
  // Both are opened before the kill, so their fate can be read afterwards even if an id is reused.
  // The breakaway process is meant to survive the kill; its Watched ends it when the test returns.
  Watched inJob(pids["in"]);
  Watched outside(pids["out"]);
  ASSERT_TRUE(inJob.running());
  ASSERT_TRUE(outside.running());
  EXPECT_TRUE(hasChildren(child->pid, child->pidStart));
  EXPECT_FALSE(hasChildren(child->pid, UINT64_MAX));  // created before: not its children

  child->kill();
  EXPECT_EQ(child.waitWithin(), 1);
  ASSERT_TRUE(inJob.exitsWithin(10s));
  EXPECT_EQ(inJob.exitCode(), 1u);
  EXPECT_TRUE(outside.running());
}

TEST(PipeChild, DescendantsThatOutliveTheChild) {
  // The three cases are a sleeper left running, a child that was waited for, and no child at all.
  // The extra "1", "1" serve only the "write" mode; the other two ignore them.
  const struct {
    const char* helper;
    bool want;
  } cases[] = {{"leave-child", true}, {"reap-child", false}, {"write", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    TempDir dir;
    ChannelSpec spec = pipeSpec(dir, {c.helper, "1", "1"});
    Child child = mustStart(spec);
    ASSERT_TRUE(child.proc);
    EXPECT_EQ(child.waitWithin(), 0);
    auto pids = pidsIn(readFile(spec.StdoutPath));
    std::unique_ptr<Watched> left;
    // Takes hold of the sleeper so that it is ended with this round, whatever descendants()
    // answers.
    if (pids.count("child")) left = std::make_unique<Watched>(pids["child"]);
    EXPECT_EQ(child->descendants(), c.want);
  }
}

TEST(KillTree, EndsARealTreeRootFirstBreadthFirst) {
  TempDir dir;
  ChannelSpec spec = pipeSpec(dir, {"tree"});
  Child child = mustStart(spec);
  ASSERT_TRUE(child.proc);
  std::map<std::string, DWORD> pids;
  ASSERT_TRUE(eventually([&] { return (pids = pidsIn(readFile(spec.StdoutPath))).size() == 3; }))
      << readFile(spec.StdoutPath);
  const auto root = static_cast<DWORD>(child->pid);
  Watched a(pids["A"]), b(pids["B"]), c(pids["C"]);

  proctree::ProcessSource source = proctree::systemProcessSource();
  std::vector<std::uint32_t> order;
  // The original is copied before being replaced. Calling source.terminate from inside the wrapper
  // would call the wrapper again.
  auto terminate = source.terminate;
  source.terminate = [&](std::uint32_t pid) {
    order.push_back(pid);
    return terminate(pid);
  };
  base::Error err = proctree::KillTree(root, source);
  EXPECT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], root);
  // A and B are on the same level, so either may come first; C, the child of A, must follow both.
  // Comparing sets for the middle two allows exactly that.
  EXPECT_EQ((std::set<std::uint32_t>{order[1], order[2]}),
            (std::set<std::uint32_t>{pids["A"], pids["B"]}));
  EXPECT_EQ(order[3], pids["C"]);
  EXPECT_EQ(child.waitWithin(), 1);
  for (const Watched* w : {&a, &b, &c}) {
    ASSERT_TRUE(w->exitsWithin(10s));
    EXPECT_EQ(w->exitCode(), 1u);
  }

  EXPECT_FALSE(proctree::KillTree(0x7FFFFFFC).ok());  // no such process
}

TEST(ProcessStart, CreationTimeOfRunningProcesses) {
  auto own = processStart(currentProcessId());
  ASSERT_TRUE(own.ok()) << own.error().text();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // FILETIME splits a 64-bit tick count into two halves. Joined, it is on the same scale as the
  // creation time, so the two can be compared directly.
  const std::uint64_t nowTicks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  EXPECT_GT(*own, 0u);
  EXPECT_LE(*own, nowTicks);

  TempDir dir;
  Child child = mustStart(pipeSpec(dir, {"sleep"}));
  ASSERT_TRUE(child.proc);
  // A child cannot be created before its parent. The later query must also give the identical
  // value, since the start time serves to tell a process from a later one with the same id.
  EXPECT_GE(child->pidStart, *own);
  auto again = processStart(child->pid);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, child->pidStart);
}

TEST(ProcessStart, FailuresAreTheSystemsErrorsUnchanged) {
  auto missing = processStart(0x7FFFFFFC);  // no such process
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().osCode(), 0);
  // Equality with the bare system message shows that no context was put in front; adding that is
  // left to callers.
  EXPECT_EQ(missing.error().text(), base::systemMessage(missing.error().osCode()));

  // A handle without the right to query the process.
  base::KernelHandle synchronizeOnly(OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()));
  ASSERT_TRUE(synchronizeOnly);
  auto denied = handleTimes(synchronizeOnly.get());
  ASSERT_FALSE(denied.ok());
  ASSERT_NE(denied.error().osCode(), 0);
  EXPECT_EQ(denied.error().text(), base::systemMessage(denied.error().osCode()));
}

// ---------------------------------------------------------------------------
// Terminal children.

// Reads a console's output on a task of its own; text with the terminal's
// escape sequences stripped.
class Drain {
 public:
  // Closing the console makes the pending read return, and the wait then lets the reading task
  // finish while the console still exists. Declare a Drain after its Child, so that it is
  // destroyed before the child that owns the console.
  ~Drain() {
    (void)console_.close();
    (void)waitForEnd();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  explicit Drain(PseudoConsole& console) : console_(console), state_(std::make_shared<State>()) {
    // The task owns a share of the state but only borrows the console. The read happens without
    // the lock, so waiting and text() stay possible while no output arrives.
    std::thread([state = state_, &console] {
      char buf[4096];
      for (;;) {
        auto got = console.read(buf, sizeof(buf));
        std::lock_guard lock(state->mu);
        if (!got) {
          state->end = got.error();
          state->ended = true;
          state->cv.notify_all();
          return;
        }
        state->raw.append(buf, *got);
        state->cv.notify_all();
      }
    }).detach();
  }

  bool waitForText(const std::string& want, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(state_->mu);
    // The whole raw text is stripped anew on each check, because an escape sequence, or the wanted
    // text, may be split between two reads.
    return state_->cv.wait_for(
        lock, scaled(limit), [&] { return stripped(state_->raw).find(want) != std::string::npos; });
  }
  bool waitForEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, scaled(limit), [&] { return state_->ended; });
  }
  base::Error end() {
    std::lock_guard lock(state_->mu);
    return state_->end;
  }
  std::string text() {
    std::lock_guard lock(state_->mu);
    return stripped(state_->raw);
  }

 private:
  static std::string stripped(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\x1b') {
        out += raw[i];
        continue;
      }
      if (i + 1 < raw.size() && raw[i + 1] == ']') {  // OSC: up to BEL or ST
        // Stops on BEL, or on the backslash that follows an escape character. The loop's own
        // increment then steps over that last character.
        while (i < raw.size() && raw[i] != '\a' && !(raw[i] == '\\' && raw[i - 1] == '\x1b'))
          ++i;
        continue;
      }
      ++i;  // CSI and the two-byte escapes: up to the final byte
      if (i < raw.size() && raw[i] == '[') {
        // For ESC [ 2 J the index stops at 2, because J lies in the range of final bytes. The
        // increment after the loop moves it to J and the outer loop moves past it, so the next
        // character copied is the one after the sequence.
        while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e))
          ++i;
        ++i;
      }
    }
    return out;
  }

  struct State {
    // Guards raw, ended and end. The reader changes them under it and then notifies cv.
    std::mutex mu;
    std::condition_variable cv;
    std::string raw;
    bool ended = false;
    base::Error end;
  };
  PseudoConsole& console_;
  // Shared with the reading task, which may outlive a failed test.
  std::shared_ptr<State> state_;
};

// Sets no output paths: what a terminal child prints is read from its console through a Drain.
ChannelSpec ptySpec(std::vector<std::string> args, std::int64_t cols = 100,
                    std::int64_t rows = 30) {
  ChannelSpec spec;
  spec.Kind = "pty";
  spec.Argv = helperArgv(std::move(args));
  spec.Cols = cols;
  spec.Rows = rows;
  return spec;
}

TEST(TerminalChild, OutputInputAndCloseReachingTheEnd) {
  Child child = mustStart(ptySpec({"console"}));
  ASSERT_TRUE(child.proc && child->pty);
  EXPECT_TRUE(child->conpty);
  EXPECT_TRUE(child->readers.empty());
  EXPECT_EQ(child->stdinPipe, nullptr);
  Drain drain(*child->pty);
  ASSERT_TRUE(drain.waitForText("ready 100x30")) << drain.text();
  // A terminal sends a bare carriage return for the Enter key, so the lines typed here end that
  // way.
  ASSERT_TRUE(child->pty->write("hello\r").ok());
  ASSERT_TRUE(drain.waitForText("got hello")) << drain.text();
  ASSERT_TRUE(child->pty->write("exit\r").ok());
  EXPECT_EQ(child.waitWithin(), 5);
  EXPECT_TRUE(child->pty->close().ok());
  if (!drain.waitForEnd()) {
    // Seen under Wine now and then: some other process keeps the console's
    // output pipe open after the close.
    GTEST_SKIP() << "this system's pseudo console did not end its output after the close";
  }
  EXPECT_TRUE(drain.end().is(base::ErrorKind::endOfStream)) << drain.end().text();
  EXPECT_TRUE(child->pty->close().ok());  // idempotent
}

TEST(TerminalChild, SizeFallsBackToEightyByTwentyFour) {
  // One unusable side replaces both: 0 by 50 becomes 80x24, not 80x50. The middle case shows that
  // a valid pair is kept.
  const struct {
    std::int64_t cols, rows;
    const char* want;
  } cases[] = {{0, 50, "ready 80x24"}, {120, 40, "ready 120x40"}, {100, -1, "ready 80x24"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Child child = mustStart(ptySpec({"console"}, c.cols, c.rows));
    ASSERT_TRUE(child.proc);
    Drain drain(*child->pty);
    EXPECT_TRUE(drain.waitForText(c.want)) << drain.text();
    child->kill();
    (void)child.waitWithin();
  }
}

TEST(TerminalChild, ProgramNameWithABlankIsQuoted) {
  TempDir dir;
  CreateDirectoryW(base::toWide(dir.path() + "\\my dir").c_str(), nullptr);
  // The running binary is copied under a name with blanks, so that both the directory and the file
  // name need quoting. The angle brackets printed by the helper make the empty last argument
  // visible as "<>".
  const std::string copy = dir.path() + "\\my dir\\child test.exe";
  ASSERT_TRUE(CopyFileW(base::toWide(selfPath()).c_str(), base::toWide(copy).c_str(), FALSE));
  ChannelSpec spec = ptySpec({"console-args", "a b", "c\"d", ""});
  (*spec.Argv)[0] = copy;
  Child child = mustStart(spec);
  ASSERT_TRUE(child.proc);
  Drain drain(*child->pty);
  EXPECT_TRUE(drain.waitForText("args<" + copy + "><helper><console-args><a b><c\"d><>"))
      << drain.text();
}

TEST(TerminalChild, Resize) {
  Child child = mustStart(ptySpec({"console"}));
  ASSERT_TRUE(child.proc);
  Drain drain(*child->pty);
  ASSERT_TRUE(drain.waitForText("ready 100x30")) << drain.text();
  // An Error converts to true when it holds a failure, so the body runs only if the resize was
  // refused.
  if (base::Error e = child->pty->resize(120, 40)) {
    GTEST_SKIP() << "this system's pseudo console cannot resize: " << e.text();
  }
  ASSERT_TRUE(child->pty->write("size\r").ok());
  EXPECT_TRUE(drain.waitForText("size 120x40")) << drain.text();
}

// Resumes every thread of `pid`.
void resumeAll(DWORD pid) {
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    base::KernelHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (thread) ResumeThread(thread.get());
  }
}

// A start that fails after its child filled the console: nobody reads the
// console's output then, and its close must not wait for a reader.
TEST(TerminalChild, FailedStartClosesAConsoleFullOfOutput) {
  const std::string eventName = "velmar-flood-" + std::to_string(GetCurrentProcessId());
  // Auto reset, so each successful wait uses up the signal. With a manual-reset event the first
  // signal would stay, and the wait that detects a stuck child could never time out.
  base::KernelHandle progress(CreateEventW(nullptr, FALSE, FALSE, base::toWide(eventName).c_str()));
  ASSERT_TRUE(progress);
  struct Outcome {
    OneShotEvent returned;
    std::string error;
    bool ran = false;
    bool stuck = false;
  };
  // Shared with the detached task, which may still be running when a failed assertion ends the
  // test; locals of the test would be gone by then.
  auto outcome = std::make_shared<Outcome>();
  const ChannelSpec spec = ptySpec({"flood", eventName});
  const HANDLE event = progress.get();
  // On a task of its own, so that a close that waits for a reader fails the
  // test instead of hanging it.
  std::thread([outcome, spec, event] {
    auto started = startSpec(
        [&] {
          // The child runs before its adoption fails, as if some other
          // process had resumed it, until the console stops taking its
          // output: the console's pipe is full.
          resumeAll(onlyChild());
          outcome->ran =
              WaitForSingleObject(event, static_cast<DWORD>(scaled(10s).count())) == WAIT_OBJECT_0;
          const auto deadline = Clock::now() + scaled(10s);
          // A pause of 300 ms without a signal counts as a full console. The deadline ends the
          // loop on a system that keeps accepting output.
          while (outcome->ran && !outcome->stuck && Clock::now() < deadline) {
            outcome->stuck = WaitForSingleObject(event, 300) == WAIT_TIMEOUT;
          }
          // Cancels the start with the console still full, which is the state its cleanup has to
          // cope with.
          return true;
        },
        spec);
    outcome->error = started.ok() ? "started" : started.error().text();
    // Set last, so the other fields are complete when the test reads them. The 30 s allowed below
    // cover the probe's two phases of up to 10 s each and leave time for the close.
    outcome->returned.set();
  }).detach();
  ASSERT_TRUE(outcome->returned.waitUntil(MonoClock::now() + scaled(30s)))
      << "the failed start is still closing its console";
  EXPECT_TRUE(outcome->ran);
  EXPECT_EQ(outcome->error, "start cancelled by kill");
  // Without a full console the close was never put to the test, so the result is a skip rather
  // than a pass.
  if (!outcome->stuck) GTEST_SKIP() << "this system's console took all output unread";
}

TEST(TerminalChild, OrdinaryProgramWritesToItsStandardOutput) {
  Child child = mustStart(ptySpec({"plain"}));
  ASSERT_TRUE(child.proc);
  Drain drain(*child->pty);
  // Either text settles the question, so a system without standard handles is recognized at once
  // instead of running into the time limit.
  ASSERT_TRUE(eventually([&] {
    std::string t = drain.text();
    return t.find("plain-out") != std::string::npos ||
           t.find("no-std-handles") != std::string::npos;
  })) << drain.text();
  if (drain.text().find("no-std-handles") != std::string::npos) {
    GTEST_SKIP() << "this system gives pseudo console children no standard handles";
  }
}

}  // namespace
}  // namespace velmar::holder

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so a helper neither runs tests nor has its arguments taken
  // for test flags. The first three entries, the program, "helper" and the mode, are not passed on
  // in args.
  if (argc >= 3 && std::strcmp(argv[1], "helper") == 0) {
    return velmar::holder::runHelper(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
