#include "cmd/velmar-client/commands.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include "cmd/velmar-client/connected.h"
#include "cmd/velmar-client/launch.h"
#include "cmd/velmar-client/terminal.h"
#include "internal/base/quote.h"
#include "internal/buildinfo/version.h"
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
// start and new

// A channel's record only serves ls and sessions: not keeping it is worth a
// warning, not a failure of the command.
void keepChannelRecord(const SessionPaths& paths, std::uint32_t id,
                       const std::vector<std::string>& argv, std::int64_t pid) {
  if (auto err = writeChannelRecord(paths.command(id), argv, pid)) {
    fail(exitOK,
         "channel " + std::to_string(id) + " is not recorded for ls and sessions: " + err.text());
  }
}

// `quiet`: for new, whose attach says what there is to say.
int runStart(const Options& o, bool quiet) {
  if (auto err = checkSessionName(o.name)) return fail(exitUsage, err.text());
  auto dir = runtimeDirectory(true);
  if (!dir) return fail(exitFailure, dir.error().text());
  auto instance = newInstance();
  if (!instance) return fail(exitFailure, instance.error().text());
  SessionPaths paths = sessionPaths(*dir, o.name, *instance);
  if (paths.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(
        exitFailure,
        "socket path " + quote(paths.socket) +
            " is too long for a Unix-domain socket (set XDG_RUNTIME_DIR to a shorter directory)");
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
    spec.Env = channelEnvironment(platform::environment(), sessionVariables({}, o.name, 1), true);
    if (auto size = windowSize(STDOUT_FILENO)) {
      spec.Cols = size->cols;
      spec.Rows = size->rows;
    }
    launch.Channel = std::move(spec);
  }
  auto secret = newSecret();
  if (!secret) return fail(exitFailure, secret.error().text());
  launch.Secret = *secret;

  SessionRecord record{*instance, paths.socket, *secret, launch.Channel.has_value(),
                       static_cast<std::int64_t>(std::time(nullptr))};
  auto claim = NewSession::create(paths, record);
  if (!claim) {
    if (claim.error().osCode() == EEXIST)
      return fail(exitFailure, "session " + quote(o.name) + " already exists");
    return fail(exitFailure, claim.error().text());
  }
  ConnectedSession s;
  s.paths = paths;
  s.record = record;
  s.spool = std::make_unique<Spooler>(&s.paths);
  if (s.spool->unusable()) {
    (*claim)->abandon();
    return fail(exitFailure, s.spool->unusable().text());
  }
  auto deadline = Clock::now() + holderStartTimeout;
  if (auto err = launchHolder(*holderPath, holder::MarshalJSON(launch), deadline)) {
    (*claim)->abandon();
    return fail(exitFailure, "start holder: " + err.text());
  }

  // The holder listens once it has read the document: retry until it answers.
  LinkError failure;
  for (auto pause = 5ms;; pause = std::min(pause * 2, 100ms)) {
    s.link = Link::open(paths.socket, record.secret, deadline, failure);
    if (s.link || failure.failure != LinkFailure::notAnswering || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  if (!s.link) {
    (*claim)->abandon();
    return fail(
        failure.failure == LinkFailure::refused ? exitRefused : exitNotAnswering,
        "session " + quote(o.name) + ": the holder did not answer: " + failure.error.text());
  }
  // From here on the session stands by its holder, not by this command.
  if (auto err = (*claim)->answered()) fail(exitFailure, err.text());
  claim->reset();

  const auto& w = s.link->welcome();
  if (!quiet) {
    say("session " + o.name + " started: holder pid " + std::to_string(w.HolderPid) + ", version " +
        w.HolderVersion);
  }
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
    if (ch) keepChannelRecord(s.paths, 1, o.program, ch->Pid);
    if (ch && !quiet) say("channel 1: pid " + std::to_string(ch->Pid) + ", " + o.program[0]);
  }
  return detachAndDrain(s, nullptr);
}

// The program a new session runs when none is given: the user's shell.
std::string defaultShell() {
  const char* shell = std::getenv("SHELL");
  return shell && *shell ? shell : "/bin/sh";
}

int runNew(Options o) {
  if (o.program.empty()) o.program = {defaultShell()};
  if (int rc = runStart(o, true)) return rc;
  return runAttach(o);
}

// ---------------------------------------------------------------------------
// ls

// A command line as a person reads it: arguments with spaces, quotes or
// control characters quoted.
std::string displayCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return "-";
  std::string out;
  for (const auto& arg : argv) {
    bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (!out.empty()) out += ' ';
    out += plain ? arg : quote(arg);
  }
  return out;
}

std::string channelState(const holder::WelcomeChannel& c,
                         const std::map<std::uint32_t, holder::Exit>& exits) {
  if (!c.Error.empty()) return "failed to start";
  auto e = exits.find(c.ID);
  if (e == exits.end()) return "running";
  if (!e->second.Killed.empty()) return "killed: " + e->second.Killed;
  return "exited: code " + std::to_string(e->second.Code);
}

int runLs(const Options& o) {
  ConnectedSession s;
  if (int rc = openSession(o.name, s)) return rc;
  std::map<std::uint32_t, holder::Exit> exits;
  int rc = detachAndDrain(s, &exits);
  if (rc != exitOK && !s.spool->failed()) return rc;
  const auto& w = s.link->welcome();
  say("session " + o.name + ": holder pid " + std::to_string(w.HolderPid) + ", version " +
      w.HolderVersion + ", connection " + std::to_string(w.Connection));
  if (w.Channels.empty()) {
    say("no channels");
    return rc;
  }
  char line[512];
  std::snprintf(line, sizeof line, "%-8s %-5s %-8s %-8s %-18s %s", "CHANNEL", "KIND", "PID", "SIZE",
                "STATE", "COMMAND");
  say(line);
  for (const auto& c : w.Channels) {
    std::string size = c.Conpty ? std::to_string(c.Cols) + "x" + std::to_string(c.Rows) : "-";
    std::snprintf(line, sizeof line, "%-8u %-5s %-8lld %-8s %-18s ", c.ID,
                  c.Conpty ? "pty" : "pipe", static_cast<long long>(c.Pid), size.c_str(),
                  channelState(c, exits).c_str());
    say(line + displayCommand(readChannelRecord(s.paths.command(c.ID)).argv));
  }
  for (const auto& c : w.Channels) {
    if (!c.Error.empty()) say("channel " + std::to_string(c.ID) + " failed to start: " + c.Error);
  }
  for (const auto& [id, e] : exits) {
    if (s.channel(id) && s.channel(id)->Error.empty()) say(describeExit(id, e));
  }
  return rc;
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
  spec.Env =
      channelEnvironment(platform::environment(), sessionVariables(o.env, o.name, id), !o.pipe);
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
  keepChannelRecord(s.paths, id, o.program, answer.Pid);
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

// The Kill payload: a grace period, or none for an immediate kill.
std::string killPayload(const Options& o) {
  if (o.graceSeconds <= 0) return {};
  holder::Kill k;
  k.GraceMs = static_cast<std::int64_t>(o.graceSeconds * 1000);
  return holder::MarshalJSON(k);
}

Clock::duration graceOf(const Options& o) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.graceSeconds));
}

int runKill(const Options& o) {
  if (o.killAll) {
    // A session whose holder is gone has nothing left to end but its entry.
    auto dir = runtimeDirectory(false);
    if (!dir) return fail(exitFailure, dir.error().text());
    if (isStale(inspectEntry(*dir, o.name).state)) {
      EntryState removed = removeIfStale(*dir, o.name);
      if (isStale(removed)) {
        say("session " + o.name + ": its holder is gone; entry removed");
        return exitOK;
      }
    }
  }
  ConnectedSession s;
  if (int rc = openSession(o.name, s)) return rc;
  const std::string payload = killPayload(o);

  if (o.killAll && !s.record.singleChannel) {
    // The holder ends every channel and then itself; it waits for no acknowledgement.
    if (auto err = s.link->send(holder::FrameKill, 0, payload))
      return fail(exitFailure, "send kill: " + err.text());
    auto deadline = Clock::now() + endTimeout + graceOf(o);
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
  if (auto err = s.link->send(holder::FrameKill, id, payload))
    return fail(exitFailure, "send kill: " + err.text());
  // The Exit follows the channel's remaining output, which nobody will show now.
  auto deadline = Clock::now() + answerTimeout + graceOf(o);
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

std::string formatCreated(std::int64_t seconds) {
  if (seconds <= 0) return "-";
  auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char buf[32];
  if (!::localtime_r(&t, &local) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) == 0)
    return "-";
  return buf;
}

struct SessionRow {
  std::string state;
  std::string channels = "-";
};

// What a session whose holder listens is doing, from what the client keeps:
// asking the holder would count as a client coming back (and take the
// connection over).
SessionRow describeListening(const SessionPaths& paths) {
  std::vector<std::uint32_t> channels = recordedChannels(paths);
  SessionRow row{"detached", std::to_string(channels.size())};
  if (isAttached(paths)) {
    row.state = "attached";
  } else if (!channels.empty() && std::none_of(channels.begin(), channels.end(), [&](auto id) {
               return channelProcessRuns(readChannelRecord(paths.command(id)));
             })) {
    row.state = "exited";
  }
  return row;
}

int runSessions(const Options& o) {
  auto dir = runtimeDirectory(false);
  if (!dir) return fail(exitFailure, dir.error().text());
  auto names = listSessions(*dir);
  if (names.empty()) {
    say("no sessions");
    return exitOK;
  }
  char line[512];
  std::snprintf(line, sizeof line, "%-24s %-16s %-8s %s", "NAME", "STATE", "CHANNELS", "CREATED");
  say(line);
  int stale = 0;
  for (const auto& name : names) {
    Entry e = inspectEntry(*dir, name);
    SessionPaths paths = sessionPaths(*dir, name, e.record);
    if (o.clean && isStale(e.state) && isStale(removeIfStale(*dir, name))) {
      say("removed " + name + " (its holder is gone)");
      continue;
    }
    SessionRow row;
    switch (e.state) {
      case EntryState::missing:
        continue;  // removed meanwhile
      case EntryState::starting:
        row.state = "starting";
        break;
      case EntryState::damaged:
        row.state = "damaged";
        break;
      case EntryState::abandoned:
        row.state = "not answering";
        break;
      case EntryState::gone:
        row.state = pathExists(paths.marker) ? "orphaned" : "not answering";
        break;
      case EntryState::listening:
        row = describeListening(paths);
        break;
    }
    if (isStale(e.state)) ++stale;
    std::snprintf(line, sizeof line, "%-24s %-16s %-8s %s", name.c_str(), row.state.c_str(),
                  row.channels.c_str(), formatCreated(e.record.created).c_str());
    say(line);
  }
  if (stale > 0) {
    say("(not answering: the holder has ended or never answered; orphaned: it ended its "
        "channels when no client came back in time; remove these with: velmar-client sessions "
        "--clean)");
  }
  return exitOK;
}

// ---------------------------------------------------------------------------
// Session names as given: a prefix, or nothing when there is one session.

int resolveName(Options& o) {
  auto dir = runtimeDirectory(false);
  if (!dir) return fail(exitFailure, dir.error().text());
  std::vector<std::string> names = listSessions(*dir);
  if (o.name.empty()) {
    std::vector<std::string> live;
    for (const auto& n : names) {
      EntryState st = inspectEntry(*dir, n).state;
      if (st != EntryState::missing && !isStale(st)) live.push_back(n);
    }
    if (live.empty())
      return fail(exitNoSession, "no sessions (start one with: velmar-client new NAME)");
    if (live.size() > 1) {
      std::string list;
      for (const auto& n : live)
        list += (list.empty() ? "" : ", ") + n;
      return fail(exitUsage, "there are " + std::to_string(live.size()) + " sessions (" + list +
                                 "): name one");
    }
    o.name = live[0];
    return exitOK;
  }
  if (auto err = checkSessionName(o.name)) return fail(exitUsage, err.text());
  if (std::find(names.begin(), names.end(), o.name) != names.end()) return exitOK;
  std::vector<std::string> matches;
  for (const auto& n : names) {
    if (n.rfind(o.name, 0) == 0) matches.push_back(n);
  }
  if (matches.size() == 1) o.name = matches[0];
  if (matches.size() > 1) {
    std::string list;
    for (const auto& n : matches)
      list += (list.empty() ? "" : ", ") + n;
    return fail(exitUsage, "session name " + quote(o.name) + " is ambiguous: " + list);
  }
  return exitOK;  // no match: the command says there is no such session
}

}  // namespace

int runCommand(const Options& given) {
  Options o = given;
  switch (o.verb) {
    case Verb::attach:
    case Verb::ls:
    case Verb::capture:
    case Verb::spawn:
    case Verb::send:
    case Verb::kill:
      if (int rc = resolveName(o)) return rc;
      break;
    default:
      break;
  }
  switch (o.verb) {
    case Verb::help:
      std::fputs((o.helpVerb.empty() ? helpText() : commandHelp(o.helpVerb)).c_str(), stdout);
      return exitOK;
    case Verb::version:
      say("velmar-client " + buildinfo::Version());
      return exitOK;
    case Verb::start:
      return runStart(o, false);
    case Verb::newSession:
      return runNew(o);
    case Verb::attach:
      return runAttach(o);
    case Verb::ls:
      return runLs(o);
    case Verb::capture:
      return runCapture(o);
    case Verb::spawn:
      return runSpawn(o);
    case Verb::send:
      return runSend(o);
    case Verb::kill:
      return runKill(o);
    case Verb::sessions:
      return runSessions(o);
  }
  return exitFailure;
}

}  // namespace velmar::client
