// A client connection to a holder: connect, greet with the session's secret,
// take the Welcome, then send frames and receive them.
//
// Frames are read by a task of the link's own into a bounded queue, so that a
// caller can wait for one with a deadline or poll readyFd() beside its other
// descriptors (the terminal, a signal pipe).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to `socket`, sends Hello with `secret` and waits for the Welcome
  // until `deadline`.
  static std::unique_ptr<Link> open(const std::string& socket, const holder::Bytes& secret,
                                    Clock::time_point deadline, LinkError& failure);

  const holder::Welcome& welcome() const { return welcome_; }

  base::Error send(std::uint8_t type, std::uint32_t channel, std::string_view payload = {});

  // The next frame, waiting until `deadline`: ErrorKind::timeout when it
  // passes, ErrorKind::endOfStream when the holder closed the connection
  // cleanly, or the read error that ended it.
  base::Result<holder::Frame> next(Clock::time_point deadline);
  // The next frame if one is queued (or the end, once all frames are taken).
  std::optional<base::Result<holder::Frame>> tryNext();
  // Readable while frames or the end are waiting to be taken with tryNext().
  int readyFd() const { return wakeRead_; }

 private:
  Link() = default;
  void readLoop();
  void push(base::Result<holder::Frame> item);
  base::Result<holder::Frame> popLocked();

  std::shared_ptr<platform::Stream> stream_;
  holder::Welcome welcome_;
  std::thread reader_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<base::Result<holder::Frame>> queue_;  // guarded by mu_
  std::size_t queuedBytes_ = 0;                    // guarded by mu_
  bool reading_ = false;                           // guarded by mu_: the Welcome is in
  bool stopping_ = false;                          // guarded by mu_
};

}  // namespace velmar::client
