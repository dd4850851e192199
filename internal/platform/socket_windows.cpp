// Windows half of socket.h: AF_UNIX stream sockets through Winsock.
//
// A socket handle another thread may be blocked on is never closed: close()
// shuts the socket down and cancels its pending operations (CancelIoEx), and
// the destructor, which runs once nobody holds the object any more, releases
// the handle. Reads with a deadline wait in select() first.
#ifndef _WIN32
#error "socket_windows.cpp is for Windows"
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "internal/base/quote.h"
#include "internal/base/wide_windows.h"
#include "internal/platform/socket.h"

namespace velmar::platform {

namespace {

using Clock = std::chrono::steady_clock;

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

bool unixAddress(const std::string& path, sockaddr_un& addr, int& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<int>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

SOCKET newSocket() {
  // Overlapped, so that CancelIoEx from another thread ends a blocked call
  // (blocking calls still work); never inherited by children.
  return WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void cancelPending(SOCKET s) {
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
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
  sockaddr_un addr;
  int len = 0;
  if (!unixAddress(path, addr, len)) return base::Error::os(WSAENAMETOOLONG, context);
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return lastError(context);
  auto impl = std::make_unique<Impl>(s);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return lastError(context);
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
  std::atomic<bool> closed{false};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  close();
}

base::Result<std::unique_ptr<Listener>> Listener::listen(const std::string& path) {
  const std::string context = "listen unix " + base::quoteBounded(path);
  if (auto err = startWinsock()) return err.wrap(context);
  sockaddr_un addr;
  int len = 0;
  if (!unixAddress(path, addr, len)) {
    return base::Error::os(path.empty() ? WSAEINVAL : WSAENAMETOOLONG, context);
  }
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return lastError(context);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    base::Error err = lastError(context + ": bind");
    closesocket(s);
    return err;
  }
  if (::listen(s, SOMAXCONN) != 0) {
    base::Error err = lastError(context);
    closesocket(s);
    DeleteFileW(base::toWide(path).c_str());
    return err;
  }
  return std::make_unique<Listener>(std::make_unique<Impl>(s, path));
}

base::Result<std::shared_ptr<Stream>> Listener::accept() {
  for (;;) {
    if (impl_->closed.load())
      return base::Error("accept: listener closed", base::ErrorKind::closed);
    SOCKET s = WSAAccept(impl_->s, nullptr, nullptr, nullptr, 0);
    if (s == INVALID_SOCKET) {
      const int code = WSAGetLastError();
      if (impl_->closed.load()) {
        return base::Error("accept: listener closed", base::ErrorKind::closed);
      }
      return base::Error::os(code, "accept");
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return std::make_shared<Stream>(std::make_unique<Stream::Impl>(s));
  }
}

void Listener::close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  shutdown(impl_->s, SD_BOTH);
  cancelPending(impl_->s);
  DeleteFileW(base::toWide(impl_->path).c_str());
}

}  // namespace velmar::platform
