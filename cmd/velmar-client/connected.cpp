#include "cmd/velmar-client/connected.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "cmd/velmar-client/kept_screen.h"
#include "internal/base/quote.h"

namespace velmar::client {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using base::quote;

constexpr auto welcomeTimeout = 10s;    // connect, hello, Welcome
constexpr auto drainIdleTimeout = 10s;  // between two frames after a Detach
constexpr auto endTimeout = 15s;        // the holder closing after its last channel
constexpr auto claimTimeout = 15s;      // the connection lock: another command's connection
constexpr auto liveTimeout = 10s;       // the live lock: a displaced client writing what it kept

}  // namespace

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "velmar-client: %s\n", message.c_str());
  return code;
}

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string formatDuration(std::int64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%03lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

std::string describeExit(std::uint32_t channel, const holder::Exit& exit) {
  return "channel " + std::to_string(channel) + " exited: code " + std::to_string(exit.Code) +
         ", ran " + formatDuration(exit.DurationMs) +
         ", killed: " + (exit.Killed.empty() ? "no" : exit.Killed) +
         ", descendants: " + (exit.Descendants ? "still running" : "no");
}

std::vector<std::string> sessionVariables(std::vector<std::string> overrides,
                                          const std::string& session, std::uint32_t channel) {
  std::erase_if(overrides, [](const std::string& entry) {
    return entry.rfind("VELMAR_SESSION=", 0) == 0 || entry.rfind("VELMAR_CHANNEL=", 0) == 0;
  });
  overrides.push_back("VELMAR_SESSION=" + session);
  overrides.push_back("VELMAR_CHANNEL=" + std::to_string(channel));
  return overrides;
}

void Spooler::keep(const holder::Frame& f) {
  if (f.Type == holder::FrameOutput || f.Type == holder::FrameGap) {
    append(f.Channel, f.Type, f.Payload);
  }
}

void Spooler::gap(std::uint32_t channel) {
  append(channel, holder::FrameGap, {});
}

void Spooler::append(std::uint32_t channel, std::uint8_t type, std::string_view payload) {
  Bytes& frames = pending_[channel];
  const std::size_t before = frames.size();
  holder::appendFrame(frames, type, channel, payload);
  pendingBytes_ += frames.size() - before;
  if (pendingBytes_ >= spillBytes) (void)flush();
}

void Spooler::forget(std::uint32_t channel) {
  if (auto it = pending_.find(channel); it != pending_.end()) {
    pendingBytes_ -= it->second.size();
    pending_.erase(it);
  }
}

Spooler::Spooler(const SessionPaths* paths) : paths_(paths) {
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserve_ < 0) unusable_ = base::Error::os(errno, "reserve a descriptor for the kept output");
}

Spooler::~Spooler() {
  (void)flush();
  if (reserve_ >= 0) ::close(reserve_);
}

base::Error Spooler::flush() {
  base::Error first;
  if (reserve_ >= 0) {
    ::close(reserve_);
    reserve_ = -1;
  }
  for (auto& [channel, frames] : pending_) {
    if (auto err = spoolAppend(paths_->spool(channel), frames)) {
      fail(exitFailure, "output of channel " + std::to_string(channel) +
                            " could not be kept (the next attach marks the loss): " + err.text());
      if (!first) first = err;
      failed_ = true;
    }
  }
  pending_.clear();
  pendingBytes_ = 0;
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return first;
}

const holder::WelcomeChannel* ConnectedSession::channel(std::uint32_t id) const {
  for (const auto& c : link->welcome().Channels) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

int findSession(const std::string& name, ConnectedSession& s) {
  if (auto err = checkSessionName(name)) return fail(exitUsage, err.text());
  auto dir = runtimeDirectory(false);
  if (!dir) return fail(exitFailure, dir.error().text());
  auto record = readSessionFile(sessionPaths(*dir, name).file);
  if (!record) {
    if (record.error().osCode() == ENOENT) {
      return fail(exitNoSession, "no such session " + quote(name));
    }
    return fail(exitFailure, record.error().text());
  }
  s.record = std::move(*record);
  s.paths = sessionPaths(*dir, name, s.record);
  return exitOK;
}

int connectSession(ConnectedSession& s) {
  const std::string& name = s.paths.name;
  // The spool's descriptor is reserved before the connection is made.
  if (!s.spool) s.spool = std::make_unique<Spooler>(&s.paths);
  if (s.spool->unusable()) return fail(exitFailure, s.spool->unusable().text());
  LinkError failure;
  s.link = Link::open(s.record.socket, s.record.secret, Clock::now() + welcomeTimeout, failure);
  if (!s.link) {
    std::string prefix = "session " + quote(name) + ": ";
    switch (failure.failure) {
      case LinkFailure::notAnswering:
        if (pathExists(s.paths.marker)) {
          return fail(exitNotAnswering, prefix +
                                            "holder not answering: it ended its channels after "
                                            "no client came back in time");
        }
        return fail(exitNotAnswering, prefix + "holder not answering: " + failure.error.text());
      case LinkFailure::refused:
        return fail(exitRefused,
                    prefix + "the holder refused the connection (wrong secret, or it is ending)");
      case LinkFailure::other:
        break;
    }
    return fail(exitFailure, prefix + failure.error.text());
  }
  // A Welcome reports a loss only once: keep it for the attach that shows the channel.
  for (const auto& c : s.link->welcome().Channels) {
    if (c.Gap) s.spool->gap(c.ID);
  }
  return exitOK;
}

int openSession(const std::string& name, ConnectedSession& s) {
  if (int rc = findSession(name, s)) return rc;
  auto lock = FileLock::take(connectionLockPath(s.paths), FileLock::Mode::exclusive,
                             Clock::now() + claimTimeout);
  if (!lock) {
    if (lock.error().is(ErrorKind::timeout)) {
      return fail(exitFailure, "session " + quote(name) +
                                   " is busy: another velmar-client command keeps using it");
    }
    return fail(exitFailure, lock.error().text());
  }
  s.connectionLock = std::move(*lock);
  if (int rc = connectSession(s)) return rc;
  // Taken and let go: the displaced client has written its state by then.
  (void)FileLock::take(liveLockPath(s.paths), FileLock::Mode::shared, Clock::now() + liveTimeout);
  return exitOK;
}

base::Result<std::size_t> BytesReader::read(char* dst, std::size_t n) {
  n = std::min(n, data_.size());
  std::memcpy(dst, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

base::Result<const holder::WelcomeChannel*> terminalChannel(const ConnectedSession& s,
                                                            std::optional<std::uint32_t> wanted) {
  const std::string& name = s.paths.name;
  if (wanted) {
    const holder::WelcomeChannel* ch = s.channel(*wanted);
    std::string which = "channel " + std::to_string(*wanted);
    if (!ch) return base::Error("session " + quote(name) + " has no " + which);
    if (!ch->Conpty) {
      return base::Error(which + " is not a terminal channel (its output goes to files)");
    }
    return ch;
  }
  for (const auto& c : s.link->welcome().Channels) {
    if (c.Conpty && c.Error.empty()) return &c;
  }
  return base::Error("session " + quote(name) + " has no terminal channel (add one with: " +
                     "velmar-client spawn " + name + " -- PROGRAM)");
}

namespace {

// Takes frames up to one of type `until`: output into the spool, Exit reports
// into `exits` when given. `endIsAnswer`: the holder closing the connection
// first counts as the answer (it ended meanwhile) rather than as a failure.
int drainUntil(ConnectedSession& s, std::uint8_t until, bool endIsAnswer,
               std::map<std::uint32_t, holder::Exit>* exits) {
  for (;;) {
    auto f = s.link->next(Clock::now() + drainIdleTimeout);
    if (!f) {
      if (f.error().is(ErrorKind::timeout)) {
        return fail(exitNotAnswering,
                    "session " + quote(s.paths.name) + ": holder stopped answering");
      }
      if (endIsAnswer) return exitOK;  // the holder ended meanwhile: nothing more to take
      return fail(exitNotAnswering, "session " + quote(s.paths.name) + ": holder went away");
    }
    if (f->Type == until) return exitOK;
    if (f->Type == holder::FrameExit) {
      holder::Exit e;
      if (exits && !holder::DecodeExit(f->Payload, e)) (*exits)[f->Channel] = e;
    } else {
      s.spool->keep(*f);
    }
  }
}

}  // namespace

int detachAndDrain(ConnectedSession& s, std::map<std::uint32_t, holder::Exit>* exits) {
  if (auto err = s.link->send(holder::FrameDetach, 0)) {
    return fail(exitFailure, "send detach: " + err.text());
  }
  if (int rc = drainUntil(s, holder::FrameDetached, true, exits)) return rc;
  return s.spool->flush() ? exitFailure : exitOK;
}

int drainUntilCaughtUp(ConnectedSession& s, std::map<std::uint32_t, holder::Exit>& exits) {
  return drainUntil(s, holder::FrameCaughtUp, false, &exits);
}

int refuse(ConnectedSession& s, int code, const std::string& message) {
  detachAndDrain(s, nullptr);
  return fail(code, message);
}

bool waitForEnd(Link& link) {
  auto deadline = Clock::now() + endTimeout;
  for (;;) {
    auto f = link.next(deadline);
    if (!f) return !f.error().is(ErrorKind::timeout);
  }
}

int afterExitAck(ConnectedSession& s, std::uint32_t id) {
  s.spool->forget(id);
  removeChannelFiles(s.paths, id);
  ::unlink(keptScreenPath(s.paths, id).c_str());
  if (s.record.singleChannel) {
    waitForEnd(*s.link);
    sessionEnded(s);
    return exitOK;
  }
  return detachAndDrain(s, nullptr);
}

void sessionEnded(ConnectedSession& s) {
  s.spool.reset();
  removeSessionFiles(s.paths);
  say("session " + s.paths.name + " ended");
}

}  // namespace velmar::client
