// POSIX half of child.h.
//
// A child is started directly by the spawn primitive as the leader of a new
// session, with its standard fds (or its terminal, opened by name as its
// controlling terminal), default signal dispositions, an empty signal mask
// and its own environment, and waits before execve until adopt() has asked
// the cancel probe. The session stands in for the child's job: Kill reaches
// every process in it, whatever process group it moved to, and the
// descendants check asks whether any of them is still running. A process that
// started a session of its own has left the job.
#ifdef _WIN32
#error "child_posix.cpp is for POSIX systems"
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/holder/child.h"
#include "internal/holder/pty_posix.h"
#include "internal/platform/spawn_posix.h"
#include "internal/proctree/killtree.h"
#include "internal/proctree/procfs_posix.h"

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
  // What the last kill found of the session, for descendants(), which runs
  // on another task: none, every process signalled, or some that refused.
  enum KillOutcome : int { notKilled, allSignalled, someRefused };
  std::atomic<int> killOutcome{notKilled};
  // What the start leaves (the child's stack and the plan it read), let go by
  // settleStart() once the start is answered.
  std::optional<platform::SpawnedProcess> spawned;
};

namespace {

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

void reap(sysProcess& sys, int options) {
  if (sys.reaped) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(sys.pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r != 0) sys.reaped = true;  // reaped, or not ours to reap (ECHILD)
}

// The child's creation time, known from the moment of its clone but for the
// rare clone that straddles a clock tick; /proc tells then.
base::Result<std::uint64_t> childStart(const platform::SpawnedProcess& child) {
  const auto [before, after] = child.clonedBetween();
  if (std::optional<std::uint64_t> ticks = proctree::startTicksBetween(before, after)) {
    return proctree::creationTime(*ticks);
  }
  return processStart(child.pid());
}

// Records the creation time and asks the cancel probe while the child sets
// itself up, then lets it run its program; on failure the child has been
// killed (before it ran anything) and reaped. A failure of the child's own
// set-up comes first, as when it had failed before the probe was asked. A
// failure to set up or to exec is introduced by `execFailure` when it is
// given.
base::Error adopt(process& proc, platform::SpawnedProcess& child, const CancelProbe& cancel,
                  std::string_view execFailure = {}) {
  sysProcess& sys = *proc.sys;
  const auto introduced = [&](const base::Error& err) {
    return execFailure.empty() ? err : err.wrap(execFailure);
  };
  auto started = childStart(child);
  base::Error refused;
  if (!started) {
    refused = started.error();
  } else if (cancel && cancel()) {
    refused = base::Error("start cancelled by kill");
  }
  if (refused) {
    base::Error setUp = child.cancel();
    sys.reaped = true;
    return setUp ? introduced(setUp) : refused;
  }
  proc.pidStart = *started;
  base::Error err = child.release();
  if (!err) return {};
  sys.reaped = true;
  return introduced(err);
}

std::unique_ptr<process> newProcess(pid_t pid) {
  auto proc = std::make_unique<process>();
  proc->pid = pid;
  proc->sys.reset(new sysProcess);
  proc->sys->pid = pid;
  return proc;
}

// The spawn of a channel child: its own session, waiting for adopt().
platform::SpawnOptions childSpawn(const StartOptions& options) {
  platform::SpawnOptions spawn;
  spawn.program = options.argv.front();
  spawn.argv = options.argv;
  spawn.env = childEnvironment(options.env);
  spawn.dir = options.dir;
  spawn.newSession = true;
  spawn.suspended = true;
  return spawn;
}

// Ends every process of the child's session: its own group at once, then,
// found in one pass over the process table, every other group of the
// session as a whole (a group never spans sessions, and a signal to a group
// reaches a process forked into it meanwhile) and each process on its own,
// which tells whether it could be signalled. Another pass follows only when
// one found a group not signalled before, which may have made a group of its
// own meanwhile. Whether some process refused the signal; none when the
// process table could not be read.
std::optional<bool> killSession(pid_t session) {
  constexpr int maxPasses = 8;
  (void)::kill(-session, SIGKILL);
  std::vector<pid_t> groups{session};
  bool refused = false;
  for (int pass = 0; pass < maxPasses; ++pass) {
    bool found = false;
    base::Error err = proctree::scanProcesses([&](const proctree::ProcStat& st) {
      if (st.session != session || st.ended()) return;
      if (std::find(groups.begin(), groups.end(), st.group) == groups.end()) {
        (void)::kill(-st.group, SIGKILL);
        groups.push_back(st.group);
        found = true;
      }
      if (::kill(st.pid, SIGKILL) != 0 && errno == EPERM) refused = true;
    });
    if (err) return std::nullopt;
    if (!found) break;
  }
  return refused;
}

}  // namespace

// Opened without blocking, so that a FIFO cannot hold up the start, and
// never as the holder's controlling terminal. A named pipe is refused: a
// writer on it blocks whenever nobody reads.
base::Result<outputFile> openOutput(const std::string& path) {
  const std::string context = "open " + path;
  if (holdsNul(path)) return base::Error::os(EINVAL, context);
  const base::Error namedPipe(context + ": a named pipe cannot take a channel's output");
  constexpr int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int w = ::open(path.c_str(), O_WRONLY | O_APPEND | flags);
  if (w < 0) {
    const int err = errno;
    struct stat st {};
    // A FIFO without a reader refuses a non-blocking writer.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return namedPipe;
    return base::Error::os(err, context);
  }
  outputFile out{platform::File(w), {}};
  struct stat st {};
  if (::fstat(w, &st) != 0) return base::Error::os(errno, context);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return namedPipe;
  // The child writes as it would to any file: blocking.
  const int status = ::fcntl(w, F_GETFL);
  if (status < 0 || ::fcntl(w, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return base::Error::os(errno, context);
  }
  int r = ::open(path.c_str(), O_RDONLY | flags);
  if (r < 0) return base::Error::os(errno, context);
  out.read = platform::File(r);
  return out;
}

void sysProcessDeleter::operator()(sysProcess* sys) const {
  // Never kills: a child that still runs goes on running.
  if (sys) reap(*sys, WNOHANG);
  delete sys;
}

base::Result<std::unique_ptr<process>> startPipe(const CancelProbe& cancel,
                                                 const StartOptions& options) {
  auto outputs = openPipeOutputs(options);
  if (!outputs) return outputs.error();
  outputFile* out = &outputs->out;
  outputFile* err = &outputs->err;

  platform::File childStdin;
  platform::File holderStdin;
  if (options.stdinPipe) {
    auto p = platform::makePipe();
    if (!p) return p.error();
    childStdin = std::move(p->readEnd);
    holderStdin = std::move(p->writeEnd);
  } else {
    auto null = platform::openNullDevice(false);
    if (!null) return null.error();
    childStdin = std::move(*null);
  }

  platform::SpawnOptions spawn = childSpawn(options);
  spawn.stdinFd = static_cast<int>(childStdin.get());
  spawn.stdoutFd = static_cast<int>(out->write.get());
  spawn.stderrFd = static_cast<int>(err->write.get());
  auto child = platform::spawnProcess(std::move(spawn));
  // The child has its own copies now, or there is no child.
  (void)childStdin.close();
  (void)out->write.close();
  (void)err->write.close();
  if (!child) return child.error();

  auto proc = newProcess(child->pid());
  if (base::Error e = adopt(*proc, *child, cancel)) return e;
  proc->sys->spawned = std::move(*child);
  if (holderStdin.valid())
    proc->stdinPipe = std::make_unique<platform::File>(std::move(holderStdin));
  proc->readers.push_back(std::move(out->read));
  proc->readers.push_back(std::move(err->read));
  return proc;
}

base::Result<std::unique_ptr<process>> startTerminal(const CancelProbe& cancel,
                                                     const StartOptions& options) {
  auto pty = openPty(options.size.first, options.size.second);
  if (!pty) return pty.error().wrap("failed to create pseudo console");

  platform::SpawnOptions spawn = childSpawn(options);
  spawn.terminal = pty->slaveName;
  spawn.execContext = "";  // "failed to create process: No such file or directory"
  auto child = platform::spawnProcess(std::move(spawn));
  if (!child) return child.error().wrap("failed to create process");

  auto proc = newProcess(child->pid());
  if (base::Error e = adopt(*proc, *child, cancel, "failed to create process")) return e;
  proc->sys->spawned = std::move(*child);
  proc->pty = std::move(pty->console);
  proc->conpty = true;
  return proc;
}

void process::settleStart() {
  if (sys) sys->spawned.reset();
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
  // The child's session is its job (the child leads it, so the session and
  // the child's own group carry its pid).
  if (std::optional<bool> refused = killSession(sys->pid)) {
    sys->killOutcome = *refused ? sysProcess::someRefused : sysProcess::allSignalled;
    return;
  }
  if (::kill(-sys->pid, SIGKILL) == 0) return;
  if (proctree::KillTree(static_cast<std::uint32_t>(sys->pid)).ok()) return;
  ::kill(sys->pid, SIGKILL);
}

void process::hangUp() {
  if (!sys || sys->reaped) return;
  if (pty) {
    // What the kernel does when a terminal hangs up: SIGHUP, then SIGCONT,
    // to the session leader and to the terminal's foreground group (a shell
    // passes the hang-up on to its other jobs).
    pid_t foreground = 0;
    if (auto st = proctree::readProcStat(sys->pid)) foreground = st->terminalGroup;
    for (int sig : {SIGHUP, SIGCONT}) {
      (void)::kill(sys->pid, sig);
      if (foreground > 0 && foreground != sys->pid) (void)::kill(-foreground, sig);
    }
    return;
  }
  // A pipe child is asked to stop, with the processes of its group.
  for (int sig : {SIGTERM, SIGCONT}) {
    if (::kill(-sys->pid, sig) != 0) (void)::kill(sys->pid, sig);
  }
}

bool process::descendants() {
  if (!sys) return false;
  // After a kill of the whole session, what outlived the child is what
  // refused the signal; the kill's pass has answered that already.
  const int killed = sys->killOutcome.load();
  if (killed != sysProcess::notKilled) return killed == sysProcess::someRefused;
  // Any process of the child's session still running, other than the child.
  bool active = false;
  base::Error err = proctree::scanProcesses([&](const proctree::ProcStat& st) {
    if (st.session == sys->pid && st.pid != sys->pid && !st.ended()) active = true;
  });
  if (!err) return active;
  return hasChildren(pid, pidStart);
}

void process::release() {
  if (!sys) return;
  // An exited or killed child is reaped now; one that still runs is left.
  reap(*sys, sys->waited || sys->killSent ? 0 : WNOHANG);
  sys->reaped = true;
}

bool hasChildren(std::int64_t pid, std::uint64_t start) {
  bool found = false;
  (void)proctree::scanProcesses([&](const proctree::ProcStat& st) {
    if (found || st.parentPid != pid || st.pid == pid) return;
    auto created = proctree::creationTime(st.startTicks);
    if (created && *created >= start) found = true;
  });
  return found;
}

base::Result<std::uint64_t> processStart(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return base::Error::os(ESRCH, "process " + std::to_string(pid));
  return proctree::started(static_cast<std::uint32_t>(pid));
}

std::int64_t currentProcessId() {
  return ::getpid();
}

}  // namespace velmar::holder
