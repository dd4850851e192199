// POSIX half of spawn_posix.h.
//
// The child shares the starter's memory until execve and runs on a stack of
// its own, so it makes only raw system calls (no allocation, no lock, no C
// library state, nothing a sanitizer intercepts) and reads only the plan
// prepared before the clone. It is not a vfork: the starter goes on while the
// child sets itself up (a suspended child waits before execve, which would
// keep a vfork parent waiting with it), and the child runs on the starter's
// thread pointer, so its system calls are made without the C library's
// wrapper, which would store a failure in the starter's errno.
//
// A terminal child needs none of the starter's descriptors: nothing of the
// table is copied at its clone (CLONE_FILES), and its first call makes a table
// of its own with descriptors 0 to 2 only, so its start costs the same
// whatever the starter has open (copying and then closing a table of 300
// descriptors took 40 us, of 1000 150 us). Any other child gets a copy at the
// clone, since its stream descriptors are the starter's to close.
//
// The plan is the only channel between the two: the child writes a failure
// into it before it exits, and the kernel clears the child's thread id in it
// and wakes its waiter once the child no longer uses the shared memory, at
// execve or at its end (CLONE_CHILD_CLEARTID); the plan and the stack stay
// alive until then. A suspended child waits, once set up, on the plan's
// release word, which may be set before the child got there, so a release
// costs the starter no round trip; a child whose starter died meanwhile ends.
#ifdef _WIN32
#error "spawn_posix.cpp is for POSIX systems"
#endif

#include "internal/platform/spawn_posix.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace velmar::platform {
namespace {

// What the child was doing when it failed.
enum class Stage : std::int32_t {
  none = 0,
  session,
  terminal,
  controllingTerminal,
  streams,
  directory,
  exec
};

// The release word of a suspended child.
enum : std::uint32_t { awaiting = 0, released = 1 };

// Everything the child reads, prepared before the clone, and what it writes.
struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;       // nullptr: unchanged
  const char* terminal = nullptr;  // nullptr: the three stream descriptors
  int streams[3] = {-1, -1, -1};
  int maxFd = 0;  // where closing descriptors one by one stops
  bool newSession = false;
  bool suspended = false;
  pid_t starter = 0;  // the starter's process; a suspended child ends without it

  // Written by the child and the kernel.
  std::int32_t childTid = 1;         // zeroed at execve or the child's end
  std::uint32_t release = awaiting;  // set by the starter
  std::int32_t failedAt = 0;         // a Stage, written last, before the child exits
  std::int32_t code = 0;             // errno of the failed step
};

constexpr std::size_t childStackSize = 64 * 1024;

#define VELMAR_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// A system call that leaves errno alone: the result, or -errno.
VELMAR_CHILD_CODE long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                               long e = 0, long f = 0) {
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
#else
#error "the child's raw system calls are written for x86-64 and AArch64"
#endif
}

// An argument as the kernel takes it: integers and pointers alike in one register.
template <typename T>
VELMAR_CHILD_CODE long word(T value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else {
    return static_cast<long>(value);
  }
}

template <typename... Args>
VELMAR_CHILD_CODE long raw(long number, Args... args) {
  return rawCall(number, word(args)...);
}

VELMAR_CHILD_CODE bool failed(long result) {
  return result < 0 && result > -4096;
}

[[noreturn]] VELMAR_CHILD_CODE void childFail(Plan& plan, Stage stage, long result) {
  plan.code = static_cast<std::int32_t>(-result);
  __atomic_store_n(&plan.failedAt, static_cast<std::int32_t>(stage), __ATOMIC_RELEASE);
  raw(SYS_exit_group, 127);
  __builtin_unreachable();
}

// A descriptor table of the child's own, in place of the starter's, with
// only descriptors 0 to 2: built by the kernel without copying the rest where
// it can (close_range with CLOSE_RANGE_UNSHARE, Linux 5.9), else copied whole.
VELMAR_CHILD_CODE void ownTable(Plan& plan) {
#ifdef SYS_close_range
  if (!failed(raw(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE))) return;
#endif
  const long r = raw(SYS_unshare, CLONE_FILES);
  if (failed(r)) childFail(plan, Stage::streams, r);
}

// Closes every descriptor above 2.
VELMAR_CHILD_CODE void closeAbove2(const Plan& plan) {
#ifdef SYS_close_range
  if (raw(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  for (int fd = 3; fd < plan.maxFd; ++fd)
    raw(SYS_close, fd);
}

// Waits until the starter sets the release word; ends the child when the
// starter is gone (its parent then changed), looking every 50 ms.
VELMAR_CHILD_CODE void awaitRelease(Plan& plan) {
  const timespec limit{0, 50 * 1000 * 1000};
  while (__atomic_load_n(&plan.release, __ATOMIC_ACQUIRE) != released) {
    raw(SYS_futex, &plan.release, FUTEX_WAIT_PRIVATE, awaiting, &limit, nullptr, 0);
    if (raw(SYS_getppid) != plan.starter) raw(SYS_exit_group, 127);
  }
}

// The child, from the clone to execve.
VELMAR_CHILD_CODE int childMain(void* arg) {
  Plan& plan = *static_cast<Plan*>(arg);
  // Before any other call that touches descriptors: until then the table is
  // the starter's.
  if (plan.terminal) ownTable(plan);

  // Every disposition back to its default: an ignored signal would stay
  // ignored across execve, and a handler of the starter must never run here.
  // The kernel's all-zero sigaction is SIG_DFL without flags on every layout;
  // the raw call also reaches the signals the C library keeps for itself.
  // Every signal stays blocked (the starter blocked them for the clone) until
  // just before execve.
  const unsigned long zero[8] = {};
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) raw(SYS_rt_sigaction, sig, zero, nullptr, _NSIG / 8);
  }
  long r;
  if (plan.newSession && failed(r = raw(SYS_setsid))) childFail(plan, Stage::session, r);

  int streams[3] = {plan.streams[0], plan.streams[1], plan.streams[2]};
  if (plan.terminal) {
    const long tty = raw(SYS_openat, AT_FDCWD, plan.terminal, O_RDWR | O_NOCTTY);
    if (failed(tty)) childFail(plan, Stage::terminal, tty);
    if (failed(r = raw(SYS_ioctl, tty, TIOCSCTTY, 0))) {
      childFail(plan, Stage::controllingTerminal, r);
    }
    streams[0] = streams[1] = streams[2] = static_cast<int>(tty);
  }
  // Each source is copied above 2 first, so that no dup3 below overwrites a
  // source still to be placed.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    const long fd = raw(SYS_fcntl, streams[i], F_DUPFD, 3);
    if (failed(fd)) childFail(plan, Stage::streams, fd);
    moved[i] = static_cast<int>(fd);
  }
  for (int i = 0; i < 3; ++i) {
    if (failed(r = raw(SYS_dup3, moved[i], i, 0))) childFail(plan, Stage::streams, r);
  }
  closeAbove2(plan);
  if (plan.dir && failed(r = raw(SYS_chdir, plan.dir))) childFail(plan, Stage::directory, r);

  if (plan.suspended) awaitRelease(plan);

  const unsigned long none[8] = {};
  raw(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, _NSIG / 8);
  r = raw(SYS_execve, plan.program, plan.argv, plan.envp);
  childFail(plan, Stage::exec, r);
}

#if defined(__GLIBC__)
// The C library's own entry: a sanitizer intercepts clone() and runs its fork
// hooks in the child, which would change the starter's state through the
// shared memory.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's name for it
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
constexpr auto cloneEntry = __clone;
#else
constexpr auto cloneEntry = ::clone;
#endif

std::uint64_t bootNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
         static_cast<std::uint64_t>(now.tv_nsec);
}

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

// The stack the last start handed back, kept for the next: mapping a stack
// for each start, and above all unmapping it (the kernel then flushes every
// CPU that runs one of the holder's threads), took longer than the start's
// own work before the clone.
std::atomic<void*> keptStack{nullptr};

// The child's stack: a mapping of its own, not heap, so that a burst of
// starts does not leave the pages children touched resident as free heap.
class ChildStack {
 public:
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // Only once the child no longer runs on it: it ran execve or ended.
  ~ChildStack() {
    if (base_ == nullptr) return;
    void* none = nullptr;
    if (!keptStack.compare_exchange_strong(none, base_)) ::munmap(base_, childStackSize);
  }
  // False (errno set) when the system has no memory for it.
  bool map() {
    base_ = keptStack.exchange(nullptr);
    if (base_ != nullptr) return true;
    void* mapped = ::mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return false;
    base_ = mapped;
    return true;
  }
  char* get() const { return static_cast<char*>(base_); }

 private:
  void* base_ = nullptr;
};

}  // namespace

struct SpawnedProcess::State {
  SpawnOptions options;
  std::vector<char*> argv;
  std::vector<char*> envp;
  Plan plan;
  ChildStack stack;
  pid_t pid = -1;                 // the child, until it is reaped
  bool awaitingRelease = false;   // a suspended child neither released nor cancelled
  std::uint64_t cloneBefore = 0;  // CLOCK_BOOTTIME, ns
  std::uint64_t cloneAfter = 0;

  // Clones the child, which then runs on its own; its pid, or -1 with errno set.
  pid_t runClone() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    cloneBefore = bootNanos();
    // A terminal child needs none of the starter's descriptors, so it shares
    // the table until it has made its own. The stream descriptors of any
    // other child are copied at the clone: the starter may close them as
    // soon as this returns.
    const int table = plan.terminal ? CLONE_FILES : 0;
    const pid_t cloned = cloneEntry(childMain, stack.get() + childStackSize,
                                    CLONE_VM | table | CLONE_CHILD_CLEARTID | SIGCHLD, &plan,
                                    nullptr, nullptr, &plan.childTid);
    const int err = errno;
    cloneAfter = bootNanos();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return cloned;
  }

  // Waits until the child no longer uses the shared memory: it ran execve, or
  // it ended. Whether it failed on the way.
  bool awaitChild() {
    for (;;) {
      const std::int32_t tid = __atomic_load_n(&plan.childTid, __ATOMIC_ACQUIRE);
      if (tid == 0) break;
      // The kernel's wake at execve or exit is a shared one.
      ::syscall(SYS_futex, &plan.childTid, FUTEX_WAIT, tid, nullptr, nullptr, 0);
    }
    return __atomic_load_n(&plan.failedAt, __ATOMIC_ACQUIRE) != 0;
  }

  // Kills a child that has not run its program yet and reaps it; whether it
  // had failed to set up.
  bool killUnreleased() {
    awaitingRelease = false;
    ::kill(pid, SIGKILL);
    const bool failedToSetUp = awaitChild();
    reapChild();
    return failedToSetUp;
  }

  base::Error failure() const {
    const int code = plan.code;
    switch (static_cast<Stage>(plan.failedAt)) {
      case Stage::none:
        break;
      case Stage::session:
        return base::Error::os(code, "setsid");
      case Stage::terminal:
        return base::Error::os(code, "open " + options.terminal);
      case Stage::controllingTerminal:
        return base::Error::os(code, "set controlling terminal");
      case Stage::streams:
        return base::Error::os(code, "set up standard streams");
      case Stage::directory:
        return base::Error::os(code, "chdir " + options.dir);
      case Stage::exec:
        break;
    }
    return base::Error::os(code, execContext());
  }

  std::string execContext() const {
    return options.execContext.value_or("exec " + options.program);
  }

  // Waits until the child ran execve or died: without a failure the program
  // runs (or the child was killed, which its exit tells); a child that failed
  // is reaped here.
  base::Error outcome() {
    if (!awaitChild()) return {};
    reapChild();
    return failure();
  }

  void reapChild() {
    reap(pid);
    pid = -1;
  }
};

SpawnedProcess::SpawnedProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
SpawnedProcess::SpawnedProcess(SpawnedProcess&&) noexcept = default;
SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&&) noexcept = default;

SpawnedProcess::~SpawnedProcess() {
  if (state_ && state_->awaitingRelease) (void)state_->killUnreleased();
}

pid_t SpawnedProcess::pid() const {
  return state_ ? state_->pid : -1;
}

std::pair<std::uint64_t, std::uint64_t> SpawnedProcess::clonedBetween() const {
  return {state_->cloneBefore, state_->cloneAfter};
}

base::Error SpawnedProcess::release() {
  State& s = *state_;
  if (!s.awaitingRelease) return {};
  s.awaitingRelease = false;
  // A child that died meanwhile shows as its end below, one that failed to
  // set up as its failure.
  __atomic_store_n(&s.plan.release, released, __ATOMIC_RELEASE);
  ::syscall(SYS_futex, &s.plan.release, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  return s.outcome();
}

base::Error SpawnedProcess::cancel() {
  State& s = *state_;
  if (!s.awaitingRelease) return {};
  if (!s.killUnreleased()) return {};
  return s.failure();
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

  plan.starter = ::getpid();

  if (!s.stack.map()) return base::Error::os(errno, "map child stack");
  const pid_t cloned = s.runClone();
  if (cloned < 0) return base::Error::os(errno, "clone");
  s.pid = cloned;
  if (o.suspended) {
    // The child sets itself up meanwhile; release() waits for it.
    s.awaitingRelease = true;
    return SpawnedProcess(std::move(state));
  }
  if (base::Error err = s.outcome()) return err;
  return SpawnedProcess(std::move(state));
}

}  // namespace velmar::platform
