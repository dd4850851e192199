// A client connection to a holder: connect, greet with the session's secret,
// take the Welcome, then send frames and receive them.
//
// No task of its own: the socket is non-blocking, frames are decoded out of a
// read buffer, and frames to send wait in a write buffer. A command that asks
// and waits uses send() and next(); the attach loop polls fd() beside the
// terminal and moves bytes with pump() and tryNext() itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/holder/protocol.h"
#include "internal/platform/socket.h"

namespace velmar::client {

using Clock = std::chrono::steady_clock;

enum class LinkFailure {
  notAnswering,  // nothing listens on the socket, or no Welcome in time
  refused,       // the holder closed the connection without a Welcome
  other,
};

struct LinkError {
  LinkFailure failure = LinkFailure::other;
  base::Error error;
};

class Link {
 public:
  ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to `socket`, sends Hello with `secret` and waits for the Welcome
  // until `deadline`.
  static std::unique_ptr<Link> open(const std::string& socket, const holder::Bytes& secret,
                                    Clock::time_point deadline, LinkError& failure);

  const holder::Welcome& welcome() const { return welcome_; }

  // Sends a frame, waiting (bounded) while the holder does not read.
  base::Error send(std::uint8_t type, std::uint32_t channel, std::string_view payload = {});
  // Queues a frame without waiting; pump() writes it.
  void queue(std::uint8_t type, std::uint32_t channel, std::string_view payload = {});
  // Bytes queued and not yet written.
  std::size_t unsent() const { return out_.size() - outAt_; }

  // The next frame, waiting until `deadline`: ErrorKind::timeout when it
  // passes, ErrorKind::endOfStream when the holder closed the connection
  // cleanly, or the read error that ended it.
  base::Result<holder::Frame> next(Clock::time_point deadline);
  // The next frame if a whole one is buffered (or the end, once every frame
  // is taken; it is returned again on every later call). Never waits.
  std::optional<base::Result<holder::Frame>> tryNext();
  // Whether tryNext() has something without the socket being read.
  bool ready() const;

  // Reads what the socket has (`readable`, up to one buffer) and writes
  // what is queued while the socket takes it. Never waits. An error is the
  // write's; a failed or ended read shows through tryNext().
  base::Error pump(bool readable);

  // The socket, for poll(): POLLIN always, POLLOUT while unsent() > 0.
  int fd() const { return static_cast<int>(stream_->native()); }

 private:
  Link() = default;
  // Writes what is queued, waiting until `deadline` while the holder does not read.
  base::Error flush(Clock::time_point deadline);
  base::Error readSome();
  base::Error writeSome();
  std::optional<holder::Frame> decode(base::Error& err);

  std::shared_ptr<platform::Stream> stream_;
  holder::Welcome welcome_;
  std::unique_ptr<char[]> chunk_;  // what one read takes
  holder::Bytes in_;               // received, from inAt_ on not yet decoded
  std::size_t inAt_ = 0;
  holder::Bytes out_;  // queued, from outAt_ on not yet written
  std::size_t outAt_ = 0;
  base::Error end_;  // how the incoming stream ended, once it has
};

}  // namespace velmar::client
