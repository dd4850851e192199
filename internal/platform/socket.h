// Unix-domain stream sockets: a listener bound to a path and the connected
// streams it accepts (or a client connects).
//
// Ownership: a Stream owns its socket. close() may be called from any task
// and makes a read or write blocked in another task fail; the OS descriptor
// itself is released only by the destructor, once no task can still use it
// (share the Stream through std::shared_ptr). A Listener owns its socket and
// its path: closing it removes the socket file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace velmar::platform {

using MonoTime = std::chrono::steady_clock::time_point;

class Stream final : public base::ByteReader {
 public:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Client side: connects to the socket at `path`.
  static base::Result<std::shared_ptr<Stream>> connect(const std::string& path);

  // Reads up to n bytes; 0 at end of stream. After the read deadline has
  // passed, fails with ErrorKind::timeout (a deadline is absolute: data that
  // trickles in does not extend it). After close(), fails with ErrorKind::closed.
  base::Result<std::size_t> read(char* dst, std::size_t n) override;

  // Writes all of data (partial writes continued). Never raises SIGPIPE.
  base::Error writeAll(std::string_view data);
  // Writes as much of data as the socket takes without waiting; how much
  // that was. Where a socket cannot be written without waiting, nothing is.
  base::Result<std::size_t> tryWrite(std::string_view data);

  void setReadDeadline(MonoTime deadline);
  void clearReadDeadline();

  // Idempotent; from any task.
  void close();

  // The OS socket (a descriptor on POSIX, a SOCKET on Windows), for a caller
  // that waits on it beside other handles. It stays owned by the Stream.
  std::intptr_t native() const;

 private:
  // The read deadline, if one is set; read() of each platform waits up to it.
  std::optional<MonoTime> readDeadline() const;

  std::unique_ptr<Impl> impl_;
  // Steady-clock ticks of the read deadline; 0 for none.
  std::atomic<MonoTime::rep> deadline_{0};
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on a new socket at `path` (used unchanged).
  static base::Result<std::unique_ptr<Listener>> listen(const std::string& path);

  // Waits for the next connection. Errors carry their ErrorKind: timeout,
  // interrupted (retry at once), resourceShortage (retry after a pause) or
  // closed (the listener was closed: stop).
  base::Result<std::shared_ptr<Stream>> accept();

  // Idempotent; from any task. Ends a blocked accept() and removes the socket file.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::platform
