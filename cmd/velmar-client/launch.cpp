#include "cmd/velmar-client/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "internal/base/quote.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/program.h"

extern char** environ;

namespace velmar::client {
namespace {

using base::Error;
using base::quote;
using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

std::string absolutePath(const std::string& name, const std::string& cwd) {
  if (platform::isAbsolutePosixPath(name)) return platform::cleanPosixPath(name);
  return platform::cleanPosixPath(cwd + "/" + name);
}

base::Result<std::string> resolveProgram(const std::string& program, const std::string& path,
                                         const std::string& cwd) {
  if (program.empty()) return Error("empty program name");
  if (program.find('/') != std::string::npos) {
    std::string full = absolutePath(program, cwd);
    if (!isExecutableFile(full)) {
      return Error("program " + quote(program) + " is not an executable file");
    }
    return full;
  }
  std::size_t from = 0;
  for (;;) {
    auto colon = path.find(':', from);
    std::string dir =
        path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string candidate = absolutePath((dir.empty() ? cwd : dir) + "/" + program, cwd);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return Error("program " + quote(program) + " not found in PATH");
}

base::Result<std::string> findHolder(const std::string& option) {
  if (!option.empty()) {
    if (!isExecutableFile(option))
      return Error("holder " + quote(option) + " is not an executable file");
    return option;
  }
  if (const char* env = std::getenv("VELMAR_HOLDER"); env && *env) {
    if (!isExecutableFile(env)) {
      return Error("VELMAR_HOLDER " + quote(env) + " is not an executable file");
    }
    return std::string(env);
  }
  auto self = platform::ownExecutablePath();
  if (!self) return self.error().wrap("find velmar-holder");
  std::string dir = dirName(*self);
  for (const std::string& candidate :
       {dir + "/velmar-holder", dir + "/../velmar-holder/velmar-holder"}) {
    if (isExecutableFile(candidate)) return platform::cleanPosixPath(candidate);
  }
  return Error("velmar-holder not found beside " + *self + " (set VELMAR_HOLDER or use --holder)");
}

std::vector<std::string> channelEnvironment(const std::vector<std::string>& base,
                                            const std::vector<std::string>& overrides,
                                            bool terminal) {
  auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (const auto& entry : base) {
    std::string key = keyOf(entry);
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const std::string& o) { return keyOf(o) == key; });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  if (terminal && std::none_of(env.begin(), env.end(),
                               [&](const std::string& e) { return keyOf(e) == "TERM"; })) {
    env.emplace_back("TERM=xterm-256color");
  }
  return env;
}

base::Result<std::string> currentDirectory() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Error::os(errno, "current directory");
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

base::Error launchHolder(const std::string& holder, const std::string& document,
                         Clock::time_point deadline) {
  auto pipe = platform::makePipe();
  if (!pipe) return pipe.error().wrap("start holder");
  int writeFd = static_cast<int>(pipe->writeEnd.get());
  int readFd = static_cast<int>(pipe->readEnd.get());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, readFd, STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The launcher must not inherit this program's ignored SIGPIPE and SIGXFSZ.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::string launch = "launch";
  char* argv[] = {const_cast<char*>(holder.c_str()), launch.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, holder.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::os(rc, "start " + holder);
  (void)pipe->readEnd.close();

  // The holder reads the document once the launcher has started it; write it
  // without blocking past the deadline.
  Error writeErr;
  ::fcntl(writeFd, F_SETFL, O_NONBLOCK);
  std::string_view rest = document;
  while (!rest.empty()) {
    ssize_t n = ::write(writeFd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      writeErr = Error::os(errno, "write launch document");
      break;
    }
    pollfd p{writeFd, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) == 0) {
      writeErr = Error("the holder did not read its launch document in time");
      break;
    }
  }
  (void)pipe->writeEnd.close();

  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return Error::os(errno, "wait for the holder launcher");
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Error("the holder launcher did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("the holder launcher failed (" +
                 (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status))) +
                 ")");
  }
  return writeErr;
}

}  // namespace velmar::client
