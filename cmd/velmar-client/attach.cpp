// attach: relays a terminal channel to the user's terminal and back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "cmd/velmar-client/commands.h"
#include "cmd/velmar-client/connected.h"
#include "cmd/velmar-client/terminal.h"
#include "internal/base/quote.h"

namespace velmar::client {
namespace {

using namespace std::chrono_literals;
using base::quote;
using holder::Frame;

constexpr auto detachTimeout = 10s;  // between two frames while waiting for Detached
constexpr std::string_view gapMarker = "[velmar: output lost here]";

int signalPipeWrite = -1;

void onSignal(int sig) {
  int saved = errno;
  auto b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipeWrite, &b, 1);
  errno = saved;
}

// Routes SIGWINCH, SIGINT, SIGTERM and SIGHUP into a pipe for the relay loop
// while it lives.
class SignalPipe {
 public:
  SignalPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = fds[0];
    signalPipeWrite = fds[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
      ::sigaction(sig, &sa, nullptr);
  }
  ~SignalPipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
      ::sigaction(sig, &sa, nullptr);
    if (read_ >= 0) ::close(read_);
    if (signalPipeWrite >= 0) ::close(signalPipeWrite);
    signalPipeWrite = -1;
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int fd() const { return read_; }

 private:
  static constexpr int kSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP};
  int read_ = -1;
};

// The user's side: channel output on standard output, marker lines in it,
// status lines on standard error; lines end in CR LF while the terminal is raw.
class Screen {
 public:
  void setRaw(bool raw) { raw_ = raw; }

  // False once standard output fails (the reader went away).
  bool output(std::string_view bytes) {
    if (bytes.empty()) return !failed_;
    if (!writeAll(STDOUT_FILENO, bytes)) failed_ = true;
    atLineStart_ = bytes.back() == '\n';
    return !failed_;
  }

  void marker(std::string_view text) {
    std::string line;
    if (!atLineStart_) line += eol();
    line.append(text);
    line += eol();
    if (!writeAll(STDOUT_FILENO, line)) failed_ = true;
    atLineStart_ = true;
  }

  void status(const std::string& text) {
    std::string line;
    bool shared = isTerminal(STDERR_FILENO) && isTerminal(STDOUT_FILENO);
    if (shared && !atLineStart_) line += eol();
    line += "[velmar: " + text + "]";
    line += eol();
    (void)writeAll(STDERR_FILENO, line);
    if (shared) atLineStart_ = true;
  }

 private:
  const char* eol() const { return raw_ ? "\r\n" : "\n"; }

  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool raw_ = false;
  bool atLineStart_ = true;
  bool failed_ = false;
};

// Reads frames out of a byte string (the spool).
class StringReader final : public base::ByteReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> read(char* dst, std::size_t n) override {
    n = std::min(n, data_.size());
    std::memcpy(dst, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

int msUntil(Clock::time_point t) {
  if (t == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

enum class End { none, detached, exited, closed, stalled };

}  // namespace

int runAttach(const Options& o) {
  ConnectedSession s;
  if (int rc = openSession(o.name, s)) return rc;
  AttachedMark attachedMark(s.paths);  // what sessions reports as attached
  const holder::Welcome& w = s.link->welcome();
  auto refuse = [&](const std::string& message) {
    return client::refuse(s, exitRequestFailed, message);
  };
  const holder::WelcomeChannel* ch = nullptr;
  if (o.channel) {
    ch = s.channel(*o.channel);
    std::string which = "channel " + std::to_string(*o.channel);
    if (!ch) return refuse("session " + quote(o.name) + " has no " + which);
    if (!ch->Conpty) return refuse(which + " is not a terminal channel (its output goes to files)");
  } else {
    for (const auto& c : w.Channels) {
      if (c.Conpty && c.Error.empty()) {
        ch = &c;
        break;
      }
    }
    if (!ch) {
      return refuse("session " + quote(o.name) + " has no terminal channel (add one with: " +
                    "velmar-client spawn " + o.name + " -- PROGRAM)");
    }
  }
  const std::uint32_t id = ch->ID;
  const bool lostBefore = ch->Gap;
  s.spool->forget(id);  // its loss is shown here, in place

  Screen screen;
  const bool tty = isTerminal(STDIN_FILENO);
  RawMode raw;
  SignalPipe signals;
  if (tty) {
    if (auto err = raw.enter(STDIN_FILENO)) return refuse(err.text());
    screen.setRaw(true);
  }
  std::string attached = "attached to session " + o.name + ", channel " + std::to_string(id);
  if (tty && o.detachKey != noDetachKey)
    attached += "; " + describeDetachKey(o.detachKey) + " detaches";
  screen.status(attached);

  auto sendResize = [&] {
    if (auto size = windowSize(STDIN_FILENO)) {
      holder::Resize r{size->cols, size->rows};
      (void)s.link->send(holder::FrameResize, id, holder::MarshalJSON(r));
    }
  };
  if (tty) sendResize();

  // Output that other commands received while nobody was attached comes first.
  if (auto older = spoolTake(s.paths.spool(id)); !older) {
    screen.status("could not read the kept output: " + older.error().text());
  } else {
    StringReader reader(*older);
    for (auto f = holder::ReadFrame(reader); f; f = holder::ReadFrame(reader)) {
      if (f->Type == holder::FrameOutput) screen.output(f->Payload);
      if (f->Type == holder::FrameGap) screen.marker(gapMarker);
    }
  }
  if (lostBefore) screen.marker(gapMarker);

  End end = End::none;
  bool detaching = false;
  bool stdinOpen = true;
  bool caughtUp = false;
  holder::Exit exitReport;
  Clock::time_point detachAt = Clock::time_point::max();
  if (o.detachAfterSeconds > 0) {
    detachAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(o.detachAfterSeconds));
  }
  Clock::time_point stallAt = Clock::time_point::max();

  auto beginDetach = [&] {
    if (detaching) return;
    detaching = true;
    stallAt = Clock::now() + detachTimeout;
    if (s.link->send(holder::FrameDetach, 0)) end = End::closed;
  };
  auto sendInput = [&](std::string_view bytes) {
    if (!bytes.empty() && s.link->send(holder::FrameInput, id, bytes)) end = End::closed;
  };

  auto handle = [&](base::Result<Frame>& item) {
    if (!item) {
      end = End::closed;
      return;
    }
    Frame& f = *item;
    if (detaching) stallAt = Clock::now() + detachTimeout;
    switch (f.Type) {
      case holder::FrameOutput:
        if (f.Channel != id) {
          s.spool->keep(f);
        } else if (!screen.output(f.Payload)) {
          beginDetach();
        }
        break;
      case holder::FrameGap:
        if (f.Channel != id) {
          s.spool->keep(f);
        } else {
          screen.marker(gapMarker);
        }
        break;
      case holder::FrameExit:
        if (f.Channel == id && !holder::DecodeExit(f.Payload, exitReport)) {
          (void)s.link->send(holder::FrameExitAck, id);
          end = End::exited;
        }
        break;
      case holder::FrameCaughtUp:
        // Said to scripts only: on a terminal it would split the replayed prompt.
        if (!caughtUp && !tty) screen.status("caught up");
        caughtUp = true;
        break;
      case holder::FrameDetached:
        end = End::detached;
        break;
      default:
        break;
    }
  };

  char buf[65536];
  while (end == End::none) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {s.link->readyFd(), POLLIN, 0};
    fds[n++] = {signals.fd(), POLLIN, 0};
    if (stdinOpen && !detaching) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    int timeout = msUntil(detaching ? stallAt : detachAt);
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) break;
    auto now = Clock::now();
    if (!detaching && now >= detachAt) beginDetach();
    if (detaching && now >= stallAt) end = End::stalled;

    // Always looked at: a signal that arrived with the input is handled only
    // as poll returns, after it reported the input alone, and must go first
    // (a Resize before the keys typed after it).
    {
      unsigned char sig[64];
      ssize_t got = ::read(signals.fd(), sig, sizeof sig);
      for (ssize_t i = 0; i < got; ++i) {
        if (sig[i] == SIGWINCH) {
          if (tty) sendResize();
        } else {
          beginDetach();
        }
      }
    }
    if (n > 2 && fds[2].revents != 0) {
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got > 0) {
        std::string_view input(buf, static_cast<std::size_t>(got));
        auto key = tty && o.detachKey != noDetachKey ? input.find(static_cast<char>(o.detachKey))
                                                     : std::string_view::npos;
        sendInput(input.substr(0, key));
        if (key != std::string_view::npos) beginDetach();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        stdinOpen = false;
        if (tty) beginDetach();  // the terminal went away
      }
    }
    while (end == End::none) {
      auto item = s.link->tryNext();
      if (!item) break;
      handle(*item);
    }
  }

  raw.restore();
  screen.setRaw(false);
  switch (end) {
    case End::detached:
      screen.status("detached from session " + o.name);
      return exitOK;
    case End::exited:
      screen.status(describeExit(id, exitReport));
      return afterExitAck(s, id);
    case End::stalled:
      return fail(exitNotAnswering, "session " + quote(o.name) + ": holder stopped answering");
    case End::closed:
    case End::none:
      break;
  }
  screen.status("connection closed by the holder (another client took over, or the holder ended)");
  return exitFailure;
}

}  // namespace velmar::client
