// Windows half of socket.h: stream sockets through Winsock, over the
// transport this program links (socket_transport_windows.h: AF_UNIX in
// shipped programs).
//
// A socket handle another thread may be blocked on is never closed: close()
// shuts the socket down and cancels its pending operations (CancelIoEx), and
// the destructor, which runs once nobody holds the object any more, releases
// the handle. Reads with a deadline wait in select() first.
#ifndef _WIN32
#error "socket_windows.cpp is for Windows"
#endif

#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>

#include "internal/base/handle_windows.h"
#include "internal/base/quote.h"
#include "internal/base/wide_windows.h"
#include "internal/platform/socket.h"
#include "internal/platform/socket_transport_windows.h"

namespace velmar::platform {

namespace {

using Clock = std::chrono::steady_clock;
using sockets::transport;

// Winsock is started once per process and stays up until it ends.
base::Error startWinsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return base::Error::os(result, "WSAStartup");
  return {};
}

base::Error closedError(std::string_view op) {
  return base::Error(std::string(op) + ": use of closed connection", base::ErrorKind::closed);
}

base::Error lastError(std::string_view context) {
  return base::Error::os(WSAGetLastError(), context);
}

// Whether `path` can name a socket: what fits an AF_UNIX address, whichever
// transport is linked, so that a path is good or bad alike on all of them.
bool pathFits(const std::string& path) {
  return !path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path);
}

SOCKET newSocket() {
  // Overlapped, so that CancelIoEx from another thread ends a blocked call
  // (blocking calls still work); never inherited by children.
  return WSASocketW(transport().family, SOCK_STREAM, 0, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void cancelPending(SOCKET s) {
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

// Which file a path names: its volume and its index on that volume, and,
// since a file system may give a new file the index of one removed just
// before, its size and times.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  DWORD sizeHigh = 0;
  DWORD sizeLow = 0;
  std::uint64_t created = 0;
  std::uint64_t written = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file at `path` itself, also when it is a socket file (a reparse point).
base::SnapshotHandle openSocketFile(const std::string& path, DWORD access) {
  return base::SnapshotHandle(CreateFileW(
      base::toWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::optional<FileIdentity> identityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return FileIdentity{info.dwVolumeSerialNumber,  info.nFileIndexHigh, info.nFileIndexLow,
                      info.nFileSizeHigh,         info.nFileSizeLow,   ticks(info.ftCreationTime),
                      ticks(info.ftLastWriteTime)};
}

std::optional<FileIdentity> socketFileIdentity(const std::string& path) {
  base::SnapshotHandle file = openSocketFile(path, FILE_READ_ATTRIBUTES);
  if (!file) return std::nullopt;
  return identityOf(file.get());
}

// Removes the socket file at `path` if it is still the one a listener made:
// a file that someone else has put at the path since is left alone. The
// check and the removal go through one handle, so they concern one file.
void removeSocketFile(const std::string& path, const std::optional<FileIdentity>& made) {
  if (!made) {
    // The file could not be identified when it was made: remove what is there.
    DeleteFileW(base::toWide(path).c_str());
    return;
  }
  base::SnapshotHandle file = openSocketFile(path, DELETE | FILE_READ_ATTRIBUTES);
  if (!file || identityOf(file.get()) != made) return;
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

struct Stream::Impl {
  explicit Impl(SOCKET socket) : s(socket) {}
  ~Impl() { closesocket(s); }

  const SOCKET s;
  std::atomic<bool> closed{false};
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

base::Result<std::shared_ptr<Stream>> Stream::connect(const std::string& path) {
  const std::string context = "dial unix " + base::quoteBounded(path);
  if (auto err = startWinsock()) return err.wrap(context);
  if (!pathFits(path)) return base::Error::os(WSAENAMETOOLONG, context);
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return lastError(context);
  auto impl = std::make_unique<Impl>(s);
  if (auto err = transport().connect(s, path)) return err.wrap(context);
  transport().configure(s);
  return std::make_shared<Stream>(std::move(impl));
}

base::Result<std::size_t> Stream::read(char* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  const int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  for (;;) {
    if (impl_->closed.load()) return closedError("read");
    if (const std::optional<MonoTime> readBy = readDeadline()) {
      const MonoTime deadline = *readBy;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return base::Error("read: i/o timeout", base::ErrorKind::timeout);
      }
      const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
      timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(impl_->s, &readable);
      int ready = select(0, &readable, nullptr, nullptr, &tv);
      if (ready == SOCKET_ERROR) {
        if (impl_->closed.load()) return closedError("read");
        return lastError("read");
      }
      if (ready == 0) continue;  // the deadline is checked at the top
    }
    int got = recv(impl_->s, dst, want, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (impl_->closed.load()) return closedError("read");
    if (got == 0) return std::size_t{0};
    if (WSAGetLastError() == WSAEINTR) continue;
    return lastError("read");
  }
}

base::Error Stream::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (impl_->closed.load()) return closedError("write");
    const int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    int put = send(impl_->s, data.data(), chunk, 0);
    if (put == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      if (impl_->closed.load()) return closedError("write");
      return lastError("write");
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// A socket here is written only by writeAll, which may wait.
base::Result<std::size_t> Stream::tryWrite(std::string_view data) {
  (void)data;
  if (impl_->closed.load()) return closedError("write");
  return std::size_t{0};
}

std::intptr_t Stream::native() const {
  return static_cast<std::intptr_t>(impl_->s);
}

void Stream::close() {
  if (impl_->closed.exchange(true)) return;
  shutdown(impl_->s, SD_BOTH);
  cancelPending(impl_->s);
}

struct Listener::Impl {
  Impl(SOCKET socket, std::string socketPath) : s(socket), path(std::move(socketPath)) {}
  ~Impl() { closesocket(s); }

  const SOCKET s;
  const std::string path;
  // The socket file this listener made, so that close() removes no other.
  std::optional<FileIdentity> made;
  std::atomic<bool> closed{false};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  close();
}

base::Result<std::unique_ptr<Listener>> Listener::listen(const std::string& path) {
  const std::string context = "listen unix " + base::quoteBounded(path);
  if (auto err = startWinsock()) return err.wrap(context);
  if (!pathFits(path)) {
    return base::Error::os(path.empty() ? WSAEINVAL : WSAENAMETOOLONG, context);
  }
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return lastError(context);
  auto impl = std::make_unique<Impl>(s, path);
  if (auto err = transport().bind(s, path)) return err.wrap(context + ": bind");
  impl->made = socketFileIdentity(path);
  if (::listen(s, SOMAXCONN) != 0) {
    base::Error err = lastError(context);
    removeSocketFile(path, impl->made);
    return err;
  }
  return std::make_unique<Listener>(std::move(impl));
}

base::Result<SOCKET> sockets::acceptConnection(SOCKET listener, const std::atomic<bool>& closed,
                                               AcceptCall call) {
  for (;;) {
    if (closed.load()) return base::Error("accept: listener closed", base::ErrorKind::closed);
    SOCKET s = call(listener);
    if (s != INVALID_SOCKET) return s;
    const int code = WSAGetLastError();
    if (closed.load()) return base::Error("accept: listener closed", base::ErrorKind::closed);
    // The client reset its connection before it was taken: that client is
    // gone, the next one is not.
    if (code == WSAECONNRESET) continue;
    return base::Error::os(code, "accept");
  }
}

base::Result<std::shared_ptr<Stream>> Listener::accept() {
  auto s = sockets::acceptConnection(impl_->s, impl_->closed, [](SOCKET listener) {
    return WSAAccept(listener, nullptr, nullptr, nullptr, 0);
  });
  if (!s) return s.error();
  SetHandleInformation(reinterpret_cast<HANDLE>(*s), HANDLE_FLAG_INHERIT, 0);
  transport().configure(*s);
  return std::make_shared<Stream>(std::make_unique<Stream::Impl>(*s));
}

void Listener::close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  shutdown(impl_->s, SD_BOTH);
  cancelPending(impl_->s);
  removeSocketFile(impl_->path, impl_->made);
}

}  // namespace velmar::platform
