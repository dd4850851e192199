#include "cmd/velmar-client/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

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
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
  fd_ = -1;
}

Output::Output(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return;  // a file never keeps us waiting
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
      own_ = true;
      return;
    }
  }
  // A socket, or no /proc: the shared description, non-blocking until we end.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    restoreFlags_ = flags;
  }
}

Output::~Output() {
  if (own_) ::close(fd_);
  if (restoreFlags_ >= 0) ::fcntl(fd_, F_SETFL, restoreFlags_);
}

void Output::write(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (pending() == 0) {
    pending_.clear();
    at_ = 0;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      failed_ = true;
      return;
    }
  }
  pending_.append(bytes);
}

bool Output::flush() {
  while (!failed_ && pending() > 0) {
    ssize_t n = ::write(fd_, pending_.data() + at_, pending());
    if (n > 0) {
      at_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    failed_ = true;
  }
  if (pending() == 0 || failed_) {
    pending_.clear();
    at_ = 0;
  }
  return pending() == 0;
}

bool Output::flushUntil(std::chrono::steady_clock::time_point deadline) {
  while (!flush()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) < 0 &&
        errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string Output::takePending() {
  std::string rest = pending_.substr(at_);
  pending_.clear();
  at_ = 0;
  return rest;
}

}  // namespace velmar::client
