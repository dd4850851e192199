// POSIX half of detach.h: the spawn primitive, into a new session.
#ifdef _WIN32
#error "detach_posix.cpp is for POSIX systems"
#endif

#include <sys/wait.h>

#include <array>
#include <cerrno>

#include "internal/detach/detach.h"
#include "internal/platform/spawn_posix.h"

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

  platform::SpawnOptions spawn;
  spawn.program = command.program;
  spawn.argv = command.args;
  spawn.env = command.env;
  spawn.dir = command.dir;
  spawn.stdinFd = streams[0];
  spawn.stdoutFd = streams[1];
  spawn.stderrFd = streams[2];
  spawn.newSession = true;
  base::Result<platform::SpawnedProcess> child = platform::spawnProcess(std::move(spawn));
  if (!child) return child.error();
  auto impl = std::make_unique<Child::Impl>();
  impl->pid = child->pid();
  return Child(std::move(impl));
}

}  // namespace velmar::detach
