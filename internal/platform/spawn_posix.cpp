// POSIX half of spawn_posix.h.
//
// The child shares the starter's memory until execve and runs on a stack of
// its own, so it makes only raw system calls (no allocation, no lock, no C
// library state, nothing a sanitizer intercepts) and reads only the plan
// prepared before the clone. CLONE_VFORK suspends the cloning thread until
// the child has run execve or exited, so the child's errno lands in a thread
// that is not running. A suspended child waits before execve, which would
// keep that thread suspended: it is cloned from a helper thread of its own
// while the starter asks its questions and then releases or cancels it. The
// helper is never joined; the end of the report socket tells that it is done.
//
// The report socket: the child's end is close-on-exec, so the starter reads
// end of file once execve succeeded (or the child died); a failure before
// that is one report record. A suspended child first reports that it is
// ready and then waits for one byte (end of file instead: it exits).
#ifdef _WIN32
#error "spawn_posix.cpp is for POSIX systems"
#endif

#include "internal/platform/spawn_posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>

#include "internal/platform/file.h"

namespace velmar::platform {
namespace {

// What the child was doing when it failed.
enum class Stage : std::int32_t {
  session = 1,
  terminal,
  controllingTerminal,
  streams,
  directory,
  exec
};

enum class ReportKind : std::int32_t { ready = 1, failed = 2 };

struct Report {
  ReportKind kind;
  Stage stage;
  std::int32_t code;  // errno of the failed step
  std::int32_t pid;   // the child's
};

// Everything the child reads, prepared before the clone.
struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;       // nullptr: unchanged
  const char* terminal = nullptr;  // nullptr: the three stream descriptors
  int streams[3] = {-1, -1, -1};
  int report = -1;  // the child's end of the report socket, above 2
  int maxFd = 0;    // where closing descriptors one by one stops
  bool newSession = false;
  bool suspended = false;
};

constexpr std::size_t childStackSize = 64 * 1024;
constexpr std::size_t helperStackSize = 256 * 1024;

#define VELMAR_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

VELMAR_CHILD_CODE long rawSend(int fd, const void* data, std::size_t size) {
  return ::syscall(SYS_sendto, fd, data, size, MSG_NOSIGNAL, nullptr, 0);
}

[[noreturn]] VELMAR_CHILD_CODE void childFail(const Plan& plan, Stage stage) {
  const int code = errno;
  const Report report{ReportKind::failed, stage, code,
                      static_cast<std::int32_t>(::syscall(SYS_getpid))};
  rawSend(plan.report, &report, sizeof report);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Closes every descriptor above 2 except the report socket.
VELMAR_CHILD_CODE void closeOthers(const Plan& plan) {
#ifdef SYS_close_range
  const bool below = plan.report == 3 || ::syscall(SYS_close_range, 3U,
                                                   static_cast<unsigned>(plan.report - 1), 0U) == 0;
  if (below && ::syscall(SYS_close_range, static_cast<unsigned>(plan.report + 1), ~0U, 0U) == 0) {
    return;
  }
#endif
  for (int fd = 3; fd < plan.maxFd; ++fd) {
    if (fd != plan.report) ::syscall(SYS_close, fd);
  }
}

// The child, from the clone to execve.
VELMAR_CHILD_CODE int childMain(void* arg) {
  const Plan& plan = *static_cast<const Plan*>(arg);

  // Every disposition back to its default: an ignored signal would stay
  // ignored across execve, and a handler of the starter must never run here.
  // The kernel's all-zero sigaction is SIG_DFL without flags on every layout;
  // the raw call also reaches the signals the C library keeps for itself.
  // Every signal stays blocked (the starter blocked them for the clone) until
  // just before execve.
  const unsigned long zero[8] = {};
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP)
      ::syscall(SYS_rt_sigaction, sig, zero, nullptr, _NSIG / 8);
  }
  if (plan.newSession && ::syscall(SYS_setsid) < 0) childFail(plan, Stage::session);

  int streams[3] = {plan.streams[0], plan.streams[1], plan.streams[2]};
  if (plan.terminal) {
    const long tty = ::syscall(SYS_openat, AT_FDCWD, plan.terminal, O_RDWR | O_NOCTTY);
    if (tty < 0) childFail(plan, Stage::terminal);
    if (::syscall(SYS_ioctl, tty, TIOCSCTTY, 0) < 0) childFail(plan, Stage::controllingTerminal);
    streams[0] = streams[1] = streams[2] = static_cast<int>(tty);
  }
  // Each source is copied above 2 first, so that no dup3 below overwrites a
  // source still to be placed.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    const long fd = ::syscall(SYS_fcntl, streams[i], F_DUPFD, 3);
    if (fd < 0) childFail(plan, Stage::streams);
    moved[i] = static_cast<int>(fd);
  }
  for (int i = 0; i < 3; ++i) {
    if (::syscall(SYS_dup3, moved[i], i, 0) < 0) childFail(plan, Stage::streams);
  }
  closeOthers(plan);
  if (plan.dir && ::syscall(SYS_chdir, plan.dir) < 0) childFail(plan, Stage::directory);

  if (plan.suspended) {
    const Report ready{ReportKind::ready, Stage::exec, 0,
                       static_cast<std::int32_t>(::syscall(SYS_getpid))};
    rawSend(plan.report, &ready, sizeof ready);
    char go = 0;
    long got;
    do {
      got = ::syscall(SYS_read, plan.report, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::syscall(SYS_exit_group, 127);  // cancelled, or the starter is gone
  }

  const unsigned long none[8] = {};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, _NSIG / 8);
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  childFail(plan, Stage::exec);
}

#if defined(__GLIBC__)
// The C library's own entry: a sanitizer intercepts clone() and runs its fork
// hooks in the child, which would change the starter's state through the
// shared memory.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
constexpr auto cloneEntry = __clone;
#else
constexpr auto cloneEntry = ::clone;
#endif

bool holdsNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The child's stack: a mapping of its own, not heap, so that the pages the
// child touched go back to the system when the start ends (from the heap, a
// burst of starts would leave them resident as free heap).
class ChildStack {
 public:
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, childStackSize);
  }
  // False (errno set) when the system has no memory for it.
  bool map() {
    base_ = ::mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    return base_ != MAP_FAILED;
  }
  char* get() const { return static_cast<char*>(base_); }

 private:
  void* base_ = MAP_FAILED;
};

}  // namespace

struct SpawnedProcess::State {
  SpawnOptions options;
  std::vector<char*> argv;
  std::vector<char*> envp;
  Plan plan;
  ChildStack stack;
  File report;        // the starter's end
  int childEnd = -1;  // closed by whoever ran the clone, once it returned and let the state go
  pid_t pid = -1;     // the child, once the starter knows it
  // Written by whoever ran the clone before it closed childEnd, so known to
  // the starter once the report socket reached its end.
  std::atomic<pid_t> clonePid{-1};
  std::atomic<int> cloneError{0};
  bool awaitingRelease = false;  // a suspended child neither released nor cancelled

  // Runs the clone; returns once the child has run execve or exited.
  void runClone() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t cloned = cloneEntry(childMain, stack.get() + childStackSize,
                                    CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    cloneError = cloned < 0 ? errno : 0;
    clonePid = cloned;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // The next report record; false at end of file.
  bool nextReport(Report& out) {
    std::size_t have = 0;
    while (have < sizeof out) {
      auto got = report.read(reinterpret_cast<char*>(&out) + have, sizeof out - have);
      if (!got || *got == 0) return false;
      have += *got;
    }
    return true;
  }

  // Reads what is left up to the end of the report socket, which comes once
  // the clone has returned and the child has run execve or exited.
  void drainReports() {
    Report ignored{};
    while (nextReport(ignored)) {
    }
  }

  base::Error failure(const Report& r) const {
    switch (r.stage) {
      case Stage::session:
        return base::Error::os(r.code, "setsid");
      case Stage::terminal:
        return base::Error::os(r.code, "open " + options.terminal);
      case Stage::controllingTerminal:
        return base::Error::os(r.code, "set controlling terminal");
      case Stage::streams:
        return base::Error::os(r.code, "set up standard streams");
      case Stage::directory:
        return base::Error::os(r.code, "chdir " + options.dir);
      case Stage::exec:
        break;
    }
    return base::Error::os(r.code, execContext());
  }

  std::string execContext() const {
    return options.execContext.value_or("exec " + options.program);
  }

  // End of file means the program runs; a report means the child failed and
  // is reaped here.
  base::Error outcome() {
    Report r{};
    if (!nextReport(r)) return {};
    reap(pid);
    pid = -1;
    return failure(r);
  }
};

SpawnedProcess::SpawnedProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
SpawnedProcess::SpawnedProcess(SpawnedProcess&&) noexcept = default;
SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&&) noexcept = default;

SpawnedProcess::~SpawnedProcess() {
  if (state_ && state_->awaitingRelease) cancel();
}

pid_t SpawnedProcess::pid() const {
  return state_ ? state_->pid : -1;
}

base::Error SpawnedProcess::release() {
  State& s = *state_;
  if (!s.awaitingRelease) return {};
  s.awaitingRelease = false;
  const char go = 1;
  // A child that died meanwhile shows as end of file below.
  (void)::send(static_cast<int>(s.report.get()), &go, 1, MSG_NOSIGNAL);
  return s.outcome();
}

void SpawnedProcess::cancel() {
  State& s = *state_;
  if (!s.awaitingRelease) return;
  s.awaitingRelease = false;
  ::kill(s.pid, SIGKILL);
  s.drainReports();
  reap(s.pid);
  s.pid = -1;
}

base::Result<SpawnedProcess> spawnProcess(SpawnOptions options) {
  auto state = std::make_shared<SpawnedProcess::State>();
  SpawnedProcess::State& s = *state;
  s.options = std::move(options);
  SpawnOptions& o = s.options;
  if (o.argv.empty()) o.argv.push_back(o.program);
  bool nul = holdsNul(o.program) || holdsNul(o.dir) || holdsNul(o.terminal);
  for (const std::string& a : o.argv)
    nul = nul || holdsNul(a);
  for (const std::string& e : o.env)
    nul = nul || holdsNul(e);
  if (nul) return base::Error::os(EINVAL, s.execContext());

  s.argv = pointersTo(o.argv);
  s.envp = pointersTo(o.env);
  Plan& plan = s.plan;
  plan.program = o.program.c_str();
  plan.argv = s.argv.data();
  plan.envp = s.envp.data();
  plan.dir = o.dir.empty() ? nullptr : o.dir.c_str();
  plan.terminal = o.terminal.empty() ? nullptr : o.terminal.c_str();
  plan.streams[0] = o.stdinFd;
  plan.streams[1] = o.stdoutFd;
  plan.streams[2] = o.stderrFd;
  plan.newSession = o.newSession;
  plan.suspended = o.suspended;
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  plan.maxFd = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) : 65536;

  if (!s.stack.map()) return base::Error::os(errno, "map child stack");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return base::Error::os(errno, "socketpair");
  }
  s.report = File(ends[0]);
  // Above the standard descriptors the child rebinds.
  s.childEnd = ends[1];
  if (s.childEnd < 3) {
    const int raised = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(ends[1]);
    if (raised < 0) return base::Error::os(err, "socketpair");
    s.childEnd = raised;
  }
  plan.report = s.childEnd;

  if (!o.suspended) {
    s.runClone();
    // From now on only the child holds its end: end of file once it is gone.
    ::close(s.childEnd);
    if (s.clonePid < 0) return base::Error::os(s.cloneError.load(), "clone");
    s.pid = s.clonePid;
    if (base::Error err = s.outcome()) return err;
    return SpawnedProcess(std::move(state));
  }

  // The helper keeps the state alive for as long as it uses it and is not
  // waited for: the end of the report socket says that its clone returned.
  auto* shared = new std::shared_ptr<SpawnedProcess::State>(state);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, helperStackSize);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t helper;
  const int rc = ::pthread_create(
      &helper, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::shared_ptr<SpawnedProcess::State>> held(
            static_cast<std::shared_ptr<SpawnedProcess::State>*>(arg));
        const int childEnd = (*held)->childEnd;
        (*held)->runClone();
        // The state is let go before the end of file it announces: a starter
        // that returns on it then finds every descriptor of the start closed.
        held.reset();
        ::close(childEnd);
        return nullptr;
      },
      shared);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete shared;
    ::close(s.childEnd);
    return base::Error::os(rc, "start child");
  }

  Report r{};
  if (s.nextReport(r) && r.kind == ReportKind::ready) {
    s.pid = r.pid;
    s.awaitingRelease = true;
    return SpawnedProcess(std::move(state));
  }
  // The child failed or died before it was ready, or the clone failed.
  const bool failed = r.kind == ReportKind::failed;
  s.drainReports();
  const pid_t cloned = failed ? r.pid : s.clonePid.load();
  if (cloned < 0) return base::Error::os(s.cloneError, "clone");
  reap(cloned);
  if (failed) return s.failure(r);
  return base::Error("the child ended before it started");
}

}  // namespace velmar::platform
