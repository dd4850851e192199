// The POSIX child layer, through children that are helper modes of this test
// binary ("helper NAME ARGS..." in argv).
#include "internal/holder/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/platform/program.h"
#include "internal/testing/support.h"

namespace velmar::holder {
namespace {

// A start as the channel runtime makes it: the spec's start options first.
base::Result<std::unique_ptr<process>> startSpec(const CancelProbe& cancel,
                                                 const ChannelSpec& spec) {
  auto options = startOptions(spec);
  if (!options) return options.error();
  return startProcess(cancel, *options);
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const auto testTimeout = testing::scaled(std::chrono::seconds(30));

// ---------------------------------------------------------------------------
// Helper modes, run in the child.

std::vector<std::string> openFds() {
  std::vector<std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(::dirfd(dir))) continue;
    fds.push_back(name);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string statusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  }
  return "";
}

void say(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// Blocks until killed.
[[noreturn]] void pauseForever() {
  for (;;)
    ::pause();
}

int runHelper(int argc, char** argv) {
  const std::string name = argv[0];
  auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
  if (name == "report") {
    std::string fds;
    for (const auto& fd : openFds())
      fds += (fds.empty() ? "" : ",") + fd;
    say("fds=" + fds);
    say("sigblk=" + statusField("SigBlk"));
    say("sigign=" + statusField("SigIgn"));
    char cwd[4096];
    say(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
    for (char** e = environ; *e; ++e)
      say(std::string("env=") + *e);
    return 0;
  }
  if (name == "exit") return std::atoi(arg(1).c_str());
  if (name == "signal") {
    ::raise(std::atoi(arg(1).c_str()));
    return 99;
  }
  if (name == "write") {
    say("out");
    (void)!::write(STDERR_FILENO, "err\n", 4);
    return 0;
  }
  if (name == "cat") {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0)
      (void)!::write(STDOUT_FILENO, buf, n);
    return n == 0 ? 0 : 1;
  }
  if (name == "pause") pauseForever();
  if (name == "tty") {
    auto size = [] {
      struct winsize ws {};
      ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
      return std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col);
    };
    // Controlling terminal: /dev/tty opens only with one.
    int tty = ::open("/dev/tty", O_RDWR);
    say("size " + size() + " ctty=" + (tty >= 0 ? "yes" : "no") +
        " leader=" + (::getsid(0) == ::getpid() ? "yes" : "no"));
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
    say("size " + size());
    return 3;
  }
  if (name == "background") {
    // argv: mode ("stay", "group", "setsid", "done"), then "wait" to stay
    // running. "group" moves to a process group of its own, as a job of a
    // job-control shell does; "setsid" starts a session of its own.
    const std::string mode = arg(1);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      if (mode == "group") ::setpgid(0, 0);
      if (mode == "setsid") ::setsid();
      if (mode == "done") ::_exit(0);
      pauseForever();
    }
    if (mode == "done") ::waitpid(grandchild, nullptr, 0);
    // Reported only once it has moved.
    while ((mode == "setsid" && ::getsid(grandchild) != grandchild) ||
           (mode == "group" && ::getpgid(grandchild) != grandchild))
      ::usleep(1000);
    say("grandchild " + std::to_string(grandchild));
    if (arg(2) == "wait") pauseForever();
    return 0;
  }
  return 120;
}

// ---------------------------------------------------------------------------
// Test side.

std::string selfPath() {
  auto path = platform::ownExecutablePath();
  return path ? *path : std::string("/proc/self/exe");
}

std::vector<std::string> helperArgv(std::vector<std::string> args) {
  args.insert(args.begin(), {selfPath(), "helper"});
  return args;
}

using testing::readFile;
using testing::writeFile;

// Polls a condition until it holds or the test timeout passes.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + testTimeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Alive and not a zombie.
bool running(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(out, "");
    writeFile(err, "");
  }
  void TearDown() override {
    for (pid_t p : strays)
      ::kill(p, SIGKILL);
  }

  ChannelSpec pipeSpec(std::vector<std::string> args) {
    ChannelSpec spec;
    spec.Kind = "pipe";
    spec.Argv = helperArgv(std::move(args));
    spec.StdoutPath = out;
    spec.StderrPath = err;
    return spec;
  }

  std::unique_ptr<process> start(const ChannelSpec& spec) {
    auto proc = startSpec([] { return false; }, spec);
    EXPECT_TRUE(proc.ok()) << proc.error().text();
    return proc.ok() ? std::move(proc).value() : nullptr;
  }

  // The pid on the "grandchild N" line of the output file, once it is there.
  pid_t grandchildPid() {
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = readFile(out);
      return text.find('\n', text.find("grandchild ")) != std::string::npos;
    }));
    pid_t pid = std::atoi(text.c_str() + text.find("grandchild ") + 11);
    if (pid > 0) strays.push_back(pid);
    return pid;
  }

  testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string out = tmp.file("out");
  const std::string err = tmp.file("err");
  std::vector<pid_t> strays;
};

// -- start checks -------------------------------------------------------------

TEST_F(ChildTest, StartErrorsInTheirOrder) {
  ChannelSpec noArgv = pipeSpec({});
  noArgv.Argv.reset();
  noArgv.Kind = "bogus";
  ChannelSpec emptyArgv = noArgv;
  emptyArgv.Argv = std::vector<std::string>{};
  ChannelSpec relative = pipeSpec({});
  relative.Argv = {"bin\\tool.exe"};
  relative.Kind = "bogus";
  ChannelSpec capsKind = pipeSpec({"exit", "0"});
  capsKind.Kind = "PTY";
  ChannelSpec capsStdin = pipeSpec({"exit", "0"});
  capsStdin.Stdin = "PIPE";
  capsStdin.StdoutPath = "";
  ChannelSpec noPaths = pipeSpec({"exit", "0"});
  noPaths.StderrPath = "";
  ChannelSpec missingOut = pipeSpec({"exit", "0"});
  missingOut.StdoutPath = dir + "/missing-out";
  missingOut.StderrPath = dir + "/missing-err";
  ChannelSpec missingErr = pipeSpec({"exit", "0"});
  missingErr.StderrPath = dir + "/missing-err";

  const struct {
    const char* name;
    const ChannelSpec& spec;
    std::string text;
  } cases[] = {
      {"absent argv", noArgv, "argv is empty"},
      {"empty argv", emptyArgv, "argv is empty"},
      {"relative program", relative, "argv[0] \"bin\\\\tool.exe\" is not an absolute path"},
      {"kind in capitals", capsKind, "unknown channel kind \"PTY\""},
      {"stdin in capitals", capsStdin, "unknown stdin \"PIPE\""},
      {"no stderr path", noPaths, "a pipe channel needs stdoutPath and stderrPath"},
      {"missing stdout file", missingOut,
       "open stdout file: open " + dir + "/missing-out: No such file or directory"},
      {"missing stderr file", missingErr,
       "open stderr file: open " + dir + "/missing-err: No such file or directory"},
  };
  const auto fdsBefore = openFds();
  for (const auto& c : cases) {
    auto proc = startSpec([] { return false; }, c.spec);
    ASSERT_FALSE(proc.ok()) << c.name;
    EXPECT_EQ(proc.error().text(), c.text) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing-out")) << "an output file was created";
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing-err"));
  EXPECT_EQ(openFds(), fdsBefore) << "a failed start left an fd open";
}

TEST_F(ChildTest, ExecFailureIsTheStartError) {
  ChannelSpec pipe = pipeSpec({});
  pipe.Argv = {dir + "/no-such-program"};
  ChannelSpec pty = pipe;
  pty.Kind = "pty";
  ChannelSpec badDir = pipeSpec({"exit", "0"});
  badDir.Dir = dir + "/no-such-dir";

  const auto fdsBefore = openFds();
  auto pipeResult = startSpec({}, pipe);
  ASSERT_FALSE(pipeResult.ok());
  EXPECT_EQ(pipeResult.error().text(),
            "exec " + dir + "/no-such-program: No such file or directory");
  auto ptyResult = startSpec({}, pty);
  ASSERT_FALSE(ptyResult.ok());
  EXPECT_EQ(ptyResult.error().text(), "failed to create process: No such file or directory");
  auto dirResult = startSpec({}, badDir);
  ASSERT_FALSE(dirResult.ok());
  EXPECT_EQ(dirResult.error().text(), "chdir " + dir + "/no-such-dir: No such file or directory");

  EXPECT_EQ(openFds(), fdsBefore);
  // Every failed child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// -- what the child gets ------------------------------------------------------

TEST_F(ChildTest, ChildGetsOnlyItsStandardFdsSpecEnvAndDir) {
  // Things the holder has that a child must not inherit.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ::setenv("HOLDER_ONLY", "1", 1);

  ChannelSpec spec = pipeSpec({"report"});
  spec.Env = {"A=1", "B=2", "A=3", "a=4", "NOEQUALS"};
  spec.Dir = dir;
  auto proc = start(spec);
  ::close(leaked);
  ::unsetenv("HOLDER_ONLY");
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 0);
  proc->release();

  std::vector<std::string> lines;
  std::istringstream text(readFile(out));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("fds=0,1,2", "sigblk=0000000000000000", "sigign=0000000000000000",
                                 "cwd=" + std::filesystem::canonical(dir).string(), "env=B=2",
                                 "env=A=3", "env=a=4", "env=NOEQUALS"));
}

TEST_F(ChildTest, AbsentEnvGivesAnEmptyEnvironment) {
  auto proc = start(pipeSpec({"report"}));
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  EXPECT_THAT(readFile(out), Not(HasSubstr("env=")));
}

TEST_F(ChildTest, PipeOutputIsAppendedToTheExistingFile) {
  writeFile(out, "EXISTING\n");
  ChannelSpec spec = pipeSpec({"write"});
  spec.StderrPath = out;  // both streams into one file
  auto proc = start(spec);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  EXPECT_EQ(readFile(out), "EXISTING\nout\nerr\n");
}

TEST_F(ChildTest, StdinPipeDeliversAndEmptyStdinIsEndOfFile) {
  ChannelSpec spec = pipeSpec({"cat"});
  spec.Stdin = "pipe";
  auto proc = start(spec);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->stdinPipe);
  ASSERT_TRUE(proc->stdinPipe->writeAll("hello\n").ok());
  (void)proc->stdinPipe->close();
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  EXPECT_EQ(readFile(out), "hello\n");

  writeFile(out, "");
  auto nullStdin = start(pipeSpec({"cat"}));
  ASSERT_TRUE(nullStdin);
  EXPECT_FALSE(nullStdin->stdinPipe);
  EXPECT_EQ(nullStdin->wait(), 0);  // "cat" ends at once on end of file
  nullStdin->release();
  EXPECT_EQ(readFile(out), "");
}

TEST_F(ChildTest, OutputSizeFollowsTheFilesNotTheNames) {
  writeFile(out, "0123456789");
  writeFile(err, "01234");
  auto proc = start(pipeSpec({"exit", "0"}));
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  EXPECT_EQ(proc->outputSize(), 15);
  std::filesystem::rename(out, dir + "/moved");
  std::ofstream(dir + "/moved", std::ios::app) << "abc";
  EXPECT_EQ(proc->outputSize(), 18);
  closeAll(proc->readers);
  EXPECT_EQ(proc->outputSize(), 0);
}

TEST_F(ChildTest, StartAndEndCyclesLeaveNothingBehind) {
  const auto fdsBefore = openFds();
  for (int i = 0; i < 100; ++i) {
    ChannelSpec spec = pipeSpec({"exit", "0"});
    if (i % 2 == 1) spec.Kind = "pty";
    if (i % 4 == 0) spec.Stdin = "pipe";
    auto proc = start(spec);
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->wait(), 0);
    EXPECT_FALSE(proc->descendants());
    proc->release();
  }
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

// -- adoption and control -----------------------------------------------------

TEST_F(ChildTest, NothingRunsBeforeReleaseAndCancelKillsIt) {
  const std::string marker = dir + "/ran";
  ChannelSpec spec = pipeSpec({});
  spec.Argv = {"/bin/sh", "-c", "echo ran > " + marker};
  spec.Env = {"TOKEN=hunter2"};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // The suspended child is still this executable: it has not exec'd. Its
  // command line, which any local user may read, holds no environment.
  auto stillSuspended = [&] {
    // Other processes come and go meanwhile: neither the walk nor a read of
    // a process that has just ended may throw.
    std::error_code walkErr;
    for (auto it = std::filesystem::directory_iterator("/proc", walkErr);
         !walkErr && it != std::filesystem::directory_iterator(); it.increment(walkErr)) {
      const auto& entry = *it;
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string text = readFile((entry.path() / "stat").string());
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      char state;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent != ::getpid()) continue;
      std::error_code ec;
      return std::filesystem::read_symlink(entry.path() / "exe", ec).string() == self &&
             !std::filesystem::exists(marker) &&
             readFile((entry.path() / "cmdline").string()).find("hunter2") == std::string::npos;
    }
    return false;
  };

  for (bool cancel : {true, false}) {
    bool suspended = false;
    auto proc = startSpec(
        [&] {
          suspended = stillSuspended();
          return cancel;
        },
        spec);
    EXPECT_TRUE(suspended) << "cancel=" << cancel;
    if (cancel) {
      ASSERT_FALSE(proc.ok());
      EXPECT_EQ(proc.error().text(), "start cancelled by kill");
      EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the cancelled child was not reaped";
      EXPECT_FALSE(std::filesystem::exists(marker));
    } else {
      ASSERT_TRUE(proc.ok()) << proc.error().text();
      EXPECT_EQ(proc.value()->wait(), 0);
      proc.value()->release();
      EXPECT_EQ(readFile(marker), "ran\n");
    }
  }
}

TEST_F(ChildTest, ExitCodes) {
  const struct {
    std::vector<std::string> args;
    bool kill;
    std::int64_t code;
  } cases[] = {
      {{"exit", "0"}, false, 0},     {{"exit", "3"}, false, 3},
      {{"exit", "255"}, false, 255}, {{"signal", std::to_string(SIGTERM)}, false, 128 + SIGTERM},
      {{"pause"}, true, 137},
  };
  for (const auto& c : cases) {
    auto proc = start(pipeSpec(c.args));
    ASSERT_TRUE(proc);
    EXPECT_GT(proc->pid, 0);
    EXPECT_GT(proc->pidStart, 0u);
    if (c.kill) proc->kill();
    EXPECT_EQ(proc->wait(), c.code) << c.args[0];
    EXPECT_EQ(proc->wait(), c.code) << "a second wait";
    proc->release();
    proc->release();  // idempotent
    proc->kill();     // after release: reaches nothing
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ChildTest, DescendantsAreProcessesLeftInTheSession) {
  const struct {
    const char* mode;
    bool descendants;
  } cases[] = {
      {"stay", true},     // a background process still in the child's group
      {"group", true},    // one in a group of its own, still in the session
      {"done", false},    // it ended before the child
      {"setsid", false},  // it left the session
  };
  for (const auto& c : cases) {
    writeFile(out, "");
    auto proc = start(pipeSpec({"background", c.mode}));
    ASSERT_TRUE(proc);
    pid_t grandchild = grandchildPid();
    EXPECT_EQ(proc->wait(), 0) << c.mode;
    EXPECT_EQ(proc->descendants(), c.descendants) << c.mode;
    proc->release();
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
  }
}

TEST_F(ChildTest, KillReachesTheSessionButNotASessionThatLeftIt) {
  std::vector<std::unique_ptr<process>> procs;
  std::vector<pid_t> grandchildren;
  for (const char* mode : {"stay", "group", "setsid"}) {
    writeFile(out, "");
    procs.push_back(start(pipeSpec({"background", mode, "wait"})));
    ASSERT_TRUE(procs.back());
    grandchildren.push_back(grandchildPid());
    ASSERT_GT(grandchildren.back(), 0);
  }
  for (auto& proc : procs)
    proc->kill();
  for (auto& proc : procs)
    EXPECT_EQ(proc->wait(), 137);
  EXPECT_TRUE(eventually([&] { return !running(grandchildren[0]); })) << "in the child's group";
  EXPECT_TRUE(eventually([&] { return !running(grandchildren[1]); })) << "in a group of its own";
  EXPECT_TRUE(running(grandchildren[2])) << "kill reached a process in a session of its own";
  EXPECT_FALSE(procs[2]->descendants());
  for (auto& proc : procs)
    proc->release();
}

// -- terminals -----------------------------------------------------------------

// Collects a console's output until its stream ends.
struct ConsoleReader {
  explicit ConsoleReader(PseudoConsole& console)
      : thread([this, &console] {
          char buf[4096];
          for (;;) {
            auto got = console.read(buf, sizeof buf);
            if (!got) {
              std::lock_guard lock(mu);
              end = got.error();
              break;
            }
            std::lock_guard lock(mu);
            text.append(buf, *got);
          }
          done = true;
        }) {}
  ~ConsoleReader() { thread.join(); }
  bool contains(const std::string& s) {
    std::lock_guard lock(mu);
    return text.find(s) != std::string::npos;
  }

  std::mutex mu;
  std::string text;
  base::Error end;
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST_F(ChildTest, TerminalSizeResizeAndEndOfStream) {
  const struct {
    std::int64_t cols, rows;
    std::string size;
  } cases[] = {{100, 30, "30x100"}, {0, 50, "24x80"}, {120, -1, "24x80"}};
  for (const auto& c : cases) {
    ChannelSpec spec = pipeSpec({"tty"});
    spec.Kind = "pty";
    spec.Cols = c.cols;
    spec.Rows = c.rows;
    auto proc = start(spec);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc->pty);
    EXPECT_TRUE(proc->conpty);
    EXPECT_TRUE(proc->readers.empty());
    ConsoleReader reader(*proc->pty);
    ASSERT_TRUE(eventually([&] { return reader.contains("size " + c.size); }));
    EXPECT_TRUE(reader.contains("ctty=yes leader=yes"));
    ASSERT_TRUE(proc->pty->resize(132, 43).ok());
    ASSERT_TRUE(proc->pty->write("go\n").ok());
    EXPECT_EQ(proc->wait(), 3);
    proc->release();
    // The last line arrives, then the end of the stream.
    ASSERT_TRUE(eventually([&] { return reader.done.load(); }));
    EXPECT_TRUE(reader.contains("size 43x132"));
    EXPECT_TRUE(reader.end.is(base::ErrorKind::endOfStream)) << reader.end.text();
    EXPECT_TRUE(proc->pty->close().ok());
  }
}

TEST_F(ChildTest, CloseReleasesABlockedConsoleRead) {
  ChannelSpec spec = pipeSpec({"pause"});
  spec.Kind = "pty";
  auto proc = start(spec);
  ASSERT_TRUE(proc);
  {
    ConsoleReader reader(*proc->pty);
    EXPECT_TRUE(proc->pty->close().ok());
    ASSERT_TRUE(eventually([&] { return reader.done.load(); }));
    EXPECT_TRUE(reader.end.is(base::ErrorKind::closed)) << reader.end.text();
  }
  EXPECT_TRUE(proc->pty->close().ok());  // idempotent
  EXPECT_FALSE(proc->pty->write("x").ok());
  EXPECT_FALSE(proc->pty->resize(10, 10).ok());
  // Closing the master hangs up the terminal, which ends its session leader.
  EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(proc->pid)); }));
  proc->kill();
  EXPECT_EQ(proc->wait(), 128 + SIGHUP);
  proc->release();
}

TEST(ProcessStart, OrdersProcessesByCreation) {
  auto self = processStart(currentProcessId());
  ASSERT_TRUE(self.ok()) << self.error().text();
  // 100-ns ticks since 1601: after 2020-01-01.
  EXPECT_GT(*self, 132223104000000000ULL);
  EXPECT_FALSE(processStart(0).ok());
  EXPECT_FALSE(hasChildren(currentProcessId(), *self));

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(hasChildren(currentProcessId(), *self));
  // A process created before the given time is no child of that process.
  EXPECT_FALSE(hasChildren(currentProcessId(), UINT64_MAX));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace velmar::holder

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "helper") == 0) {
    return velmar::holder::runHelper(argc - 2, argv + 2);
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
