// POSIX half of holder_process.h: the spawn primitive with pipes for stdin
// and stderr.
#ifdef _WIN32
#error "holder_process_posix.cpp is for POSIX systems"
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/platform/program.h"
#include "internal/platform/spawn_posix.h"
#include "internal/testing/holder_process.h"

namespace velmar::testing {

struct HolderProcess::Impl {
  pid_t pid = -1;
  int inputFd = -1;
  std::thread inputWriter;
  std::thread errorReader;
  std::thread reaper;  // blocks in waitpid for this one program
  std::mutex mu;
  std::condition_variable exited;
  std::string errorText;      // guarded by mu
  std::optional<int> status;  // guarded by mu; the exit code once reaped

  ~Impl() {
    bool reaped;
    {
      std::lock_guard lock(mu);
      reaped = status.has_value();
    }
    // The pid stays ours until the reaper has collected it, so this kill
    // cannot reach another process.
    if (!reaped) ::kill(pid, SIGKILL);
    if (reaper.joinable()) reaper.join();
    if (inputWriter.joinable()) inputWriter.join();
    if (inputFd >= 0) ::close(inputFd);
    if (errorReader.joinable()) errorReader.join();
  }

  void reap() {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) {
        st = -1;
        break;
      }
    }
    std::lock_guard lock(mu);
    status = st == -1 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    exited.notify_all();
  }
};

bool HolderProcess::supported() {
  return true;
}

base::Result<std::unique_ptr<HolderProcess>> HolderProcess::start(
    const std::string& program, std::string_view input, const std::vector<std::string>& args,
    bool keepInputOpen) {
  // A program that exits without reading all its input must make the write
  // fail (EPIPE), not end the test process.
  static const bool ignoringSigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignoringSigpipe;
  int in[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Error::os(errno, "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Error::os(e, "pipe");
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    const int e = errno;
    for (int fd : {in[0], in[1], err[0], err[1]})
      ::close(fd);
    return base::Error::os(e, "open /dev/null");
  }
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.argv.push_back(program);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = platform::environment();
  spawn.stdinFd = in[0];
  spawn.stdoutFd = null;
  spawn.stderrFd = err[1];
  // In the test's session, so that ending the test run reaches it too.
  spawn.newSession = false;
  auto started = platform::spawnProcess(std::move(spawn));
  ::close(null);
  ::close(in[0]);
  ::close(err[1]);
  if (!started) {
    ::close(in[1]);
    ::close(err[0]);
    return started.error();
  }
  const pid_t pid = started->pid();
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  Impl* raw = impl.get();
  impl->reaper = std::thread([raw] { raw->reap(); });
  const int errFd = err[0];
  impl->errorReader = std::thread([raw, errFd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(raw->mu);
      raw->errorText.append(buf, static_cast<std::size_t>(n));
    }
    ::close(errFd);
  });
  const int inFd = in[1];
  if (keepInputOpen) {
    impl->inputFd = inFd;
    if (!input.empty()) {
      auto process = std::make_unique<HolderProcess>(std::move(impl));
      if (auto e = process->writeInput(input)) return e;
      return process;
    }
  } else {
    // A writer of its own: a large document fills the pipe before the
    // program reads it.
    impl->inputWriter = std::thread([inFd, data = std::string(input)] {
      std::string_view rest = data;
      while (!rest.empty()) {
        ssize_t n = ::write(inFd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program stopped reading
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(inFd);
    });
  }
  return std::make_unique<HolderProcess>(std::move(impl));
}

HolderProcess::HolderProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HolderProcess::~HolderProcess() = default;

base::Error HolderProcess::writeInput(std::string_view data) {
  if (impl_->inputFd < 0) return base::Error("input is closed");
  while (!data.empty()) {
    ssize_t n = ::write(impl_->inputFd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::os(errno, "write input");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void HolderProcess::closeInput() {
  if (impl_->inputFd >= 0) ::close(impl_->inputFd);
  impl_->inputFd = -1;
}

base::Result<int> HolderProcess::wait(std::chrono::milliseconds timeout) {
  int code;
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->exited.wait_for(lock, timeout, [&] { return impl_->status.has_value(); })) {
      return base::Error("program still running", base::ErrorKind::timeout);
    }
    code = *impl_->status;
  }
  // Standard error ends with the program (its children never get it).
  if (impl_->errorReader.joinable()) impl_->errorReader.join();
  return code;
}

bool HolderProcess::running() {
  std::lock_guard lock(impl_->mu);
  return !impl_->status.has_value();
}

std::string HolderProcess::errorOutput() {
  std::lock_guard lock(impl_->mu);
  return impl_->errorText;
}

long HolderProcess::pid() const {
  return impl_->pid;
}

base::Error HolderProcess::limitOpenFiles(int count) {
  const rlimit limit{static_cast<rlim_t>(count), static_cast<rlim_t>(count)};
  if (::prlimit(impl_->pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
    return base::Error::os(errno, "prlimit");
  }
  return {};
}

}  // namespace velmar::testing
