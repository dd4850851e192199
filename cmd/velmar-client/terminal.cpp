#include "cmd/velmar-client/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace velmar::client {

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

std::optional<WindowSize> windowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

base::Error RawMode::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::Error::os(errno, "read terminal settings");
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  while (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    if (errno != EINTR) return base::Error::os(errno, "set terminal to raw mode");
  }
  saved_ = saved;
  fd_ = fd;
  return {};
}

void RawMode::restore() {
  if (fd_ < 0) return;
  while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
  }
  fd_ = -1;
}

}  // namespace velmar::client
