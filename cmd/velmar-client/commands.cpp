#include "cmd/velmar-client/commands.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>

#include "cmd/velmar-client/connected.h"
#include "cmd/velmar-client/launch.h"
#include "cmd/velmar-client/terminal.h"
#include "internal/base/quote.h"
#include "internal/platform/program.h"
#include "internal/platform/socket.h"

namespace velmar::client {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::ErrorKind;
using base::quote;
using holder::Bytes;

constexpr auto holderStartTimeout = 10s;  // launcher run and first Welcome
constexpr auto answerTimeout = 30s;       // a Spawned answer, an Exit after a kill
constexpr auto endTimeout = 15s;          // the holder ending after a kill-all

// ---------------------------------------------------------------------------
// start

int runStart(const Options& o) {
  if (auto err = checkSessionName(o.name)) return fail(exitUsage, err.text());
  auto dir = runtimeDirectory(true);
  if (!dir) return fail(exitFailure, dir.error().text());
  SessionPaths paths = sessionPaths(*dir, o.name);
  if (paths.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(
        exitFailure,
        "socket path " + quote(paths.socket) +
            " is too long for a Unix-domain socket (set XDG_RUNTIME_DIR to a shorter directory)");
  }
  if (pathExists(paths.file) || pathExists(paths.socket)) {
    if (platform::Stream::connect(paths.socket)) {
      return fail(exitFailure, "session " + quote(o.name) + " already exists");
    }
    removeSessionFiles(paths);  // its holder is gone
  }
  auto holderPath = findHolder(o.holderPath);
  if (!holderPath) return fail(exitFailure, holderPath.error().text());
  auto cwd = currentDirectory();
  if (!cwd) return fail(exitFailure, cwd.error().text());

  holder::Launch launch;
  launch.Socket = paths.socket;
  launch.EndedMarker = paths.marker;
  launch.MaxOrphanSeconds = o.orphanSeconds;
  if (!o.program.empty()) {
    const char* path = std::getenv("PATH");
    auto program = resolveProgram(o.program[0], path ? path : "", *cwd);
    if (!program) return fail(exitUsage, program.error().text());
    holder::ChannelSpec spec;
    spec.Kind = "pty";
    spec.Argv = o.program;
    (*spec.Argv)[0] = *program;
    spec.Dir = *cwd;
    spec.Env = channelEnvironment(platform::environment(), {}, true);
    if (auto size = windowSize(STDOUT_FILENO)) {
      spec.Cols = size->cols;
      spec.Rows = size->rows;
    }
    launch.Channel = std::move(spec);
  }
  auto secret = newSecret();
  if (!secret) return fail(exitFailure, secret.error().text());
  launch.Secret = *secret;

  SessionRecord record{paths.socket, *secret, launch.Channel.has_value()};
  if (auto err = writeSessionFile(paths.file, record)) {
    if (err.osCode() == EEXIST)
      return fail(exitFailure, "session " + quote(o.name) + " already exists");
    return fail(exitFailure, err.text());
  }
  auto deadline = Clock::now() + holderStartTimeout;
  if (auto err = runLauncher(*holderPath, holder::MarshalJSON(launch), deadline)) {
    removeSessionFiles(paths);
    return fail(exitFailure, "start holder: " + err.text());
  }

  // The holder listens once it has read the document: retry until it answers.
  ConnectedSession s;
  s.paths = paths;
  s.record = record;
  LinkError failure;
  for (auto pause = 5ms;; pause = std::min(pause * 2, 100ms)) {
    s.link = Link::open(paths.socket, record.secret, deadline, failure);
    if (s.link || failure.failure != LinkFailure::notAnswering || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  if (!s.link) {
    removeSessionFiles(paths);
    return fail(
        failure.failure == LinkFailure::refused ? exitRefused : exitNotAnswering,
        "session " + quote(o.name) + ": the holder did not answer: " + failure.error.text());
  }
  s.spool = std::make_unique<Spooler>(&s.paths);
  const auto& w = s.link->welcome();
  say("session " + o.name + " started: holder pid " + std::to_string(w.HolderPid) + ", version " +
      w.HolderVersion);
  if (record.singleChannel) {
    const holder::WelcomeChannel* ch = s.channel(1);
    if (ch && !ch->Error.empty()) {
      fail(exitRequestFailed, "channel 1 failed to start: " + ch->Error);
      std::map<std::uint32_t, holder::Exit> exits;
      detachAndDrain(s, &exits);
      if (exits.count(1)) {
        (void)s.link->send(holder::FrameExitAck, 1);
        waitForEnd(*s.link);
      }
      sessionEnded(s);
      return exitRequestFailed;
    }
    if (ch) say("channel 1: pid " + std::to_string(ch->Pid) + ", " + o.program[0]);
  }
  return detachAndDrain(s, nullptr);
}

// ---------------------------------------------------------------------------
// ls

int runLs(const Options& o) {
  ConnectedSession s;
  if (int rc = openSession(o.name, s)) return rc;
  std::map<std::uint32_t, holder::Exit> exits;
  if (int rc = detachAndDrain(s, &exits)) return rc;
  const auto& w = s.link->welcome();
  say("session " + o.name + ": holder pid " + std::to_string(w.HolderPid) + ", version " +
      w.HolderVersion + ", connection " + std::to_string(w.Connection));
  if (w.Channels.empty()) {
    say("no channels");
    return exitOK;
  }
  char line[512];
  std::snprintf(line, sizeof line, "%-8s %-5s %-8s %-8s %s", "CHANNEL", "KIND", "PID", "SIZE",
                "STATE");
  say(line);
  for (const auto& c : w.Channels) {
    std::string size = c.Conpty ? std::to_string(c.Cols) + "x" + std::to_string(c.Rows) : "-";
    std::string state = "running";
    if (!c.Error.empty()) {
      state = "failed to start: " + c.Error;
    } else if (auto e = exits.find(c.ID); e != exits.end()) {
      state = "exited: code " + std::to_string(e->second.Code) + ", ran " +
              formatDuration(e->second.DurationMs) +
              (e->second.Killed.empty() ? "" : ", killed: " + e->second.Killed);
    }
    std::snprintf(line, sizeof line, "%-8u %-5s %-8lld %-8s %s", c.ID, c.Conpty ? "pty" : "pipe",
                  static_cast<long long>(c.Pid), size.c_str(), state.c_str());
    say(line);
  }
  return exitOK;
}

// ---------------------------------------------------------------------------
// spawn

// Pipe channels write to files that must exist: create them as a shell
// redirection would, without truncating.
Error createOutputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Error::os(errno, "create " + path);
  ::close(fd);
  return {};
}

int runSpawn(const Options& o) {
  auto cwd = currentDirectory();
  if (!cwd) return fail(exitFailure, cwd.error().text());
  const char* path = std::getenv("PATH");
  auto program = resolveProgram(o.program[0], path ? path : "", *cwd);
  if (!program) return fail(exitUsage, program.error().text());

  holder::ChannelSpec spec;
  spec.Kind = o.pipe ? "pipe" : "pty";
  spec.Argv = o.program;
  (*spec.Argv)[0] = *program;
  spec.Dir = absolutePath(o.dir.empty() ? *cwd : o.dir, *cwd);
  spec.Env = channelEnvironment(platform::environment(), o.env, !o.pipe);
  if (o.pipe) {
    spec.StdoutPath = absolutePath(o.stdoutPath, *cwd);
    spec.StderrPath = absolutePath(o.stderrPath, *cwd);
    spec.Stdin = o.stdinPipe ? "pipe" : "";
    spec.MaxOutputBytes = o.maxOutputBytes;
  } else if (o.cols > 0) {
    spec.Cols = o.cols;
    spec.Rows = o.rows;
  } else if (auto size = windowSize(STDOUT_FILENO)) {
    spec.Cols = size->cols;
    spec.Rows = size->rows;
  }

  ConnectedSession s;
  if (int rc = openSession(o.name, s)) return rc;
  if (o.pipe) {
    for (const auto& f : {spec.StdoutPath, spec.StderrPath}) {
      if (auto err = createOutputFile(f)) return refuse(s, exitFailure, err.text());
    }
  }
  std::uint32_t id = std::max<std::uint32_t>(s.link->welcome().NextChannel, 1);
  if (auto err = s.link->send(holder::FrameSpawn, id, holder::MarshalJSON(spec))) {
    return fail(exitFailure, "send spawn: " + err.text());
  }
  // The answer must be in before the Detach: the holder sends nothing after Detached.
  holder::Spawned answer;
  auto deadline = Clock::now() + answerTimeout;
  for (bool answered = false; !answered;) {
    auto f = s.link->next(deadline);
    if (!f) {
      if (f.error().is(ErrorKind::timeout))
        return fail(exitNotAnswering, "no answer to the spawn request in time");
      return fail(exitFailure,
                  "the holder closed the connection before answering the spawn request");
    }
    if (f->Type == holder::FrameSpawned && f->Channel == id) {
      if (auto err = holder::DecodeSpawned(f->Payload, answer)) {
        return fail(exitFailure, "spawn answer: " + err.text());
      }
      answered = true;
    } else {
      s.spool->keep(*f);
    }
  }
  if (!answer.Error.empty()) {
    // A channel that failed to start stays registered until its end is
    // acknowledged; its Exit follows the answer. The acknowledgement goes
    // before the Detach, whose answer then shows it was handled: sent last,
    // it could be dropped by the takeover of the next client to connect.
    // A refused request ("not a shell holder", "invalid channel id N")
    // registered nothing, so no Exit follows it.
    const bool refused =
        answer.Error == "not a shell holder" || answer.Error.rfind("invalid channel id ", 0) == 0;
    bool ended = refused;
    while (!ended) {
      auto f = s.link->next(deadline);
      if (!f) break;
      if (f->Type == holder::FrameExit && f->Channel == id) {
        ended = true;
      } else {
        s.spool->keep(*f);
      }
    }
    if (ended && !refused) {
      (void)s.link->send(holder::FrameExitAck, id);
      s.spool->forget(id);
    }
    (void)detachAndDrain(s, nullptr);
    return fail(exitRequestFailed, "spawn failed: " + answer.Error);
  }
  int rc = detachAndDrain(s, nullptr);
  say("channel " + std::to_string(id) + ": pid " + std::to_string(answer.Pid) + ", " +
      o.program[0]);
  return rc;
}

// ---------------------------------------------------------------------------
// send

int runSend(const Options& o) {
  if (o.text.empty()) return fail(exitUsage, "send: TEXT is empty");
  ConnectedSession s;
  if (int rc = openSession(o.name, s)) return rc;
  std::uint32_t id = *o.channel;
  if (!s.channel(id)) {
    return refuse(s, exitRequestFailed,
                  "session " + quote(o.name) + " has no channel " + std::to_string(id));
  }
  // A channel that ended before this connection caught up has its Exit here
  // already: the input would be dropped. One that ends after the input was
  // sent may well have read it, so that end is no failure of the send.
  std::map<std::uint32_t, holder::Exit> exits;
  if (int rc = drainUntilCaughtUp(s, exits)) return rc;
  if (exits.count(id)) {
    return refuse(s, exitRequestFailed,
                  "channel " + std::to_string(id) + " has ended; the input was not sent");
  }
  if (auto err = s.link->send(holder::FrameInput, id, o.text)) {
    return fail(exitFailure, "send input: " + err.text());
  }
  return detachAndDrain(s, nullptr);
}

// ---------------------------------------------------------------------------
// kill

int runKill(const Options& o) {
  ConnectedSession s;
  if (int rc = openSession(o.name, s)) return rc;

  if (o.killAll && !s.record.singleChannel) {
    // The holder kills every channel and ends; it waits for no acknowledgement.
    if (auto err = s.link->send(holder::FrameKill, 0))
      return fail(exitFailure, "send kill: " + err.text());
    auto deadline = Clock::now() + endTimeout;
    for (;;) {
      auto f = s.link->next(deadline);
      if (!f) {
        if (f.error().is(ErrorKind::timeout))
          return fail(exitFailure, "the holder did not end in time");
        break;
      }
      holder::Exit e;
      if (f->Type == holder::FrameExit && !holder::DecodeExit(f->Payload, e)) {
        say(describeExit(f->Channel, e));
      }
    }
    sessionEnded(s);
    return exitOK;
  }

  std::uint32_t id = o.killAll ? 1 : *o.channel;
  if (!s.channel(id)) {
    return refuse(s, exitRequestFailed,
                  "session " + quote(o.name) + " has no channel " + std::to_string(id));
  }
  if (auto err = s.link->send(holder::FrameKill, id))
    return fail(exitFailure, "send kill: " + err.text());
  // The Exit follows the channel's remaining output, which nobody will show now.
  auto deadline = Clock::now() + answerTimeout;
  for (;;) {
    auto f = s.link->next(deadline);
    if (!f) {
      if (f.error().is(ErrorKind::timeout)) {
        return fail(exitFailure, "channel " + std::to_string(id) + " did not end in time");
      }
      return fail(exitFailure, "the holder closed the connection before channel " +
                                   std::to_string(id) + " ended");
    }
    if (f->Channel != id) {
      s.spool->keep(*f);
      continue;
    }
    if (f->Type != holder::FrameExit) continue;
    holder::Exit e;
    if (auto err = holder::DecodeExit(f->Payload, e))
      return fail(exitFailure, "exit report: " + err.text());
    say(describeExit(id, e));
    break;
  }
  (void)s.link->send(holder::FrameExitAck, id);
  return afterExitAck(s, id);
}

// ---------------------------------------------------------------------------
// sessions

int runSessions() {
  auto dir = runtimeDirectory(false);
  if (!dir) return fail(exitFailure, dir.error().text());
  auto names = listSessions(*dir);
  if (names.empty()) {
    say("no sessions");
    return exitOK;
  }
  char line[512];
  for (const auto& name : names) {
    SessionPaths paths = sessionPaths(*dir, name);
    std::string state;
    auto record = readSessionFile(paths.file);
    if (!record) {
      state = "unreadable: " + record.error().text();
    } else if (platform::Stream::connect(record->socket)) {
      // Connecting alone does not take over: an attached client stays attached.
      state = "running";
    } else if (pathExists(paths.marker)) {
      state = "ended (no client came back in time)";
    } else {
      state = "not answering";
    }
    std::snprintf(line, sizeof line, "%-24s %s", name.c_str(), state.c_str());
    say(line);
  }
  return exitOK;
}

}  // namespace

int runCommand(const Options& o) {
  switch (o.verb) {
    case Verb::help:
      std::fputs(helpText().c_str(), stdout);
      return exitOK;
    case Verb::start:
      return runStart(o);
    case Verb::attach:
      return runAttach(o);
    case Verb::ls:
      return runLs(o);
    case Verb::spawn:
      return runSpawn(o);
    case Verb::send:
      return runSend(o);
    case Verb::kill:
      return runKill(o);
    case Verb::sessions:
      return runSessions();
  }
  return exitFailure;
}

}  // namespace velmar::client
