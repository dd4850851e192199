// POSIX half of program.h.
#ifdef _WIN32
#error "program_posix.cpp is for POSIX systems"
#endif

#include <pwd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/platform/program.h"

extern char** environ;

namespace velmar::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

File standardInput() {
  return File(STDIN_FILENO);
}

base::Result<std::string> ownExecutablePath() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return base::Error::os(errno, "readlink /proc/self/exe");
  if (static_cast<std::size_t>(n) >= path.size())
    return base::Error("own executable path too long");
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    env.emplace_back(*e);
  return env;
}

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void resetInheritedSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void limitAllocatorArenas() {
#if defined(__GLIBC__)
  // Two heaps: the threads mostly wait on I/O, so they seldom contend.
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return {};
}

}  // namespace velmar::platform
