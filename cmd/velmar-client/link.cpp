#include "cmd/velmar-client/link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace velmar::client {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::ErrorKind;
using holder::Frame;

constexpr std::size_t readChunk = 262144;
// While a send waits for the holder to read, what arrives meanwhile is
// buffered up to this much; beyond it the wait no longer reads.
constexpr std::size_t maxBufferedWhileSending = 32 << 20;
constexpr auto sendTimeout = 30s;

std::uint32_t be32(const char* p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

}  // namespace

std::unique_ptr<Link> Link::open(const std::string& socket, const holder::Bytes& secret,
                                 Clock::time_point deadline, LinkError& failure) {
  auto stream = platform::Stream::connect(socket);
  if (!stream) {
    int code = stream.error().osCode();
    bool absent = code == ENOENT || code == ECONNREFUSED || code == ENOTSOCK;
    failure = {absent ? LinkFailure::notAnswering : LinkFailure::other, stream.error()};
    return nullptr;
  }
  std::unique_ptr<Link> link(new Link());
  link->stream_ = std::move(*stream);
  int fd = link->fd();
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    failure = {LinkFailure::other, Error::os(errno, "set the socket non-blocking")};
    return nullptr;
  }

  holder::Hello hello;
  hello.Secret = secret;
  link->queue(holder::FrameHello, 0, holder::MarshalJSON(hello));
  if (auto err = link->flush(deadline)) {
    failure = {LinkFailure::refused, err.wrap("send hello")};
    return nullptr;
  }

  auto first = link->next(deadline);
  if (!first) {
    Error err = first.error();
    if (err.is(ErrorKind::timeout)) {
      failure = {LinkFailure::notAnswering, Error("no welcome from the holder in time")};
    } else if (err.is(ErrorKind::endOfStream) || err.is(ErrorKind::unexpectedEnd) ||
               err.osCode() == ECONNRESET || err.osCode() == EPIPE) {
      failure = {LinkFailure::refused, Error("the holder closed the connection without a welcome")};
    } else {
      failure = {LinkFailure::other, err.wrap("read welcome")};
    }
    return nullptr;
  }
  if (first->Type != holder::FrameWelcome) {
    failure = {LinkFailure::other,
               Error("unexpected first frame of type " + std::to_string(first->Type))};
    return nullptr;
  }
  if (auto err = holder::DecodeWelcome(first->Payload, link->welcome_)) {
    failure = {LinkFailure::other, err.wrap("welcome")};
    return nullptr;
  }
  return link;
}

void Link::queue(std::uint8_t type, std::uint32_t channel, std::string_view payload) {
  holder::appendFrame(out_, type, channel, payload);
}

base::Error Link::send(std::uint8_t type, std::uint32_t channel, std::string_view payload) {
  queue(type, channel, payload);
  return flush(Clock::now() + sendTimeout);
}

base::Error Link::flush(Clock::time_point deadline) {
  for (;;) {
    if (auto err = writeSome()) return err;
    if (unsent() == 0) return {};
    const bool reading = !end_ && in_.size() - inAt_ < maxBufferedWhileSending;
    pollfd p{fd(), static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    const int timeout = msUntil(deadline);
    if (timeout == 0) return Error("send: the holder did not read in time", ErrorKind::timeout);
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return Error::os(errno, "poll");
    if (reading && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) (void)readSome();
  }
}

base::Result<Frame> Link::next(Clock::time_point deadline) {
  for (;;) {
    if (auto item = tryNext()) return std::move(*item);
    pollfd p{fd(), static_cast<short>(POLLIN | (unsent() > 0 ? POLLOUT : 0)), 0};
    const int timeout = msUntil(deadline);
    if (timeout == 0 && Clock::now() >= deadline) {
      return Error("no answer from the holder in time", ErrorKind::timeout);
    }
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return Error::os(errno, "poll");
    if (ready > 0) (void)pump((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  }
}

bool Link::ready() const {
  const std::size_t have = in_.size() - inAt_;
  if (end_) return true;
  if (have < holder::frameHeaderSize) return false;
  const std::uint32_t length = be32(in_.data() + inAt_ + 5);
  return length > holder::maxFramePayload || have >= holder::frameHeaderSize + length;
}

std::optional<base::Result<Frame>> Link::tryNext() {
  Error err;
  if (auto frame = decode(err)) return base::Result<Frame>(std::move(*frame));
  if (err) end_ = err;
  if (!end_) return std::nullopt;
  if (end_.is(ErrorKind::endOfStream) && inAt_ < in_.size()) {
    end_ = Error("the holder closed the connection inside a frame", ErrorKind::unexpectedEnd);
  }
  return base::Result<Frame>(end_);
}

std::optional<Frame> Link::decode(base::Error& err) {
  const std::size_t have = in_.size() - inAt_;
  if (have < holder::frameHeaderSize) return std::nullopt;
  const char* p = in_.data() + inAt_;
  const std::uint32_t length = be32(p + 5);
  if (length > holder::maxFramePayload) {
    err = Error("holder frame too large");
    return std::nullopt;
  }
  if (have < holder::frameHeaderSize + length) return std::nullopt;
  Frame f;
  f.Type = static_cast<std::uint8_t>(p[0]);
  f.Channel = be32(p + 1);
  f.Payload.assign(p + holder::frameHeaderSize, length);
  inAt_ += holder::frameHeaderSize + length;
  if (inAt_ == in_.size()) {
    in_.clear();
    inAt_ = 0;
  }
  return f;
}

base::Error Link::pump(bool readable) {
  if (readable) (void)readSome();
  return writeSome();
}

base::Error Link::readSome() {
  if (end_) return {};
  // Room for one more chunk; what was decoded already makes way first.
  if (inAt_ > 0 && inAt_ >= in_.size() / 2) {
    in_.erase(0, inAt_);
    inAt_ = 0;
  }
  // Read into a buffer of its own: growing in_ by a chunk would clear the
  // chunk first, which costs more than a key's echo.
  if (!chunk_) chunk_ = std::make_unique<char[]>(readChunk);
  ssize_t got;
  do {
    got = ::recv(fd(), chunk_.get(), readChunk, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) in_.append(chunk_.get(), static_cast<std::size_t>(got));
  if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return {};
  end_ = got == 0 ? Error("the holder closed the connection", ErrorKind::endOfStream)
                  : Error::os(errno, "read");
  return end_;
}

base::Error Link::writeSome() {
  while (outAt_ < out_.size()) {
    ssize_t put =
        ::send(fd(), out_.data() + outAt_, out_.size() - outAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return Error::os(errno, "write");
    }
    outAt_ += static_cast<std::size_t>(put);
  }
  out_.clear();
  outAt_ = 0;
  return {};
}

}  // namespace velmar::client
