// Windows half of the child-process contract test, and the cases only Windows
// has: SYSTEMROOT and keys without case, unsigned exit codes, programs
// completed by PATHEXT, batch files through the command interpreter, killing a
// tree without a job, system errors as they stand, and the pseudo console's
// own faults. What the system cannot do (a pseudo console that cannot resize,
// one that gives its children no standard handles) is probed at run time and
// skipped with the reason.
#ifndef _WIN32
#error "child_test_windows.cpp is for Windows"
#endif

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/handle_windows.h"
#include "internal/base/syserror.h"
#include "internal/base/wide_windows.h"
#include "internal/holder/child_test.h"
#include "internal/holder/proc_windows.h"
#include "internal/proctree/killtree.h"

namespace velmar::holder::childtest {

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

namespace {

void put(HANDLE h, std::string_view text) {
  while (!text.empty() && h != nullptr && h != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

HANDLE openConsole(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Starts this binary as "helper MODE" with the helper's own standard handles
// (so that its output lands in the same files), leaving the job on request.
DWORD spawnHelper(const std::string& mode, bool breakaway) {
  std::wstring line = L"\"" + base::toWide(selfPath()) + L"\" helper " + base::toWide(mode);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0, nullptr, nullptr, &si, &pi)) {
    writeOut("spawn failed " + std::to_string(GetLastError()) + "\n");
    ExitProcess(90);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

void waitForProcess(DWORD pid) {
  base::KernelHandle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (h) WaitForSingleObject(h.get(), INFINITE);
}

std::string consoleSize(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return "?x?";
  return std::to_string(info.srWindow.Right - info.srWindow.Left + 1) + "x" +
         std::to_string(info.srWindow.Bottom - info.srWindow.Top + 1);
}

std::string upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Child side.

void writeOut(std::string_view text) {
  put(GetStdHandle(STD_OUTPUT_HANDLE), text);
}

void writeErr(std::string_view text) {
  put(GetStdHandle(STD_ERROR_HANDLE), text);
}

std::string readInput() {
  std::string input;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof(buf), &got, nullptr) && got > 0)
    input.append(buf, got);
  return input;
}

std::vector<std::string> platformFacts() {
  return {};
}

bool leakedInto(const std::string& token) {
  // "HANDLE:NAME": the handle value in the test process, and the name of the
  // event behind it. A handle of that value that signals the event leaked.
  const std::size_t colon = token.find(':');
  if (colon == std::string::npos) return false;
  auto value = reinterpret_cast<HANDLE>(std::strtoull(token.c_str(), nullptr, 16));
  base::KernelHandle mine(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE,
                                     base::toWide(token.substr(colon + 1)).c_str()));
  DWORD flags = 0;
  return mine && GetHandleInformation(value, &flags) && SetEvent(value) &&
         WaitForSingleObject(mine.get(), 0) == WAIT_OBJECT_0;
}

std::int64_t startGrandchild(const std::string& mode) {
  if (mode == "stay") return spawnHelper("sleep", false);
  if (mode == "leave") return spawnHelper("sleep", true);
  if (mode == "done") {
    const DWORD pid = spawnHelper("exit 0", false);
    waitForProcess(pid);
    return pid;
  }
  return -1;
}

// The console a terminal program opens itself: under Wine the standard
// handles of a pseudo console's child are null.
struct HelperConsole::Impl {
  HANDLE out = openConsole(L"CONOUT$");
  HANDLE in = openConsole(L"CONIN$");
};

HelperConsole::HelperConsole() : impl_(std::make_unique<Impl>()) {}
HelperConsole::~HelperConsole() = default;  // the process ends with it

bool HelperConsole::ok() const {
  return impl_->out != INVALID_HANDLE_VALUE && impl_->in != INVALID_HANDLE_VALUE;
}

std::string HelperConsole::size() const {
  return consoleSize(impl_->out);
}

std::vector<std::string> HelperConsole::facts() const {
  return {};
}

void HelperConsole::write(std::string_view text) {
  put(impl_->out, text);
}

bool HelperConsole::read(std::string& into) {
  char buf[256];
  DWORD got = 0;
  if (!ReadFile(impl_->in, buf, sizeof(buf), &got, nullptr) || got == 0) return false;
  into.append(buf, got);
  return true;
}

int runPlatformHelper(const std::vector<std::string>& args) {
  const std::string& name = args[0];
  auto sleepLong = [] {
    Sleep(5 * 60 * 1000);  // ends by itself should a test fail to clean up
    return 0;
  };
  if (name == "tree") {
    const DWORD a = spawnHelper("tree-a", false);
    const DWORD b = spawnHelper("sleep", false);
    writeOut("A " + std::to_string(a) + "\nB " + std::to_string(b) + "\n");
    return sleepLong();
  }
  if (name == "tree-a") {
    writeOut("C " + std::to_string(spawnHelper("sleep", false)) + "\n");
    return sleepLong();
  }
  if (name == "console-args") {
    // Every argument as the command line holds it, the program name first.
    HelperConsole console;
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string text = "args";
    for (int i = 0; i < n; ++i)
      text += "<" + base::toUtf8(std::wstring_view(argv[i])) + ">";
    LocalFree(argv);
    console.write(text + "\r\n");
    return sleepLong();
  }
  if (name == "plain") {
    // An ordinary program: writes to its standard output only.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (out == nullptr || !WriteFile(out, "plain-out\r\n", 11, &written, nullptr)) {
      HelperConsole().write("no-std-handles\r\n");
    }
    return sleepLong();
  }
  if (name == "flood") {
    // Writes to its console without end, setting the event named args[1]
    // when it starts and after every block the console took.
    HelperConsole console;
    base::KernelHandle progress(OpenEventW(EVENT_MODIFY_STATE, FALSE,
                                           base::toWide(args.size() > 1 ? args[1] : "").c_str()));
    if (!console.ok() || !progress) return 93;
    const std::string block(512, 'x');
    for (;;) {
      SetEvent(progress.get());
      console.write(block);
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Test side.

std::string notFoundText() {
  return base::systemMessage(ERROR_FILE_NOT_FOUND);
}

std::int64_t killedExitCode() {
  return 1;
}

bool outputEndsAtExit() {
  return false;
}

std::vector<std::string> withoutSystemEntries(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    const std::string key = upper(entry.substr(0, entry.find('=', 1)));
    return key.rfind("WINE", 0) == 0 || key == "SYSTEMDRIVE" || key == "SYSTEMROOT";
  });
  return env;
}

std::size_t openHandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

namespace {

// The helper children of this process (a pseudo console's host is a child
// too, but another program).
std::vector<DWORD> helperChildren() {
  const std::string self = selfPath();
  const std::wstring exe = base::toWide(self.substr(self.find_last_of("\\/") + 1));
  std::vector<DWORD> pids;
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        CompareStringOrdinal(entry.szExeFile, -1, exe.c_str(), -1, TRUE) == CSTR_EQUAL) {
      pids.push_back(entry.th32ProcessID);
    }
  }
  return pids;
}

// The suspend count of a process's threads (1 for a child created suspended),
// read by suspending and resuming them; -1 when no thread could be read.
int suspendCount(DWORD pid) {
  base::SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int count = -1;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    base::KernelHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    DWORD previous = thread ? SuspendThread(thread.get()) : static_cast<DWORD>(-1);
    if (previous == static_cast<DWORD>(-1)) continue;
    ResumeThread(thread.get());
    count = std::max(count, static_cast<int>(previous));
  }
  return count;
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

}  // namespace

std::int64_t onlyHelperChild() {
  const auto pids = helperChildren();
  return pids.empty() ? 0 : pids.front();
}

bool heldBeforeItRuns(std::int64_t pid) {
  return suspendCount(static_cast<DWORD>(pid)) >= 1;
}

bool noChildLeft() {
  // A terminated process leaves the snapshot once it has ended.
  return eventually([] { return helperChildren().empty(); });
}

struct LeakProbe::Impl {
  std::string name = "velmar-leak-" + std::to_string(GetCurrentProcessId());
  base::KernelHandle event;
};

LeakProbe::LeakProbe() : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  impl_->event.reset(CreateEventW(&inheritable, TRUE, FALSE, base::toWide(impl_->name).c_str()));
}

LeakProbe::~LeakProbe() = default;

std::string LeakProbe::token() const {
  char value[32];
  std::snprintf(
      value, sizeof(value), "%llx",
      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(impl_->event.get())));
  return std::string(value) + ":" + impl_->name;
}

struct Watched::Impl {
  base::KernelHandle handle;
};

Watched::Watched(std::int64_t pid) : impl_(std::make_unique<Impl>()) {
  if (pid > 0) {
    impl_->handle.reset(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                    static_cast<DWORD>(pid)));
  }
}

Watched::~Watched() {
  if (running()) TerminateProcess(impl_->handle.get(), 9);
}

bool Watched::running() const {
  return impl_->handle && WaitForSingleObject(impl_->handle.get(), 0) == WAIT_TIMEOUT;
}

bool Watched::ends() const {
  return impl_->handle &&
         WaitForSingleObject(impl_->handle.get(), static_cast<DWORD>(testTimeout().count())) ==
             WAIT_OBJECT_0;
}

std::optional<std::int64_t> Watched::exitCode() const {
  DWORD code = 0;
  if (running() || !impl_->handle || !GetExitCodeProcess(impl_->handle.get(), &code)) {
    return std::nullopt;
  }
  return code;
}

namespace {

// -- Windows-only cases -------------------------------------------------------------

TEST_F(ChildTest, EnvironmentIsTheSpecsWithTheHoldersSystemRoot) {
  wchar_t root[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
  const std::string systemRoot = base::toUtf8(std::wstring_view(root, n));
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> want;  // in order, Wine's own entries aside
  } cases[] = {
      {"absent", std::nullopt, {"SYSTEMROOT=" + systemRoot}},
      // Keys are compared without case: of Path and PATH the last stays.
      {"keys without case",
       std::vector<std::string>{"Path=a", "FOO=1", "PATH=b", "\xC3\x9CNI=\xC3\xA9"},
       {"FOO=1", "PATH=b", "\xC3\x9CNI=\xC3\xA9", "SYSTEMROOT=" + systemRoot}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(out, "");
    ChannelSpec spec = pipeSpec({"report"});
    spec.Env = c.env;
    auto proc = start(spec);
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->wait(), 0);
    proc->release();
    std::vector<std::string> env;
    for (std::string entry : linesWith(readFile(out), "env=")) {
      const std::string key = upper(entry.substr(0, entry.find('=', 1)));
      if (key.rfind("WINE", 0) == 0 || key == "SYSTEMDRIVE") continue;
      // Wine moves SYSTEMROOT to the end and writes its name its own way.
      if (key == "SYSTEMROOT") entry = "SYSTEMROOT" + entry.substr(key.size());
      env.push_back(entry);
    }
    std::stable_partition(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("SYSTEMROOT=", 0) != 0; });
    EXPECT_EQ(env, c.want);
  }
}

TEST_F(ChildTest, ExitCodesAreUnsigned) {
  const struct {
    const char* code;
    std::int64_t want;
  } cases[] = {{"3221225477", 3221225477}, {"4294967295", 4294967295}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto proc = start(pipeSpec({"exit", c.code}));
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->wait(), c.want);
    proc->release();
  }
}

TEST_F(ChildTest, MissingProgramIsTheStartError) {
  ChannelSpec spec = pipeSpec({});
  spec.Argv = {dir + "\\absent.exe"};
  auto started = startSpec([] { return false; }, spec);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "start " + dir + "\\absent.exe: " + notFoundText());
}

TEST_F(ChildTest, ProgramWithoutExtensionIsCompleted) {
  ChannelSpec spec = pipeSpec({"exit", "4"});
  std::string& program = (*spec.Argv)[0];
  ASSERT_EQ(program.substr(program.size() - 4), ".exe");
  program.resize(program.size() - 4);
  auto proc = start(spec);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 4);
  proc->release();
}

TEST_F(ChildTest, BatchFileThroughTheCommandInterpreter) {
  std::filesystem::create_directory(dir + "\\my tools");
  const std::string batch = dir + "\\my tools\\build.bat";
  writeFile(batch,
            "@echo off\r\n"
            "echo [%0][%1][%2][%3][%4][%5][%6][%7][%8][%9]\r\n"
            "exit /b 3\r\n");
  ChannelSpec spec = pipeSpec({});
  spec.Argv =
      std::vector<std::string>{batch,     "release",       "x y", "a&b",  "x^",
                               "(dir)\\", "C:\\out dir\\", "",    "a\\b", "say \"hi\" & bye"};
  auto proc = start(spec);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 3);
  proc->release();
  // Each argument arrives as one token, quotes included, nothing executed.
  EXPECT_EQ(readFile(out), "[\"" + batch +
                               "\"][release][\"x y\"][\"a&b\"][\"x^\"][\"(dir)\\\\\"]"
                               "[\"C:\\out dir\\\\\"][\"\"][a\\b][\"say \\\"hi\\\" & bye\"]\r\n");

  spec.Argv = std::vector<std::string>{batch, "50%"};
  auto refused = startSpec([] { return false; }, spec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "build.bat is a batch file, and cmd.exe would change its argument \"50%\"; install "
            "the program's .exe or remove the argument");
}

// A batch file reached by completing a name without an extension, or through
// a name the file system cleans, is still started through the interpreter
// line of batchLaunch, for both kinds: an argument holding & arrives as one
// token, one holding % is refused.
TEST_F(ChildTest, BatchFileFoundByCompletionGetsTheInterpreterLine) {
  writeFile(dir + "\\run.cmd", "@echo off\r\necho [%1][%2]>seen\r\nexit /b 3\r\n");
  const std::string seen = dir + "\\seen";
  // The name as given, and the file name it reaches.
  const std::pair<std::string, std::string> names[] = {
      {"run", "run.CMD"}, {"run.cmd.", "run.cmd"}, {"RUN.cmd  ", "RUN.cmd"}};
  for (const auto& [program, reached] : names) {
    for (const char* kind : {"pipe", "pty"}) {
      SCOPED_TRACE(program + " " + kind);
      std::filesystem::remove(seen);
      ChannelSpec spec = pipeSpec({});
      spec.Kind = kind;
      spec.Dir = dir;
      spec.Argv = std::vector<std::string>{dir + "\\" + program, "a&b", "c"};
      auto proc = start(spec);
      ASSERT_TRUE(proc);
      Watched child(proc->pid);
      EXPECT_TRUE(child.ends());
      EXPECT_EQ(proc->wait(), 3);
      proc->release();
      EXPECT_EQ(readFile(seen), "[\"a&b\"][c]\r\n");

      spec.Argv = std::vector<std::string>{dir + "\\" + program, "50%"};
      auto refused = startSpec([] { return false; }, spec);
      if (refused) {  // started after all: ended again at once
        (*refused)->kill();
        (void)(*refused)->wait();
        (*refused)->release();
      }
      EXPECT_EQ(refused.error().text(),
                reached +
                    " is a batch file, and cmd.exe would change its argument \"50%\"; install "
                    "the program's .exe or remove the argument");
    }
  }
}

// Values of "NAME PID" lines of a helper's output.
std::map<std::string, DWORD> pidsIn(const std::string& text) {
  std::map<std::string, DWORD> pids;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos) {
      pids[line.substr(0, blank)] = std::strtoul(line.c_str() + blank + 1, nullptr, 10);
    }
  }
  return pids;
}

TEST_F(ChildTest, KillTreeEndsARealTreeRootFirstBreadthFirst) {
  auto proc = start(pipeSpec({"tree"}));
  ASSERT_TRUE(proc);
  std::map<std::string, DWORD> pids;
  ASSERT_TRUE(eventually([&] { return (pids = pidsIn(readFile(out))).size() == 3; }))
      << readFile(out);
  const auto root = static_cast<DWORD>(proc->pid);
  Watched a(pids["A"]), b(pids["B"]), c(pids["C"]);

  proctree::ProcessSource source = proctree::systemProcessSource();
  std::vector<std::uint32_t> order;
  auto terminate = source.terminate;
  source.terminate = [&](std::uint32_t pid) {
    order.push_back(pid);
    return terminate(pid);
  };
  base::Error err = proctree::KillTree(root, source);
  EXPECT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], root);
  EXPECT_EQ((std::set<std::uint32_t>{order[1], order[2]}),
            (std::set<std::uint32_t>{pids["A"], pids["B"]}));
  EXPECT_EQ(order[3], pids["C"]);
  EXPECT_EQ(proc->wait(), 1);
  proc->release();
  for (const Watched* w : {&a, &b, &c}) {
    ASSERT_TRUE(w->ends());
    EXPECT_EQ(w->exitCode(), 1);
  }

  EXPECT_FALSE(proctree::KillTree(0x7FFFFFFC).ok());  // no such process
}

TEST(ProcessStart, FailuresAreTheSystemsErrorsUnchanged) {
  auto missing = processStart(0x7FFFFFFC);  // no such process
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().osCode(), 0);
  EXPECT_EQ(missing.error().text(), base::systemMessage(missing.error().osCode()));

  // A handle without the right to query the process.
  base::KernelHandle synchronizeOnly(OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()));
  ASSERT_TRUE(synchronizeOnly);
  auto denied = handleTimes(synchronizeOnly.get());
  ASSERT_FALSE(denied.ok());
  ASSERT_NE(denied.error().osCode(), 0);
  EXPECT_EQ(denied.error().text(), base::systemMessage(denied.error().osCode()));
}

TEST_F(ChildTest, TerminalProgramNameWithABlankIsQuoted) {
  std::filesystem::create_directory(dir + "\\my dir");
  const std::string copy = dir + "\\my dir\\child test.exe";
  ASSERT_TRUE(CopyFileW(base::toWide(selfPath()).c_str(), base::toWide(copy).c_str(), FALSE));
  // Wide enough that the line, whose length depends on the temporary
  // directory's name, is not wrapped.
  ChannelSpec spec = terminalSpec({"console-args", "a b", "c\"d", ""}, 250);
  (*spec.Argv)[0] = copy;
  auto proc = start(spec);
  ASSERT_TRUE(proc);
  {
    ConsoleReader reader(*proc->pty);
    EXPECT_TRUE(reader.waitForText("args<" + copy + "><helper><console-args><a b><c\"d><>"))
        << reader.text();
    proc->kill();
    (void)proc->wait();
    proc->release();
  }
}

TEST_F(ChildTest, TerminalOrdinaryProgramWritesToItsStandardOutput) {
  auto proc = start(terminalSpec({"plain"}));
  ASSERT_TRUE(proc);
  ConsoleReader reader(*proc->pty);
  ASSERT_TRUE(eventually([&] {
    const std::string t = reader.text();
    return t.find("plain-out") != std::string::npos ||
           t.find("no-std-handles") != std::string::npos;
  })) << reader.text();
  proc->kill();
  (void)proc->wait();
  proc->release();
  if (reader.text().find("no-std-handles") != std::string::npos) {
    GTEST_SKIP() << "this system gives pseudo console children no standard handles";
  }
}

// A start that fails after its child filled the console: nobody reads the
// console's output then, and its close must not wait for a reader.
TEST_F(ChildTest, TerminalFailedStartClosesAConsoleFullOfOutput) {
  const std::string eventName = "velmar-flood-" + std::to_string(GetCurrentProcessId());
  base::KernelHandle progress(CreateEventW(nullptr, FALSE, FALSE, base::toWide(eventName).c_str()));
  ASSERT_TRUE(progress);
  struct Outcome {
    OneShotEvent returned;
    std::string error;
    bool ran = false;
    bool stuck = false;
  };
  auto outcome = std::make_shared<Outcome>();
  const ChannelSpec spec = terminalSpec({"flood", eventName});
  const HANDLE event = progress.get();
  // On a task of its own, so that a close that waits for a reader fails the
  // test instead of hanging it.
  std::thread([outcome, spec, event] {
    auto started = startSpec(
        [&] {
          // The child runs before its adoption fails, as if some other
          // process had resumed it, until the console stops taking its
          // output: the console's pipe is full.
          resumeAll(static_cast<DWORD>(onlyHelperChild()));
          outcome->ran = WaitForSingleObject(event, static_cast<DWORD>(testTimeout().count())) ==
                         WAIT_OBJECT_0;
          const auto deadline = std::chrono::steady_clock::now() + testTimeout();
          while (outcome->ran && !outcome->stuck && std::chrono::steady_clock::now() < deadline) {
            outcome->stuck = WaitForSingleObject(event, 300) == WAIT_TIMEOUT;
          }
          return true;
        },
        spec);
    outcome->error = started.ok() ? "started" : started.error().text();
    outcome->returned.set();
  }).detach();
  ASSERT_TRUE(outcome->returned.waitUntil(MonoClock::now() + 3 * testTimeout()))
      << "the failed start is still closing its console";
  EXPECT_TRUE(outcome->ran);
  EXPECT_EQ(outcome->error, "start cancelled by kill");
  if (!outcome->stuck) GTEST_SKIP() << "this system's console took all output unread";
}

}  // namespace
}  // namespace velmar::holder::childtest
