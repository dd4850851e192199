// POSIX half of detach.h: fork and exec into a new session. Everything the
// child needs is prepared before the fork; between fork and exec the child
// makes only async-signal-safe calls and reports a failure over a
// close-on-exec pipe.
#ifdef _WIN32
#error "detach_posix.cpp is for POSIX systems"
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "internal/detach/detach.h"

namespace velmar::detach {

struct Child::Impl {
  pid_t pid = -1;
  bool reaped = false;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

std::int64_t Child::pid() const {
  return impl_ ? impl_->pid : -1;
}

base::Result<std::int64_t> Child::wait() {
  if (!impl_ || impl_->reaped) return base::Error("wait: the child was already waited for");
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::os(errno, "wait");
  }
  impl_->reaped = true;
  if (WIFEXITED(status)) return std::int64_t{WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return std::int64_t{128 + WTERMSIG(status)};
  return std::int64_t{-1};
}

std::optional<std::uint32_t> queryOwnJobLimits() {
  return std::nullopt;
}

namespace {

// What the child failed at before exec; sent to the parent with errno.
enum class Stage : int { session = 1, streams, directory, exec };

struct ChildFailure {
  Stage stage;
  int code;
};

// Closes every descriptor from `lowest` up, except `keep`.
void closeDescriptorsFrom(int lowest, int keep, int maxFd) {
#if defined(__linux__)
  bool done = keep <= lowest ||
              ::close_range(static_cast<unsigned>(lowest), static_cast<unsigned>(keep - 1), 0) == 0;
  if (done && ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0) return;
#endif
  for (int fd = lowest; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

[[noreturn]] void failChild(int reportFd, Stage stage) {
  ChildFailure failure{stage, errno};
  ssize_t ignored = ::write(reportFd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void execChild(const char* program, char* const* argv, char* const* envp,
                            const char* dir, const std::array<int, 3>& streams, int reportFd,
                            int maxFd) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP
  }
  if (::setsid() < 0) failChild(reportFd, Stage::session);

  // Move the streams above 2 first, so no dup2 below overwrites a source.
  std::array<int, 3> moved{};
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(streams[i], F_DUPFD, 3);
    if (moved[i] < 0) failChild(reportFd, Stage::streams);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) failChild(reportFd, Stage::streams);
  }
  closeDescriptorsFrom(3, reportFd, maxFd);

  if (dir[0] != '\0' && ::chdir(dir) < 0) failChild(reportFd, Stage::directory);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  failChild(reportFd, Stage::exec);
}

base::Error failureError(const ChildFailure& failure, const Command& command) {
  switch (failure.stage) {
    case Stage::session:
      return base::Error::os(failure.code, "setsid");
    case Stage::streams:
      return base::Error::os(failure.code, "set up standard streams");
    case Stage::directory:
      return base::Error::os(failure.code, "chdir " + command.dir);
    case Stage::exec:
      break;
  }
  return base::Error::os(failure.code, "exec " + command.program);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<Child> start(Command& command) {
  // Streams left unset read from or write to the null device.
  std::array<platform::File*, 3> given{command.stdinFile, command.stdoutFile, command.stderrFile};
  std::array<platform::File, 3> nulls;
  std::array<int, 3> streams{};
  for (int i = 0; i < 3; ++i) {
    if (given[i] && given[i]->valid()) {
      streams[i] = static_cast<int>(given[i]->get());
      continue;
    }
    base::Result<platform::File> null = platform::openNullDevice(i != 0);
    if (!null) return null.error();
    nulls[i] = std::move(null.value());
    streams[i] = static_cast<int>(nulls[i].get());
  }

  std::vector<std::string> args = command.args;
  if (args.empty()) args.push_back(command.program);
  std::vector<std::string> env = command.env;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  long openMax = ::sysconf(_SC_OPEN_MAX);
  int maxFd = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) : 65536;

  base::Result<platform::Pipe> report = platform::makePipe();
  if (!report) return report.error().wrap("pipe");
  // The write end must lie above the standard descriptors the child rebinds.
  int reportFd = ::fcntl(static_cast<int>(report->writeEnd.get()), F_DUPFD_CLOEXEC, 3);
  if (reportFd < 0) return base::Error::os(errno, "pipe");
  platform::File reportEnd(reportFd);
  (void)report->writeEnd.close();

  // Signals stay blocked across the fork so no handler runs in the child.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    execChild(command.program.c_str(), argv.data(), envp.data(), command.dir.c_str(), streams,
              reportFd, maxFd);
  }
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return base::Error::os(forkError, "fork");
  (void)reportEnd.close();

  // The pipe reaches end of file when exec succeeded; a failure report otherwise.
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    base::Result<std::size_t> n =
        report->readEnd.read(reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (!n || n.value() == 0) break;
    got += n.value();
  }
  if (got == sizeof failure) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failureError(failure, command);
  }
  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  return Child(std::move(impl));
}

}  // namespace velmar::detach
