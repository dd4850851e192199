// POSIX half of the child-process contract test, and the cases only POSIX
// has: exec failures, signal dispositions and masks, the command line of a
// held child, exits by signal, and the terminal's session and hang-up.
#ifdef _WIN32
#error "child_test_posix.cpp is for POSIX systems"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/base/syserror.h"
#include "internal/holder/child_test.h"
#include "internal/platform/spawn_posix.h"

namespace velmar::holder::childtest {

using ::testing::ElementsAre;
using testing::readFile;
using testing::writeFile;

namespace {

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

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the holder may have that a child must not inherit, while it lives:
// SIGPIPE ignored, SIGUSR1 blocked and `descriptors` descriptors open without
// close-on-exec.
class NotForTheChild {
 public:
  explicit NotForTheChild(int descriptors) {
    ::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&usr1_);
    sigaddset(&usr1_, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1_, nullptr);
    for (int i = 0; i < descriptors; ++i)
      held_.push_back(::open("/dev/null", O_RDONLY));
  }
  ~NotForTheChild() {
    for (const int fd : held_)
      ::close(fd);
    ::pthread_sigmask(SIG_UNBLOCK, &usr1_, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
  }
  NotForTheChild(const NotForTheChild&) = delete;
  NotForTheChild& operator=(const NotForTheChild&) = delete;

 private:
  sigset_t usr1_{};
  std::vector<int> held_;
};

[[noreturn]] void pauseForever() {
  for (;;)
    ::pause();
}

// Alive and not a zombie.
bool alive(std::int64_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

// ---------------------------------------------------------------------------
// Child side.

void writeOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

void writeErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

std::string readInput() {
  std::string input;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0)
    input.append(buf, static_cast<std::size_t>(n));
  return input;
}

std::vector<std::string> platformFacts() {
  std::string fds;
  for (const auto& fd : openFds())
    fds += (fds.empty() ? "" : ",") + fd;
  return {"fds=" + fds, "sigblk=" + statusField("SigBlk"), "sigign=" + statusField("SigIgn")};
}

bool leakedInto(const std::string& token) {
  // "FD:DEV:INO": that descriptor open on that file.
  int fd = -1;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(token.c_str(), "%d:%llu:%llu", &fd, &dev, &ino) != 3) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// POSIX adds the mode "group": a process group of its own, as a job of a
// job-control shell has, still in the child's session.
std::int64_t startGrandchild(const std::string& mode) {
  if (mode != "stay" && mode != "done" && mode != "leave" && mode != "group") return -1;
  pid_t grandchild = ::fork();
  if (grandchild == 0) {
    if (mode == "group") ::setpgid(0, 0);
    if (mode == "leave") ::setsid();
    if (mode == "done") ::_exit(0);
    pauseForever();
  }
  if (mode == "done") ::waitpid(grandchild, nullptr, 0);
  // Reported only once it has moved.
  while ((mode == "leave" && ::getsid(grandchild) != grandchild) ||
         (mode == "group" && ::getpgid(grandchild) != grandchild))
    ::usleep(1000);
  return grandchild;
}

struct HelperConsole::Impl {};

HelperConsole::HelperConsole() = default;
HelperConsole::~HelperConsole() = default;

bool HelperConsole::ok() const {
  return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
}

std::string HelperConsole::size() const {
  struct winsize ws {};
  ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
  return std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row);
}

std::vector<std::string> HelperConsole::facts() const {
  // /dev/tty opens only with a controlling terminal.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty >= 0) ::close(tty);
  return {std::string("ctty=") + (tty >= 0 ? "yes" : "no") +
          " leader=" + (::getsid(0) == ::getpid() ? "yes" : "no")};
}

void HelperConsole::write(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

bool HelperConsole::read(std::string& into) {
  char buf[256];
  ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

int runPlatformHelper(const std::vector<std::string>& args) {
  if (args[0] == "signal") {
    ::raise(std::atoi(args.size() > 1 ? args[1].c_str() : "0"));
    return 99;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Test side.

std::string notFoundText() {
  return base::systemMessage(ENOENT);
}

std::int64_t killedExitCode() {
  return 128 + SIGKILL;
}

bool outputEndsAtExit() {
  return true;
}

std::vector<std::string> withoutSystemEntries(std::vector<std::string> env) {
  return env;
}

std::size_t openHandleCount() {
  return openFds().size();
}

namespace {

// The parent pid in /proc/PID/stat, 0 when unreadable.
std::int64_t parentOf(const std::string& pid) {
  const std::string text = readFile("/proc/" + pid + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  char state;
  std::int64_t parent = 0;
  fields >> state >> parent;
  return parent;
}

}  // namespace

std::int64_t onlyHelperChild() {
  // Other processes come and go meanwhile: neither the walk nor a read of a
  // process that has just ended may throw.
  std::error_code walkErr;
  for (auto it = std::filesystem::directory_iterator("/proc", walkErr);
       !walkErr && it != std::filesystem::directory_iterator(); it.increment(walkErr)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(name) == ::getpid() && alive(std::atoll(name.c_str()))) {
      return std::atoll(name.c_str());
    }
  }
  return 0;
}

bool heldBeforeItRuns(std::int64_t pid) {
  // Still this program with this program's arguments: it has not exec'd.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  const std::string cmdline = readFile(proc + "/cmdline");
  return !ec && exe == std::filesystem::read_symlink("/proc/self/exe", ec) &&
         cmdline == readFile("/proc/self/cmdline");
}

bool noChildLeft() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

struct LeakProbe::Impl {
  int fd = -1;
  std::string token;
};

LeakProbe::LeakProbe() : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  struct stat st {};
  ::fstat(impl_->fd, &st);
  impl_->token =
      std::to_string(impl_->fd) + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

LeakProbe::~LeakProbe() {
  ::close(impl_->fd);
}

std::string LeakProbe::token() const {
  return impl_->token;
}

struct Watched::Impl {
  std::int64_t pid = 0;
};

Watched::Watched(std::int64_t pid) : impl_(std::make_unique<Impl>(Impl{pid})) {}

Watched::~Watched() {
  if (running()) ::kill(static_cast<pid_t>(impl_->pid), SIGKILL);
}

bool Watched::running() const {
  return impl_->pid > 0 && alive(impl_->pid);
}

bool Watched::ends() const {
  return eventually([&] { return !running(); });
}

std::optional<std::int64_t> Watched::exitCode() const {
  return std::nullopt;  // a child of the layer, reaped there; a grandchild is another's
}

namespace {

// -- POSIX-only cases -------------------------------------------------------------

TEST_F(ChildTest, ExecFailuresAreTheStartError) {
  ChannelSpec pipe = pipeSpec({});
  pipe.Argv = {dir + "/no-such-program"};
  ChannelSpec pty = pipe;
  pty.Kind = "pty";
  ChannelSpec badDir = pipeSpec({"exit", "0"});
  badDir.Dir = dir + "/no-such-dir";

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
}

TEST_F(ChildTest, ChildStartsWithDefaultSignalsOnlyFdsZeroToTwoAndEnvAsGiven) {
  ChannelSpec spec = pipeSpec({"report"});
  // Keys are case-sensitive here; an entry without '=' passes as it is.
  spec.Env = {"A=1", "a=4", "NOEQUALS"};
  std::unique_ptr<process> proc;
  {
    const NotForTheChild holderOnly(1);
    ::setenv("HOLDER_ONLY", "1", 1);
    proc = start(spec);
    ::unsetenv("HOLDER_ONLY");
  }
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 0);
  proc->release();

  std::vector<std::string> lines;
  std::istringstream text(readFile(out));
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("cwd=", 0) != 0) lines.push_back(line);
  }
  EXPECT_THAT(lines, ElementsAre("env=A=1", "env=a=4", "env=NOEQUALS", "fds=0,1,2",
                                 "sigblk=0000000000000000", "sigign=0000000000000000"));
}

// A terminal child makes a descriptor table of its own from none of the
// starter's descriptors, however many the starter holds, and starts with the
// signal state every child gets.
TEST_F(ChildTest, TerminalChildStartsWithOnlyItsTerminalAndDefaultSignals) {
  std::unique_ptr<process> proc;
  {
    const NotForTheChild holderOnly(300);
    proc = start(terminalSpec({"report"}));
  }
  ASSERT_TRUE(proc);
  ConsoleReader reader(*proc->pty);
  ASSERT_TRUE(reader.waitForText("sigign=")) << reader.text();
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  const std::string text = reader.text();
  for (const char* fact : {"fds=0,1,2\r", "sigblk=0000000000000000", "sigign=0000000000000000"})
    EXPECT_NE(text.find(fact), std::string::npos) << fact << " in " << text;
}

// A suspended child whose starter ends without releasing it ends too, and
// never runs its program.
TEST(SuspendedStart, ChildOfAStarterThatEndedEndsUnrun) {
  testing::TempDir tmp;
  const std::string marker = tmp.file("ran");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.argv = {"/bin/sh", "-c", ": > \"$0\"", marker};
    const int null = ::open("/dev/null", O_RDWR);
    options.stdinFd = options.stdoutFd = options.stderrFd = null;
    options.suspended = true;
    auto child = platform::spawnProcess(std::move(options));
    const pid_t pid = child ? child->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // neither released nor cancelled
  }
  ::close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return !alive(child); })) << "the orphaned child waits on";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the orphaned child ran its program";
}

TEST_F(ChildTest, HeldChildsCommandLineShowsNoEnvironment) {
  ChannelSpec spec = pipeSpec({"exit", "0"});
  spec.Env = {"TOKEN=hunter2"};
  std::string cmdline = "<none>";
  auto proc = start(spec, [&] {
    // Any local user may read a process's command line.
    cmdline = readFile("/proc/" + std::to_string(onlyHelperChild()) + "/cmdline");
    return false;
  });
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  EXPECT_NE(cmdline, "<none>");
  EXPECT_EQ(cmdline.find("hunter2"), std::string::npos) << cmdline;
}

TEST_F(ChildTest, ExitBySignalIsOneHundredTwentyEightAndTheSignal) {
  auto proc = start(pipeSpec({"signal", std::to_string(SIGTERM)}));
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 128 + SIGTERM);
  proc->release();
}

// The child's session stands in for its job: a process in another group of
// it still counts, and is killed with the child.
TEST_F(ChildTest, AGrandchildInAGroupOfItsOwnIsStillInTheJob) {
  auto described = start(pipeSpec({"background", "group"}));
  ASSERT_TRUE(described);
  Watched first(grandchildPid());
  EXPECT_EQ(described->wait(), 0);
  EXPECT_TRUE(described->descendants());
  described->release();

  writeFile(out, "");
  auto killed = start(pipeSpec({"background", "group", "wait"}));
  ASSERT_TRUE(killed);
  Watched second(grandchildPid());
  ASSERT_TRUE(second.running());
  killed->kill();
  EXPECT_EQ(killed->wait(), killedExitCode());
  EXPECT_TRUE(second.ends()) << "the kill missed a group of the child's session";
  killed->release();
}

TEST_F(ChildTest, TerminalChildLeadsASessionWithItsControllingTerminal) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "terminal opened ahead of the start" : "terminal opened for it");
    if (ahead) prepareNextTerminal();
    auto proc = start(terminalSpec({"console"}));
    ASSERT_TRUE(proc);
    ConsoleReader reader(*proc->pty);
    EXPECT_TRUE(reader.waitForText("ctty=yes leader=yes")) << reader.text();
    proc->kill();
    EXPECT_EQ(proc->wait(), killedExitCode());
    proc->release();
  }
}

// A terminal made ahead is handed to one start only, and made once however
// often it is asked for.
TEST_F(ChildTest, ATerminalMadeAheadGoesToOneStart) {
  const std::size_t handlesBefore = openHandleCount();
  prepareNextTerminal();
  const std::size_t handlesHeld = openHandleCount();
  EXPECT_GT(handlesHeld, handlesBefore);
  prepareNextTerminal();
  EXPECT_EQ(openHandleCount(), handlesHeld);
  auto first = start(terminalSpec({"console"}));
  auto second = start(terminalSpec({"console"}));
  ASSERT_TRUE(first && second);
  const auto terminalOf = [](std::int64_t pid) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
    return ::readlink(link.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : "";
  };
  // Seen once the child runs its program: it has opened its terminal then.
  ConsoleReader firstReader(*first->pty), secondReader(*second->pty);
  ASSERT_TRUE(firstReader.waitForText("ready"));
  ASSERT_TRUE(secondReader.waitForText("ready"));
  EXPECT_NE(terminalOf(first->pid), terminalOf(second->pid));
  for (auto* proc : {&first, &second}) {
    (*proc)->kill();
    EXPECT_EQ((*proc)->wait(), killedExitCode());
    (*proc)->release();
  }
}

TEST_F(ChildTest, CloseEndsABlockedConsoleReadAndHangsUpTheTerminal) {
  auto proc = start(terminalSpec({"sleep"}));
  ASSERT_TRUE(proc);
  {
    ConsoleReader reader(*proc->pty);
    EXPECT_TRUE(proc->pty->close().ok());
    ASSERT_TRUE(reader.waitForEnd());
    EXPECT_TRUE(reader.end().is(base::ErrorKind::closed)) << reader.end().text();
  }
  EXPECT_TRUE(proc->pty->close().ok());  // idempotent
  EXPECT_FALSE(proc->pty->write("x").ok());
  EXPECT_FALSE(proc->pty->resize(10, 10).ok());
  // Closing the master hangs up the terminal, which ends its session leader.
  EXPECT_TRUE(eventually([&] { return !alive(proc->pid); }));
  proc->kill();
  EXPECT_EQ(proc->wait(), 128 + SIGHUP);
  proc->release();
}

// The drain waits for output before it takes room for it: the wait returns
// once output is there, leaving it to the read, and a close ends it.
TEST_F(ChildTest, WaitReadableReturnsForOutputLeavesItAndEndsAtClose) {
  auto proc = start(terminalSpec({"sleep"}));
  ASSERT_TRUE(proc);
  PseudoConsole& console = *proc->pty;
  std::future<base::Error> waited;
  // Should a check fail, the close still ends a wait left behind.
  struct CloseAtEnd {
    PseudoConsole& console;
    ~CloseAtEnd() { (void)console.close(); }
  } closeAtEnd{console};
  waited = std::async(std::launch::async, [&] { return console.waitReadable(); });
  ASSERT_TRUE(console.write("x").ok());  // the terminal's echo is output
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waited.get().ok());
  char got[16];
  base::Result<std::size_t> n = console.read(got, sizeof got);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(got, *n), "x");

  waited = std::async(std::launch::async, [&] { return console.waitReadable(); });
  EXPECT_TRUE(console.close().ok());
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waited.get().is(base::ErrorKind::closed));
  EXPECT_TRUE(console.waitReadable().is(base::ErrorKind::closed));
  proc->kill();
  (void)proc->wait();
  proc->release();
}

}  // namespace
}  // namespace velmar::holder::childtest
