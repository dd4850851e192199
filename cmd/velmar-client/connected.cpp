#include "cmd/velmar-client/connected.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "internal/base/quote.h"

namespace velmar::client {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using base::quote;

constexpr auto welcomeTimeout = 10s;    // connect, hello, Welcome
constexpr auto drainIdleTimeout = 10s;  // between two frames after a Detach
constexpr auto endTimeout = 15s;        // the holder closing after its last channel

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

void Spooler::keep(const holder::Frame& f) {
  if (f.Type == holder::FrameOutput || f.Type == holder::FrameGap) {
    holder::appendFrame(pending_[f.Channel], f);
  }
}

void Spooler::gap(std::uint32_t channel) {
  holder::appendFrame(pending_[channel], holder::FrameGap, channel, {});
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
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return first;
}

const holder::WelcomeChannel* ConnectedSession::channel(std::uint32_t id) const {
  for (const auto& c : link->welcome().Channels) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

int openSession(const std::string& name, ConnectedSession& s) {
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
  // The spool's descriptor is reserved before the connection is made.
  s.spool = std::make_unique<Spooler>(&s.paths);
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
