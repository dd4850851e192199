#include "cmd/velmar-client/link.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmar::client {
namespace {

using base::Error;
using base::ErrorKind;
using holder::Frame;

// How far the reading task may run ahead of the caller.
constexpr std::size_t maxQueuedBytes = 4 << 20;

}  // namespace

std::unique_ptr<Link> Link::open(const std::string& socket, const holder::Bytes& secret,
                                 Clock::time_point deadline, LinkError& failure) {
  // Everything the link needs is made before the Hello: once the holder has
  // answered it, it sends the replay, and a failure then would lose it.
  std::unique_ptr<Link> link(new Link());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    failure = {LinkFailure::other, Error::os(errno, "pipe")};
    return nullptr;
  }
  link->wakeRead_ = fds[0];
  link->wakeWrite_ = fds[1];
  // Signals go to the caller's thread, whose loop handles them in order with
  // its input: the reading task runs with every signal blocked.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    link->reader_ = std::thread([l = link.get()] { l->readLoop(); });
  } catch (const std::system_error& e) {
    failure = {LinkFailure::other, Error::os(e.code().value(), "start the connection's reader")};
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!link->reader_.joinable()) return nullptr;

  auto stream = platform::Stream::connect(socket);
  if (!stream) {
    int code = stream.error().osCode();
    bool absent = code == ENOENT || code == ECONNREFUSED || code == ENOTSOCK;
    failure = {absent ? LinkFailure::notAnswering : LinkFailure::other, stream.error()};
    return nullptr;
  }
  link->stream_ = std::move(*stream);

  holder::Hello hello;
  hello.Secret = secret;
  holder::Bytes out;
  holder::appendFrame(out, holder::jsonFrame(holder::FrameHello, 0, hello));
  if (auto err = link->stream_->writeAll(out)) {
    failure = {LinkFailure::refused, err.wrap("send hello")};
    return nullptr;
  }

  link->stream_->setReadDeadline(deadline);
  auto first = holder::ReadFrame(*link->stream_);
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
  link->stream_->clearReadDeadline();
  {
    std::lock_guard lock(link->mu_);
    link->reading_ = true;
  }
  link->changed_.notify_all();
  return link;
}

Link::~Link() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (stream_) stream_->close();
  if (reader_.joinable()) reader_.join();
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

base::Error Link::send(std::uint8_t type, std::uint32_t channel, std::string_view payload) {
  holder::Bytes out;
  holder::appendFrame(out, type, channel, payload);
  return stream_->writeAll(out);
}

// The Welcome was read unbuffered, so nothing that follows it is lost when
// the rest of the connection is read through a buffer.
void Link::readLoop() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopping_ || reading_; });
    if (stopping_) return;
  }
  holder::BufferedReader reader(*stream_, 65536);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || queuedBytes_ < maxQueuedBytes; });
      if (stopping_) return;
    }
    auto frame = holder::ReadFrame(reader);
    bool end = !frame;
    push(std::move(frame));
    if (end) return;
  }
}

void Link::push(base::Result<Frame> item) {
  {
    std::lock_guard lock(mu_);
    if (item) queuedBytes_ += item->Payload.size() + holder::frameHeaderSize;
    queue_.push_back(std::move(item));
  }
  changed_.notify_all();
  char one = 1;
  // A full pipe already makes readyFd readable.
  (void)!::write(wakeWrite_, &one, 1);
}

// Takes the queue's head; the end of the connection stays queued, so every
// later call sees it too. Called with mu_ held.
base::Result<Frame> Link::popLocked() {
  if (!queue_.front()) return queue_.front();
  auto item = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= item->Payload.size() + holder::frameHeaderSize;
  return item;
}

base::Result<Frame> Link::next(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
    return Error("no answer from the holder in time", ErrorKind::timeout);
  }
  auto item = popLocked();
  lock.unlock();
  changed_.notify_all();
  return item;
}

std::optional<base::Result<Frame>> Link::tryNext() {
  char drain[256];
  while (::read(wakeRead_, drain, sizeof drain) > 0) {
  }
  std::unique_lock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto item = popLocked();
  if (!item) {
    // Keep readyFd readable, so that a poller comes back for the end.
    char one = 1;
    (void)!::write(wakeWrite_, &one, 1);
  }
  lock.unlock();
  changed_.notify_all();
  return item;
}

}  // namespace velmar::client
