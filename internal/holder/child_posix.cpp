// POSIX half of child.h.
//
// A child is started "suspended" through a trampoline: posix_spawn (a
// vfork-style clone in glibc, so its cost does not grow with the holder's
// memory) runs this very executable again, as a new session leader with the
// child's standard fds, default signal dispositions and an empty signal mask.
// The trampoline waits for the child's environment on its start socket before
// it makes the terminal its controlling terminal, changes directory and execs
// the program. (The environment does not travel in the trampoline's
// arguments: any local user may read those.)
// A failure of those steps travels back over a close-on-exec status pipe, so
// end of file on it means the exec succeeded. The session's process group is
// the child's job.
#ifdef _WIN32
#error "child_posix.cpp is for POSIX systems"
#endif

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "internal/holder/child.h"
#include "internal/holder/pty_posix.h"
#include "internal/proctree/killtree.h"
#include "internal/proctree/procfs_posix.h"

extern char** environ;

namespace velmar::holder {

struct sysProcess {
  pid_t pid = -1;
  // The child is left a zombie after wait() and reaped by release(), so that
  // neither its pid nor its process group id can be reused while kill() may
  // still signal them.
  bool waited = false;
  std::int64_t exitCode = -1;
  bool killSent = false;
  // Set once the pid is no longer the holder's to signal: reaped, or
  // released while it still ran.
  bool reaped = false;
};

namespace {

// ---------------------------------------------------------------------------
// The trampoline side. Its arguments:
//   marker, token, mode ("pipe"/"pty"), dir ("" = unchanged), program,
//   the program's arguments.
// fd 3 is the start socket, fd 4 the status pipe. The start message is the
// size of the environment block (8 bytes, native order) and the block, each
// entry ending in a NUL.

constexpr const char* trampolineMarker = "velmar-child-trampoline";
constexpr const char* trampolineToken = "start-v1";
constexpr int startFd = 3;
constexpr int statusFd = 4;
constexpr int firstFreeFd = 5;

enum Stage : int { stageTerminal = 1, stageDir = 2, stageExec = 3 };

struct StatusReport {
  int stage = 0;
  int err = 0;
};

[[noreturn]] void trampolineFail(int stage) {
  StatusReport report{stage, errno};
  ssize_t put;
  do {
    put = ::write(statusFd, &report, sizeof report);
  } while (put < 0 && errno == EINTR);
  ::_exit(127);
}

bool readFully(int fd, char* dst, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, dst, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void runTrampoline(char** argv) {
  std::uint64_t size = 0;
  // End of file: the holder cancelled the start or went away.
  if (!readFully(startFd, reinterpret_cast<char*>(&size), sizeof size)) ::_exit(127);
  char* block = static_cast<char*>(std::malloc(size + 1));
  if (!block || !readFully(startFd, block, size)) ::_exit(127);
  block[size] = '\0';
  ::close(startFd);
  ::fcntl(statusFd, F_SETFD, FD_CLOEXEC);

  std::size_t entries = 0;
  for (std::uint64_t i = 0; i < size; ++i)
    entries += block[i] == '\0';
  char** envp = static_cast<char**>(std::malloc((entries + 1) * sizeof(char*)));
  if (!envp) trampolineFail(stageExec);
  std::size_t e = 0;
  for (std::uint64_t i = 0; i < size; i += std::strlen(block + i) + 1)
    envp[e++] = block + i;
  envp[e] = nullptr;

  const bool terminal = std::strcmp(argv[2], "pty") == 0;
  const char* dir = argv[3];
  const char* program = argv[4];
  char** args = argv + 5;

  if (terminal && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) trampolineFail(stageTerminal);
  if (*dir != '\0' && ::chdir(dir) != 0) trampolineFail(stageDir);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigaction(sig, &dfl, nullptr) == 0) continue;
#ifdef __linux__
    // The C library keeps a few signals for itself and refuses them, yet
    // posix_spawn leaves them ignored, and an ignored signal stays ignored
    // across exec. An all-zero kernel sigaction is SIG_DFL with no flags.
    if (errno == EINVAL && sig != SIGKILL && sig != SIGSTOP) {
      alignas(8) unsigned char zero[64] = {};
      ::syscall(SYS_rt_sigaction, sig, zero, nullptr, _NSIG / 8);
    }
#endif
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(program, args, envp);
  trampolineFail(stageExec);
}

// Runs before main() in every copy of an executable that links the child
// layer; in the trampoline it never returns. glibc passes argc, argv and envp
// to constructors.
__attribute__((constructor(101))) void trampolineEntry(int argc, char** argv, char**) {
  if (argc >= 6 && argv && std::strcmp(argv[0], trampolineMarker) == 0 &&
      std::strcmp(argv[1], trampolineToken) == 0) {
    runTrampoline(argv);
  }
}

// ---------------------------------------------------------------------------
// The holder side.

// What the trampoline must be told, prepared before anything is spawned.
struct ChildStart {
  bool terminal = false;
  std::string dir;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// A spawned trampoline waiting for its start message.
struct Suspended {
  pid_t pid = -1;
  platform::File start;   // the holder's end of the start socket
  platform::File status;  // read end of the status pipe
  std::string message;    // the start message, sent by resume()
};

bool holdsNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Of entries with one key (the text before the first '='), only the last
// stays, where it stood; keys are case-sensitive.
std::vector<std::string> childEnvironment(const std::vector<std::string>& env) {
  auto keyOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < env.size(); ++i)
    last[keyOf(env[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (last[keyOf(env[i])] == i) out.push_back(env[i]);
  }
  return out;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    fileOk_ = ::posix_spawn_file_actions_init(&files_) == 0;
  }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
    if (fileOk_) ::posix_spawn_file_actions_destroy(&files_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int prepare(const int (&fds)[5]) {
    if (!ok_ || !fileOk_) return ENOMEM;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    for (int target = 0; target < 5; ++target) {
      if (int rc = ::posix_spawn_file_actions_adddup2(&files_, fds[target], target)) return rc;
    }
    // Whatever the holder left inheritable stays behind.
    return ::posix_spawn_file_actions_addclosefrom_np(&files_, firstFreeFd);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* files() const { return &files_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t files_;
  bool ok_ = false;
  bool fileOk_ = false;
};

base::Result<Suspended> spawnSuspended(const ChildStart& start) {
  if (holdsNul(start.dir)) return base::Error::os(EINVAL);
  for (const auto& a : start.argv) {
    if (holdsNul(a)) return base::Error::os(EINVAL);
  }
  for (const auto& e : start.env) {
    if (holdsNul(e)) return base::Error::os(EINVAL);
  }

  std::vector<std::string> words = {trampolineMarker, trampolineToken,
                                    start.terminal ? "pty" : "pipe", start.dir, start.argv.front()};
  std::vector<char*> argv;
  argv.reserve(words.size() + start.argv.size() + 1);
  for (auto& w : words)
    argv.push_back(w.data());
  for (const auto& a : start.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::string message(sizeof(std::uint64_t), '\0');
  for (const auto& e : start.env)
    message.append(e.c_str(), e.size() + 1);
  const std::uint64_t blockSize = message.size() - sizeof(std::uint64_t);
  std::memcpy(message.data(), &blockSize, sizeof blockSize);

  // A socket, so that the start message is sent without SIGPIPE should the
  // trampoline have died.
  int startPair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, startPair) != 0) {
    return base::Error::os(errno, "socketpair");
  }
  platform::File startRead(startPair[0]);
  platform::File startWrite(startPair[1]);
  auto statusPipe = platform::makePipe();
  if (!statusPipe) return statusPipe.error();

  // The fds the trampoline gets as 0..4. A source below 5 could be
  // overwritten by an earlier dup2, so such a source is copied above first.
  int fds[5] = {start.stdinFd, start.stdoutFd, start.stderrFd, static_cast<int>(startRead.get()),
                static_cast<int>(statusPipe->writeEnd.get())};
  std::vector<platform::File> raised;
  for (int& fd : fds) {
    if (fd >= firstFreeFd) continue;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFreeFd);
    if (copy < 0) return base::Error::os(errno, "dup");
    raised.emplace_back(copy);
    fd = copy;
  }

  SpawnAttributes spawn;
  if (int rc = spawn.prepare(fds)) return base::Error::os(rc);
  pid_t pid = -1;
  // The trampoline runs in the holder's own environment, so that the child's
  // cannot change how it loads.
  int rc = ::posix_spawn(&pid, "/proc/self/exe", spawn.files(), spawn.attr(), argv.data(), environ);
  if (rc != 0) return base::Error::os(rc, "spawn /proc/self/exe");
  return Suspended{pid, std::move(startWrite), std::move(statusPipe->readEnd), std::move(message)};
}

void reap(sysProcess& sys, int options) {
  if (sys.reaped) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(sys.pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r != 0) sys.reaped = true;  // reaped, or not ours to reap (ECHILD)
}

void killAndReap(sysProcess& sys) {
  ::kill(sys.pid, SIGKILL);
  reap(sys, 0);
}

// Lets the trampoline go on and waits for the exec. An error is the failed
// step's errno as `describe` phrases it; the child has then been reaped.
base::Error resume(sysProcess& sys, Suspended& s,
                   const std::function<base::Error(const StatusReport&)>& describe) {
  std::string_view rest = s.message;
  while (!rest.empty()) {
    ssize_t put = ::send(static_cast<int>(s.start.get()), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      base::Error err = base::Error::os(errno, "start child");
      killAndReap(sys);
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  (void)s.start.close();
  StatusReport report;
  std::size_t have = 0;
  while (have < sizeof report) {
    auto got = s.status.read(reinterpret_cast<char*>(&report) + have, sizeof report - have);
    if (!got || *got == 0) break;
    have += *got;
  }
  if (have == 0) return {};  // the exec closed the status pipe
  reap(sys, 0);
  if (have < sizeof report) return base::Error::os(EIO, "read start status");
  return describe(report);
}

// Records the creation time, asks the cancel probe and resumes the child;
// on failure the child has been killed (before it ran) and reaped.
base::Error adopt(process& proc, Suspended& s, const CancelProbe& cancel,
                  const std::function<base::Error(const StatusReport&)>& describe) {
  sysProcess& sys = *proc.sys;
  auto started = processStart(proc.pid);
  if (!started) {
    killAndReap(sys);
    return started.error();
  }
  proc.pidStart = *started;
  if (cancel && cancel()) {
    killAndReap(sys);
    return base::Error("start cancelled by kill");
  }
  return resume(sys, s, describe);
}

std::unique_ptr<process> newProcess(pid_t pid) {
  auto proc = std::make_unique<process>();
  proc->pid = pid;
  proc->sys.reset(new sysProcess);
  proc->sys->pid = pid;
  return proc;
}

base::Error stageError(const StatusReport& report, const ChildStart& start) {
  switch (report.stage) {
    case stageDir:
      return base::Error::os(report.err, "chdir " + start.dir);
    case stageTerminal:
      return base::Error::os(report.err, "set controlling terminal");
    default:
      return base::Error::os(report.err);
  }
}

}  // namespace

base::Result<outputFile> openOutput(const std::string& path) {
  const std::string context = "open " + path;
  if (holdsNul(path)) return base::Error::os(EINVAL, context);
  int w = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (w < 0) return base::Error::os(errno, context);
  outputFile out{platform::File(w), {}};
  int r = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r < 0) return base::Error::os(errno, context);
  out.read = platform::File(r);
  return out;
}

void sysProcessDeleter::operator()(sysProcess* sys) const {
  // Never kills: a child that still runs goes on running.
  if (sys) reap(*sys, WNOHANG);
  delete sys;
}

base::Result<std::unique_ptr<process>> startPipe(const std::vector<std::string>& env,
                                                 const CancelProbe& cancel,
                                                 const ChannelSpec& spec) {
  auto outputs = openPipeOutputs(spec);
  if (!outputs) return outputs.error();
  outputFile* out = &outputs->out;
  outputFile* err = &outputs->err;

  platform::File childStdin;
  platform::File holderStdin;
  if (spec.Stdin == "pipe") {
    auto p = platform::makePipe();
    if (!p) return p.error();
    childStdin = std::move(p->readEnd);
    holderStdin = std::move(p->writeEnd);
  } else {
    auto null = platform::openNullDevice(false);
    if (!null) return null.error();
    childStdin = std::move(*null);
  }

  ChildStart start;
  start.dir = spec.Dir;
  start.argv = *spec.Argv;
  start.env = childEnvironment(env);
  start.stdinFd = static_cast<int>(childStdin.get());
  start.stdoutFd = static_cast<int>(out->write.get());
  start.stderrFd = static_cast<int>(err->write.get());
  auto suspended = spawnSuspended(start);
  // The child has its own copies now, or there is no child.
  (void)childStdin.close();
  (void)out->write.close();
  (void)err->write.close();
  const std::string& program = start.argv.front();
  if (!suspended) return suspended.error().wrap("exec " + program);

  auto proc = newProcess(suspended->pid);
  auto describe = [&](const StatusReport& r) {
    base::Error e = stageError(r, start);
    return r.stage == stageExec ? e.wrap("exec " + program) : e;
  };
  if (base::Error e = adopt(*proc, *suspended, cancel, describe)) return e;
  if (holderStdin.valid())
    proc->stdinPipe = std::make_unique<platform::File>(std::move(holderStdin));
  proc->readers.push_back(std::move(out->read));
  proc->readers.push_back(std::move(err->read));
  return proc;
}

base::Result<std::unique_ptr<process>> startTerminal(const std::vector<std::string>& env,
                                                     std::int64_t cols, std::int64_t rows,
                                                     const CancelProbe& cancel,
                                                     const ChannelSpec& spec) {
  auto pty = openPty(cols, rows);
  if (!pty) return pty.error().wrap("failed to create pseudo console");

  ChildStart start;
  start.terminal = true;
  start.dir = spec.Dir;
  start.argv = *spec.Argv;
  start.env = childEnvironment(env);
  const int slave = static_cast<int>(pty->slave.get());
  start.stdinFd = start.stdoutFd = start.stderrFd = slave;
  auto suspended = spawnSuspended(start);
  (void)pty->slave.close();  // the holder keeps only the master
  if (!suspended) return suspended.error().wrap("failed to create process");

  auto proc = newProcess(suspended->pid);
  auto describe = [&](const StatusReport& r) {
    return stageError(r, start).wrap("failed to create process");
  };
  if (base::Error e = adopt(*proc, *suspended, cancel, describe)) return e;
  proc->pty = std::move(pty->console);
  proc->conpty = true;
  return proc;
}

std::int64_t process::wait() {
  if (!sys) return -1;
  if (sys->waited) return sys->exitCode;
  if (sys->reaped) return -1;  // released unwaited: the pid is no longer ours
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT: the zombie stays until release(), keeping pid and group ours.
    r = ::waitid(P_PID, static_cast<id_t>(sys->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  sys->waited = true;
  if (r != 0) return sys->exitCode = -1;
  switch (info.si_code) {
    case CLD_EXITED:
      sys->exitCode = info.si_status & 0xff;
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      sys->exitCode = 128 + info.si_status;
      break;
    default:
      sys->exitCode = -1;
  }
  return sys->exitCode;
}

void process::kill() {
  if (!sys || sys->reaped) return;
  sys->killSent = true;
  // The child leads its own process group, which stands in for a job.
  if (::kill(-sys->pid, SIGKILL) == 0) return;
  if (proctree::KillTree(static_cast<std::uint32_t>(sys->pid)).ok()) return;
  ::kill(sys->pid, SIGKILL);
}

bool process::descendants() {
  if (!sys) return false;
  // Anything alive in the child's group other than the child itself.
  auto pids = proctree::listProcesses();
  if (pids) {
    for (pid_t p : *pids) {
      if (p == sys->pid) continue;
      auto st = proctree::readProcStat(p);
      if (st && st->group == sys->pid && st->state != 'Z') return true;
    }
    return false;
  }
  return hasChildren(pid, pidStart);
}

void process::release() {
  if (!sys) return;
  // An exited or killed child is reaped now; one that still runs is left.
  reap(*sys, sys->waited || sys->killSent ? 0 : WNOHANG);
  sys->reaped = true;
}

bool hasChildren(std::int64_t pid, std::uint64_t start) {
  auto pids = proctree::listProcesses();
  if (!pids) return false;
  for (pid_t p : *pids) {
    if (p == pid) continue;
    auto st = proctree::readProcStat(p);
    if (!st || st->parentPid != pid) continue;
    auto created = proctree::creationTime(st->startTicks);
    if (created && *created >= start) return true;
  }
  return false;
}

base::Result<std::uint64_t> processStart(std::int64_t pid) {
  if (pid <= 0) return base::Error::os(ESRCH, "process " + std::to_string(pid));
  auto st = proctree::readProcStat(static_cast<pid_t>(pid));
  if (!st) return st.error();
  return proctree::creationTime(st->startTicks);
}

std::int64_t currentProcessId() {
  return ::getpid();
}

}  // namespace velmar::holder
