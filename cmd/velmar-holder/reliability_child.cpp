// Channel programs for the fault and load tests; the first argument picks
// the behaviour:
//   stream N        writes records 0..N-1 of the numbered stream, then exits 0
//   flood           writes the numbered stream until it is killed
//   noread          says "ready" and never reads its input
//   closetty        says "closing", closes its standard handles, lives on
//   closestdin      closes its standard input, says "ready", lives on
//   forkbg PIDFILE  starts a process in a session of its own that keeps the
//                   terminal open, writes that process's pid to PIDFILE, exits 0
//   echoline        reads one line and writes "got LINE"
//   readline FILE   reads one line, puts it into FILE, lives on
//   cat             copies its input to its output until the input ends
//   sleep SECONDS   waits, then exits 0
//   exit CODE       exits with CODE
// Output to a terminal is made raw first, so that it arrives byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/velmar-holder/reliability_stream.h"

namespace {

void rawTerminal() {
  termios t{};
  if (::tcgetattr(1, &t) == 0) {
    ::cfmakeraw(&t);
    (void)::tcsetattr(1, TCSANOW, &t);
  }
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void say(const char* text) {
  (void)writeAll(1, text, std::strlen(text));
}

[[noreturn]] void liveOn() {
  for (;;)
    ::pause();
}

int stream(std::uint64_t records) {
  rawTerminal();
  constexpr std::size_t perWrite = 512;
  std::vector<char> buf(perWrite * velmar::reliability::recordSize);
  for (std::uint64_t n = 0; records == 0 || n < records;) {
    const std::size_t count =
        records == 0 ? perWrite
                     : static_cast<std::size_t>(std::min<std::uint64_t>(perWrite, records - n));
    velmar::reliability::fillRecords(buf.data(), n, count);
    if (!writeAll(1, buf.data(), count * velmar::reliability::recordSize)) return 1;
    n += count;
  }
  return 0;
}

int forkBackground(const std::string& pidFile) {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    const std::string tmp = pidFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) ::_exit(1);
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
    ::rename(tmp.c_str(), pidFile.c_str());
    ::close(ready[1]);
    liveOn();
  }
  ::close(ready[1]);
  char c;
  (void)::read(ready[0], &c, 1);  // end of file once the pid file is in place
  say("parent exits\n");
  return 0;
}

int echoLine() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n')
    line += c;
  say(("got " + line + "\n").c_str());
  return 0;
}

int readLine(const std::string& path) {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n' && c != '\r')
    line += c;
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 1;
  std::fputs(line.c_str(), f);
  std::fclose(f);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return 1;
  liveOn();
}

int copyInput() {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (!writeAll(1, buf, static_cast<std::size_t>(n))) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stream" && argc > 2) return stream(std::strtoull(argv[2], nullptr, 10));
  if (mode == "flood") return stream(0);
  if (mode == "noread") {
    say("ready\n");
    liveOn();
  }
  if (mode == "closetty") {
    say("closing\n");
    ::close(0);
    ::close(1);
    ::close(2);
    liveOn();
  }
  if (mode == "closestdin") {
    ::close(0);
    say("ready\n");
    liveOn();
  }
  if (mode == "forkbg" && argc > 2) return forkBackground(argv[2]);
  if (mode == "echoline") return echoLine();
  if (mode == "readline" && argc > 2) return readLine(argv[2]);
  if (mode == "cat") return copyInput();
  if (mode == "sleep" && argc > 2) {
    ::sleep(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  std::fprintf(stderr, "reliability_child: unknown mode\n");
  return 2;
}
