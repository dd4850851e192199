// POSIX pseudo console: a pseudo-terminal master behind the PseudoConsole
// interface.
#ifdef _WIN32
#error "pty_posix.cpp is for POSIX systems"
#endif

#include "internal/holder/pty_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

namespace velmar::holder {
namespace {

int fdOf(const platform::File& f) {
  return static_cast<int>(f.get());
}

base::Error setSize(int fd, std::int64_t cols, std::int64_t rows) {
  if (cols <= 0 || rows <= 0) return base::Error::os(EINVAL, "resize");
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(std::min<std::int64_t>(cols, USHRT_MAX));
  ws.ws_row = static_cast<unsigned short>(std::min<std::int64_t>(rows, USHRT_MAX));
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::Error::os(errno, "resize");
  return {};
}

}  // namespace

PtyConsole::PtyConsole(platform::File master, platform::Pipe wake)
    : master_(std::move(master)), wake_(std::move(wake)) {}

bool PtyConsole::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void PtyConsole::leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_) (void)master_.close();
}

base::Error PtyConsole::waitReady(short events) {
  struct pollfd fds[2] = {{fdOf(master_), events, 0}, {fdOf(wake_.readEnd), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::os(errno, "poll");
    }
    if (fds[1].revents != 0) return base::Error("pseudo console closed", base::ErrorKind::closed);
    if (fds[0].revents != 0) return {};  // ready, or an error the next call reports
  }
}

base::Result<std::size_t> PtyConsole::read(char* dst, std::size_t n) {
  if (!enter()) return base::Error("pseudo console closed", base::ErrorKind::closed);
  base::Result<std::size_t> result = std::size_t{0};
  for (;;) {
    ssize_t got = ::read(fdOf(master_), dst, n);
    if (got > 0) {
      // The terminal hands over what its line discipline has queued, often a
      // few KiB; what arrived meanwhile is taken along, so that a fast child
      // costs one append and one writer wake-up per full buffer rather than
      // per fragment. A little (a keystroke's echo) is all there is: it goes
      // on at once. An error here shows again on the next read.
      auto total = static_cast<std::size_t>(got);
      while (total >= fillAfter && total < n) {
        ssize_t more = ::read(fdOf(master_), dst + total, n - total);
        if (more <= 0) break;
        total += static_cast<std::size_t>(more);
      }
      result = total;
      break;
    }
    // Linux reports the last slave end closing as EIO; others as end of file.
    if (got == 0 || errno == EIO) {
      result = base::Error("end of terminal output", base::ErrorKind::endOfStream);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = base::Error::os(errno, "read pseudo console");
      break;
    }
    if (base::Error err = waitReady(POLLIN)) {
      result = err;
      break;
    }
  }
  leave();
  return result;
}

base::Error PtyConsole::waitReadable() {
  if (!enter()) return base::Error("pseudo console closed", base::ErrorKind::closed);
  base::Error result = waitReady(POLLIN);
  leave();
  return result;
}

base::Error PtyConsole::write(std::string_view data) {
  if (!enter()) return base::Error("pseudo console closed", base::ErrorKind::closed);
  base::Error result;
  while (!data.empty()) {
    ssize_t put = ::write(fdOf(master_), data.data(), data.size());
    if (put > 0) {
      data.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = base::Error::os(errno, "write pseudo console");
      break;
    }
    if ((result = waitReady(POLLOUT))) break;
  }
  leave();
  return result;
}

base::Result<std::size_t> PtyConsole::tryWrite(std::string_view data) {
  if (!enter()) return base::Error("pseudo console closed", base::ErrorKind::closed);
  base::Result<std::size_t> result = std::size_t{0};
  std::size_t total = 0;
  while (total < data.size()) {
    ssize_t put = ::write(fdOf(master_), data.data() + total, data.size() - total);
    if (put > 0) {
      total += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = base::Error::os(errno, "write pseudo console");
    }
    break;
  }
  if (result) result = total;
  leave();
  return result;
}

base::Error PtyConsole::resize(std::int64_t cols, std::int64_t rows) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Error("pseudo console closed", base::ErrorKind::closed);
  return setSize(fdOf(master_), cols, rows);
}

base::Error PtyConsole::close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // Wakes every task polling the master; the last one out closes it.
  char byte = 0;
  while (::write(fdOf(wake_.writeEnd), &byte, 1) < 0 && errno == EINTR) {
  }
  if (users_ == 0) return master_.close();
  return {};
}

namespace {

base::Result<PtyPair> openFreshPty(std::int64_t cols, std::int64_t rows) {
  int masterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (masterFd < 0) return base::Error::os(errno, "open pseudo-terminal");
  platform::File master(masterFd);
  if (::grantpt(masterFd) != 0 || ::unlockpt(masterFd) != 0) {
    return base::Error::os(errno, "unlock pseudo-terminal");
  }
  char name[128];
  if (int err = ::ptsname_r(masterFd, name, sizeof name); err != 0) {
    return base::Error::os(err, "name pseudo-terminal");
  }
  if (base::Error err = setSize(masterFd, cols, rows)) return err;
  int flags = ::fcntl(masterFd, F_GETFL);
  if (flags < 0 || ::fcntl(masterFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Error::os(errno, "set pseudo-terminal non-blocking");
  }
  auto wake = platform::makePipe();
  if (!wake) return wake.error();
  return PtyPair{std::make_unique<PtyConsole>(std::move(master), std::move(*wake)), name};
}

// One pair opened ahead of the next terminal start: opening the multiplexer
// is the costliest step of a start before the clone (60-110 us here), and a
// pair whose terminal no child has opened yet is as good as a fresh one.
// Never freed: the process's exit closes it, and no static destructor races a
// start on another thread.
struct SparePty {
  std::mutex mu;
  std::optional<PtyPair> pair;  // guarded by mu
};

SparePty& sparePty() {
  static auto* spare = new SparePty;
  return *spare;
}

}  // namespace

base::Result<PtyPair> openPty(std::int64_t cols, std::int64_t rows) {
  std::optional<PtyPair> spare;
  {
    std::lock_guard lock(sparePty().mu);
    spare.swap(sparePty().pair);
  }
  if (!spare) return openFreshPty(cols, rows);
  if (base::Error err = spare->console->resize(cols, rows)) return err;
  return std::move(*spare);
}

void prepareNextTerminal() {
  {
    std::lock_guard lock(sparePty().mu);
    if (sparePty().pair) return;
  }
  base::Result<PtyPair> opened =
      openFreshPty(defaultTerminalSize.first, defaultTerminalSize.second);
  if (!opened) return;  // the next start opens its own, or reports why it cannot
  std::lock_guard lock(sparePty().mu);
  if (!sparePty().pair) sparePty().pair = std::move(*opened);
}

}  // namespace velmar::holder
