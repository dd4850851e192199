// A full-screen program for the terminal tests: it takes over its terminal
// as an editor or a monitor does (the alternate screen, mouse reports,
// bracketed paste, application keys, a hidden cursor, a title, colours) and
// draws a screen that shows its size on every row, so that leftovers of an
// earlier size stand out. It redraws on SIGWINCH and on input; typed
// characters appear on the second row; "q" ends it and gives the terminal
// back.
//
//   velmar-fullscreen-helper [--flood BYTES [FILE]]
// --flood: before taking input, redraw until BYTES of output were written,
// then create FILE.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int wakeWrite = -1;

void onWinch(int) {
  int saved = errno;
  (void)!::write(wakeWrite, "w", 1);
  errno = saved;
}

bool writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string typed;
int winches = 0;  // size changes seen: the redraws a client asked for

std::string screen() {
  winsize ws{};
  ::ioctl(1, TIOCGWINSZ, &ws);
  const int cols = ws.ws_col > 0 ? ws.ws_col : 80, rows = ws.ws_row > 0 ? ws.ws_row : 24;
  const std::string size = std::to_string(cols) + "x" + std::to_string(rows);
  std::string out = "\x1b[0m\x1b[H\x1b[2J";
  auto row = [&](int r, const std::string& sgr, std::string text) {
    text = text.substr(0, static_cast<std::size_t>(cols - 1));
    text.resize(static_cast<std::size_t>(cols - 1), ' ');
    out += "\x1b[" + std::to_string(r) + ";1H" + sgr + text + "\x1b[0m\x1b[44m|\x1b[0m";
  };
  row(1, "\x1b[1;33m", "size " + size + ", redrawn " + std::to_string(winches) + " times");
  row(2, "", "input: " + typed);
  for (int r = 3; r < rows; ++r)
    row(r, "\x1b[3" + std::to_string(r % 7 + 1) + "m", "row " + std::to_string(r) + " of " + size);
  if (rows > 2) row(rows, "\x1b[7m", "bottom of " + size);
  out += "\x1b[2;" + std::to_string(8 + typed.size()) + "H";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long long flood = 0;
  const char* floodDone = nullptr;
  if (argc >= 3 && std::strcmp(argv[1], "--flood") == 0) flood = std::atoll(argv[2]);
  if (argc >= 4) floodDone = argv[3];

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  wakeWrite = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onWinch;
  ::sigaction(SIGWINCH, &sa, nullptr);

  termios saved{}, raw{};
  const bool tty = ::tcgetattr(0, &saved) == 0;
  if (tty) {
    raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
  }
  writeAll("helper started on the main screen\r\n");
  writeAll(
      "\x1b[?1049h\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?1h\x1b=\x1b[?25l\x1b]2;helper title\x07");
  for (long long written = 0; written < flood;) {
    const std::string s = screen();
    if (!writeAll(s)) return 1;
    written += static_cast<long long>(s.size());
  }
  writeAll(screen());
  if (floodDone) ::close(::open(floodDone, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {fds[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    bool redraw = false;
    if (p[1].revents != 0) {
      char drain[64];
      while (::read(fds[0], drain, sizeof drain) > 0) {
      }
      ++winches;
      redraw = true;
    }
    if (p[0].revents != 0) {
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == 'q') {
          writeAll("\x1b[?25h\x1b[?1l\x1b>\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1049l");
          writeAll("helper done\r\n");
          if (tty) ::tcsetattr(0, TCSANOW, &saved);
          return 0;
        }
        if (c == 0x1b) {
          // A key, a paste mark or a mouse report: skipped to its final byte.
          while (i + 1 < n && !((buf[i + 1] >= 'A' && buf[i + 1] <= 'Z') ||
                                (buf[i + 1] >= 'a' && buf[i + 1] <= 'z') || buf[i + 1] == '~')) {
            ++i;
          }
          ++i;
          continue;
        }
        if (c >= 0x20 && c < 0x7f) typed += c;
      }
      redraw = true;
    }
    if (redraw && !writeAll(screen())) return 1;
  }
}
