// POSIX half of socket.h: AF_UNIX stream sockets.
//
// A descriptor that another thread may be blocked on is never closed:
// close() shuts the socket down (which ends a blocked recv or send) and the
// destructor, which runs once nobody holds the Stream any more, releases the
// number. The listener waits in poll() beside a wake-up pipe, so that close()
// ends a blocked accept the same way on every POSIX system.
#ifdef _WIN32
#error "socket_posix.cpp is for POSIX systems"
#endif

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/base/quote.h"
#include "internal/platform/socket.h"

namespace velmar::platform {

namespace {

using Clock = std::chrono::steady_clock;

base::Error closedError(std::string_view op) {
  return base::Error(std::string(op) + ": use of closed connection", base::ErrorKind::closed);
}

// Fills `addr` for `path`; false when the path does not fit.
bool unixAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int newSocket() {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Milliseconds until `deadline` for poll(), rounded up so that poll never
// returns just before it; 0 once it has passed.
int pollTimeout(MonoTime deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

struct Stream::Impl {
  explicit Impl(int descriptor) : fd(descriptor) {}
  ~Impl() { ::close(fd); }

  const int fd;
  std::atomic<bool> closed{false};
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

base::Result<std::shared_ptr<Stream>> Stream::connect(const std::string& path) {
  const std::string context = "dial unix " + base::quoteBounded(path);
  sockaddr_un addr;
  socklen_t len = 0;
  if (!unixAddress(path, addr, len)) return base::Error::os(ENAMETOOLONG, context);
  int fd = newSocket();
  if (fd < 0) return base::Error::os(errno, context);
  auto impl = std::make_unique<Impl>(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A connect interrupted by a signal keeps going in the background.
    if (errno != EINPROGRESS) return base::Error::os(errno, context);
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) return base::Error::os(soErr, context);
  }
  return std::make_shared<Stream>(std::move(impl));
}

base::Result<std::size_t> Stream::read(char* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  for (;;) {
    if (impl_->closed.load()) return closedError("read");
    if (const std::optional<MonoTime> readBy = readDeadline()) {
      const MonoTime deadline = *readBy;
      const int timeout = pollTimeout(deadline);
      if (timeout == 0 && Clock::now() >= deadline) {
        return base::Error("read: i/o timeout", base::ErrorKind::timeout);
      }
      pollfd p{impl_->fd, POLLIN, 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return base::Error::os(errno, "read");
      }
      if (ready == 0) continue;  // the deadline is checked at the top
    }
    ssize_t got = ::recv(impl_->fd, dst, n, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    // A shutdown by close() looks like the end of the stream to recv.
    if (impl_->closed.load()) return closedError("read");
    if (got == 0) return std::size_t{0};
    if (errno == EINTR) continue;
    return base::Error::os(errno, "read");
  }
}

base::Error Stream::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (impl_->closed.load()) return closedError("write");
    ssize_t put = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (impl_->closed.load()) return closedError("write");
      return base::Error::os(errno, "write");
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

base::Result<std::size_t> Stream::tryWrite(std::string_view data) {
  std::size_t total = 0;
  while (total < data.size()) {
    if (impl_->closed.load()) return closedError("write");
    ssize_t put =
        ::send(impl_->fd, data.data() + total, data.size() - total, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (impl_->closed.load()) return closedError("write");
      return base::Error::os(errno, "write");
    }
    total += static_cast<std::size_t>(put);
  }
  return total;
}

std::intptr_t Stream::native() const {
  return static_cast<std::intptr_t>(impl_->fd);
}

void Stream::close() {
  if (impl_->closed.exchange(true)) return;
  ::shutdown(impl_->fd, SHUT_RDWR);
}

struct Listener::Impl {
  Impl(int descriptor, int wakeRead, int wakeWrite, std::string socketPath, dev_t dev, ino_t ino)
      : fd(descriptor),
        wakeR(wakeRead),
        wakeW(wakeWrite),
        path(std::move(socketPath)),
        device(dev),
        inode(ino) {}
  ~Impl() {
    ::close(fd);
    ::close(wakeR);
    ::close(wakeW);
  }

  const int fd;
  const int wakeR;
  const int wakeW;
  const std::string path;
  // Identity of the socket file this listener created, so that close()
  // never removes a file that someone else has put at the path since.
  const dev_t device;
  const ino_t inode;
  std::atomic<bool> closed{false};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  close();
}

base::Result<std::unique_ptr<Listener>> Listener::listen(const std::string& path) {
  const std::string context = "listen unix " + base::quoteBounded(path);
  sockaddr_un addr;
  socklen_t len = 0;
  if (!unixAddress(path, addr, len)) {
    return base::Error::os(path.empty() ? EINVAL : ENAMETOOLONG, context);
  }
  int fd = newSocket();
  if (fd < 0) return base::Error::os(errno, context);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::os(err, context + ": bind");
  }
  struct stat st {};
  if (::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Error::os(err, context);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Error::os(err, context);
  }
  // Non-blocking, so that a connection that goes away between poll and
  // accept makes accept fail with EAGAIN instead of hanging.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_unique<Listener>(
      std::make_unique<Impl>(fd, wake[0], wake[1], path, st.st_dev, st.st_ino));
}

base::Result<std::shared_ptr<Stream>> Listener::accept() {
  for (;;) {
    if (impl_->closed.load())
      return base::Error("accept: listener closed", base::ErrorKind::closed);
    pollfd p[2] = {{impl_->fd, POLLIN, 0}, {impl_->wakeR, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::os(errno, "accept");
    }
    if (impl_->closed.load() || (p[1].revents & POLLIN) != 0) {
      return base::Error("accept: listener closed", base::ErrorKind::closed);
    }
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
#ifdef SOCK_CLOEXEC
    int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = ::accept(impl_->fd, nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the peer left already
      return base::Error::os(errno, "accept");
    }
    // The accepted socket must block: reads and writes wait in the kernel.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_shared<Stream>(std::make_unique<Stream::Impl>(fd));
  }
}

void Listener::close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  const char byte = 1;
  (void)!::write(impl_->wakeW, &byte, 1);
  struct stat st {};
  if (::lstat(impl_->path.c_str(), &st) == 0 && st.st_dev == impl_->device &&
      st.st_ino == impl_->inode) {
    ::unlink(impl_->path.c_str());
  }
}

}  // namespace velmar::platform
