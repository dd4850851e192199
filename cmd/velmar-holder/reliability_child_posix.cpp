// POSIX half of the test child program (reliability_child.h).
#ifdef _WIN32
#error "reliability_child_posix.cpp is for POSIX systems"
#endif

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "cmd/velmar-holder/reliability_child.h"

namespace velmar::reliability {

void rawOutput() {
  termios t{};
  // Fails when the output is a pipe or a file, which then stays as it is.
  if (::tcgetattr(1, &t) == 0) {
    ::cfmakeraw(&t);
    (void)::tcsetattr(1, TCSANOW, &t);
  }
}

bool writeOutput(const char* p, std::size_t n) {
  while (n > 0) {
    // A write may take only part of the bytes: if 300 of 512 go out, the next round starts at byte
    // 300 with 212 left.
    const ssize_t w = ::write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::size_t readInput(char* p, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(0, p, n);
    // A signal that interrupts the read is not the end of input, so only this error is retried.
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

void closeInput() {
  ::close(0);
}

void leaveTerminal() {
  ::close(0);
  ::close(1);
  ::close(2);
}

bool replaceFile(const std::string& path, const std::string& content) {
  // The temporary file sits beside the target, hence on the same file system, where rename swaps
  // it in whole: a reader polling the path never sees half a pid.
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // Closing flushes the buffer and can fail itself. It comes first in the condition so that a
  // short write still closes the file.
  if (std::fclose(f) != 0 || !written) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool startBackground(const std::string& pidFile) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A session of its own, still holding the terminal.
    ::close(ready[0]);
    ::setsid();
    if (!replaceFile(pidFile, std::to_string(::getpid()) + "\n")) ::_exit(1);
    ::close(ready[1]);
    // Never returns, so the child cannot run on into the parent's half below.
    liveOn();
  }
  ::close(ready[1]);
  char c;
  (void)::read(ready[0], &c, 1);  // end of file once the pid file is in place
  return true;
}

void sleepSeconds(unsigned seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void liveOn() {
  for (;;)
    ::pause();
}

}  // namespace velmar::reliability

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  return velmar::reliability::runChild(std::vector<std::string>(argv + 1, argv + argc));
}
