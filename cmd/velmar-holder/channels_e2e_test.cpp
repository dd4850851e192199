// Channels end to end: the real holder binary in holder mode, driven through
// its socket by the test client, running shell commands as channels. Each
// case runs its own holder in its own temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/quote.h"
#include "internal/holder/protocol.h"
#include "internal/testing/gtest_support.h"
#include "internal/testing/holder_process.h"
#include "internal/testing/support.h"
#include "internal/testing/test_client.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using holder::ChannelSpec;
using holder::Exit;
using holder::Frame;
using holder::Spawned;
using holder::Welcome;
using testing::scaled;
using testing::TempDir;
using testing::TestClient;

const std::string secret = "channels-e2e-secret";
const std::vector<std::string> childEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Waits, bounded, until `done` answers true; polls since the condition lives
// in another process.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether the process runs: it exists and is not a zombie (a zombie whose
// parent is gone may wait long for a reaper in a container).
bool alive(pid_t pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  pid_t session;
};

// Every process of the system, from /proc.
std::vector<ProcEntry> processes() {
  std::vector<ProcEntry> all;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::readFile("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) ==
        4) {
      all.push_back({static_cast<pid_t>(std::stoi(name)), ppid, session});
    }
  }
  return all;
}

// The holder's exit code, waiting at most `limit`; none while it still runs.
std::optional<int> exitCode(testing::HolderProcess& h, std::chrono::milliseconds limit) {
  auto code = h.wait(scaled(limit));
  if (!code) return std::nullopt;
  return *code;
}

// A connection that keeps every frame it read, so that waiting for one
// frame never loses another.
class Client {
 public:
  explicit Client(std::unique_ptr<TestClient> c) : c_(std::move(c)) {}

  base::Error send(std::uint8_t type, std::uint32_t id, std::string_view payload = {}) {
    return c_->send(type, id, payload);
  }
  base::Error sendRaw(std::string_view bytes) { return c_->sendRaw(bytes); }

  // Index of the first frame of this type and channel not taken before,
  // reading as long as needed; none after `limit`.
  std::optional<std::size_t> take(std::uint8_t type, std::uint32_t id,
                                  std::chrono::milliseconds limit = 20s) {
    std::optional<std::size_t> found;
    readUntil(
        [&] {
          for (std::size_t i = 0; i < log.size() && !found; ++i) {
            if (!taken_[i] && log[i].Type == type && log[i].Channel == id) found = i;
          }
          return found.has_value();
        },
        limit);
    if (found) taken_[*found] = true;
    return found;
  }

  // Reads until `done` holds; false after `limit`.
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto f = c_->readFrame(left);
      if (!f) return false;
      log.push_back(std::move(f.value()));
      taken_.push_back(false);
    }
    return true;
  }

  // Channel id's output in the frames before index `end`.
  std::string output(std::uint32_t id, std::size_t end = SIZE_MAX) const {
    std::string out;
    for (std::size_t i = 0; i < log.size() && i < end; ++i) {
      if (log[i].Type == holder::FrameOutput && log[i].Channel == id) out += log[i].Payload;
    }
    return out;
  }

  int count(std::uint8_t type, std::uint32_t id, std::size_t end = SIZE_MAX) const {
    int n = 0;
    for (std::size_t i = 0; i < log.size() && i < end; ++i) {
      n += log[i].Type == type && log[i].Channel == id;
    }
    return n;
  }

  std::vector<Frame> log;

 private:
  std::unique_ptr<TestClient> c_;
  std::vector<bool> taken_;
};

// What the client saw of one channel up to its Exit frame.
struct ChannelRun {
  std::string output;
  int gaps = 0;
  std::optional<Exit> exit;
  bool caughtUpBeforeExit = false;
};

// A shell holder (or a single-channel one) with its own directory and
// socket; kills what it started when the test ends.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override { VELMAR_REQUIRE_UNIX_SOCKETS(); }

  void TearDown() override {
    if (holder_) {
      // Kill everything through the holder where it still listens, then
      // make sure no child is left, whatever the holder did.
      if (holder_->running()) {
        if (auto c = TestClient::connect(sock())) {
          if ((*c)->greet(secret, scaled(5s))) (void)(*c)->send(holder::FrameKill, 0);
        }
        (void)holder_->wait(scaled(15s));
      }
      // Under the sanitizer presets the holder reports what it found here.
      const std::string err = holder_->errorOutput();
      for (const char* report : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(err.find(report), std::string::npos) << err;
      }
      holder_.reset();
    }
    // Each channel child leads a session of its own: end what is left of
    // those sessions, and nothing else should its pid have been reused.
    const std::set<pid_t> sessions(pids_.begin(), pids_.end());
    for (const ProcEntry& p : processes()) {
      if (sessions.count(p.session) != 0) ::kill(p.pid, SIGKILL);
    }
  }

  std::string sock() const { return dir.file("h.sock"); }

  // `starter` runs first and execs the holder with the arguments after it.
  void startHolder(std::int64_t maxOrphanSeconds = 0, const ChannelSpec* channel = nullptr,
                   std::vector<std::string> starter = {}) {
    starter.emplace_back(VELMAR_HOLDER_PATH);
    const std::string program = starter.front();
    starter.erase(starter.begin());
    auto started = testing::HolderProcess::start(
        program,
        testing::launchDocument(secret, sock(), dir.file("ended"), maxOrphanSeconds, channel),
        starter);
    ASSERT_TRUE(started.ok()) << started.error().text();
    holder_ = std::move(started.value());
  }

  // Connects and reads the Welcome; retries while the socket is not there yet.
  std::unique_ptr<Client> connect(Welcome* welcome = nullptr) {
    std::unique_ptr<TestClient> client;
    EXPECT_TRUE(eventually(
        [&] {
          auto c = TestClient::connect(sock());
          if (!c) return false;
          client = std::move(c.value());
          return true;
        },
        10s))
        << "no holder listening at " << sock() << ": " << holder_->errorOutput();
    if (!client) return nullptr;
    auto w = client->greet(secret, scaled(10s));
    EXPECT_TRUE(w.ok()) << w.error().text();
    if (!w) return nullptr;
    if (welcome) *welcome = *w;
    return std::make_unique<Client>(std::move(client));
  }

  ChannelSpec pipeSpec(const std::string& script, const std::string& out, const std::string& err) {
    ChannelSpec spec;
    spec.Kind = "pipe";
    spec.Argv = std::vector<std::string>{"/bin/sh", "-c", script};
    spec.Dir = dir.path().string();
    spec.Env = childEnv;
    spec.StdoutPath = out;
    spec.StderrPath = err;
    return spec;
  }

  ChannelSpec ptySpec(const std::string& script, std::int64_t cols = 0, std::int64_t rows = 0) {
    ChannelSpec spec;
    spec.Kind = "pty";
    spec.Argv = std::vector<std::string>{"/bin/sh", "-c", script};
    spec.Dir = dir.path().string();
    spec.Env = childEnv;
    spec.Cols = cols;
    spec.Rows = rows;
    return spec;
  }

  // An empty file in the test directory.
  std::string emptyFile(const std::string& name, std::string_view content = {}) {
    std::string path = dir.file(name);
    testing::writeFile(path, content);
    return path;
  }

  // Sends a Spawn and returns the Spawned answer for that id.
  Spawned spawn(Client& c, std::uint32_t id, const ChannelSpec& spec) {
    EXPECT_FALSE(c.send(holder::FrameSpawn, id, holder::MarshalJSON(spec)));
    return spawned(c, id);
  }

  // The next Spawned answer for id.
  Spawned spawned(Client& c, std::uint32_t id) {
    Spawned answer;
    auto at = c.take(holder::FrameSpawned, id);
    EXPECT_TRUE(at) << "no Spawned for " << id;
    if (!at) return answer;
    EXPECT_FALSE(holder::DecodeSpawned(c.log[*at].Payload, answer));
    if (answer.Pid > 0) pids_.push_back(static_cast<pid_t>(answer.Pid));
    return answer;
  }

  // Returns once every frame sent before on `c` has been handled: frames are
  // dispatched in order, and a Spawn for id 0 is always answered.
  void barrier(Client& c) {
    ASSERT_FALSE(c.send(holder::FrameSpawn, 0, "{}"));
    ASSERT_TRUE(c.take(holder::FrameSpawned, 0)) << "no answer to the barrier";
  }

  // Detaches and closes: from the Detached frame on, nothing more is sent on
  // the connection, so what the channels produce next waits for the next one.
  void detachAndClose(std::unique_ptr<Client>& c) {
    ASSERT_FALSE(c->send(holder::FrameDetach, 0));
    ASSERT_TRUE(c->take(holder::FrameDetached, 0));
    c.reset();
  }

  // Waits for channel id's Exit; its output and gaps on this connection so far.
  ChannelRun runUntilExit(Client& c, std::uint32_t id, std::chrono::milliseconds limit = 20s) {
    ChannelRun run;
    auto at = c.take(holder::FrameExit, id, limit);
    EXPECT_TRUE(at) << "no Exit for " << id;
    if (!at) return run;
    Exit e;
    EXPECT_FALSE(holder::DecodeExit(c.log[*at].Payload, e));
    run.exit = e;
    run.output = c.output(id, *at);
    run.gaps = c.count(holder::FrameGap, id, *at);
    run.caughtUpBeforeExit = c.count(holder::FrameCaughtUp, 0, *at) > 0;
    return run;
  }

  // Reads until channel id's output contains `text`.
  void outputUntil(Client& c, std::uint32_t id, const std::string& text,
                   std::chrono::milliseconds limit = 20s) {
    EXPECT_TRUE(c.readUntil([&] { return c.output(id).find(text) != std::string::npos; }, limit))
        << "no " << text << " in output of " << id << ": " << c.output(id);
  }

  TempDir dir;
  std::unique_ptr<testing::HolderProcess> holder_;
  std::vector<pid_t> pids_;
};

// ---------------------------------------------------------------------------
// Registry and requests.

TEST_F(Fixture, SpawnIdsFollowTheConnectionsWindow) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  const ChannelSpec quick = pipeSpec("exit 0", out, err);
  {
    auto first = connect();
    ASSERT_TRUE(first);
    EXPECT_GT(spawn(*first, 3, quick).Pid, 0);
  }
  Welcome w;
  auto c = connect(&w);
  ASSERT_TRUE(c);
  EXPECT_EQ(w.NextChannel, 4u);
  EXPECT_EQ(w.Connection, 2);

  struct Step {
    std::uint32_t id;
    std::string error;  // "" for an accepted spawn
  };
  const Step steps[] = {{3, "invalid channel id 3"}, {4, ""},
                        {4, "invalid channel id 4"}, {6, ""},
                        {5, "invalid channel id 5"}, {0, "invalid channel id 0"}};
  for (const Step& s : steps) {
    Spawned answer = spawn(*c, s.id, quick);
    EXPECT_EQ(answer.Error, s.error) << "spawn " << s.id;
    EXPECT_EQ(answer.Pid > 0, s.error.empty()) << "spawn " << s.id;
  }
  for (std::uint32_t id : {3u, 4u, 6u}) {
    ChannelRun run = runUntilExit(*c, id);
    ASSERT_TRUE(run.exit) << id;
    EXPECT_EQ(run.exit->Code, 0) << id;
  }
}

TEST_F(Fixture, StartErrorsAreAnsweredAndListed) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  const std::string missing = dir.file("missing");
  const std::string dels(3500000, '\x7f');

  struct Case {
    std::string name;
    std::function<void(ChannelSpec&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty argv", [](ChannelSpec& s) { s.Argv = std::vector<std::string>{}; }, "argv is empty"},
      {"relative program", [](ChannelSpec& s) { (*s.Argv)[0] = "bin/sh"; },
       "argv[0] \"bin/sh\" is not an absolute path"},
      // Quoted in full, it would make every later Welcome too large to read.
      {"relative program of 3.5 MB", [&](ChannelSpec& s) { (*s.Argv)[0] = dels; },
       "argv[0] " + base::quoteBounded(dels) + " is not an absolute path"},
      {"kind in capitals", [](ChannelSpec& s) { s.Kind = "PTY"; }, "unknown channel kind \"PTY\""},
      {"stdin in capitals", [](ChannelSpec& s) { s.Stdin = "PIPE"; }, "unknown stdin \"PIPE\""},
      {"no stderr path", [](ChannelSpec& s) { s.StderrPath = ""; },
       "a pipe channel needs stdoutPath and stderrPath"},
      {"missing stdout file", [&](ChannelSpec& s) { s.StdoutPath = missing; },
       "open stdout file: open " + missing + ": No such file or directory"},
      {"missing stderr file", [&](ChannelSpec& s) { s.StderrPath = missing; },
       "open stderr file: open " + missing + ": No such file or directory"},
      {"terminal program missing",
       [&](ChannelSpec& s) {
         s = ptySpec("");
         s.Argv = std::vector<std::string>{dir.file("no-such-program")};
       },
       "failed to create process: No such file or directory"},
  };

  auto c = connect();
  ASSERT_TRUE(c);
  std::map<std::uint32_t, std::string> want;
  std::uint32_t id = 1;
  for (const Case& tc : cases) {
    ChannelSpec spec = pipeSpec("exit 0", out, err);
    tc.edit(spec);
    Spawned answer = spawn(*c, id, spec);
    EXPECT_EQ(answer.Error, tc.error) << tc.name;
    EXPECT_EQ(answer.Pid, 0) << tc.name;
    want[id++] = tc.error;
  }
  ASSERT_FALSE(c->send(holder::FrameSpawn, id, "{not json"));
  Spawned bad = spawned(*c, id);
  EXPECT_EQ(bad.Error.rfind("spawn payload: ", 0), 0u) << bad.Error;
  want[id] = bad.Error;

  for (const auto& [cid, text] : want) {
    ChannelRun run = runUntilExit(*c, cid);
    ASSERT_TRUE(run.exit) << text;
    EXPECT_EQ(run.exit->Code, -1) << text;
    EXPECT_EQ(run.exit->DurationMs, 0) << text;
    EXPECT_EQ(run.exit->Killed, "") << text;
  }
  EXPECT_FALSE(exists(missing)) << "an output file was created";

  // Unacknowledged, they stay listed with their errors.
  Welcome w;
  auto again = connect(&w);
  ASSERT_TRUE(again);
  ASSERT_EQ(w.Channels.size(), want.size());
  for (const auto& entry : w.Channels) {
    EXPECT_EQ(entry.Error, want[entry.ID]);
    EXPECT_EQ(entry.Pid, 0);
  }
}

TEST_F(Fixture, KillOfARunningChannel) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  const ChannelSpec specs[] = {pipeSpec("exec sleep 60", out, err),
                               ptySpec("echo ready; exec sleep 60")};
  std::uint32_t id = 1;
  for (const ChannelSpec& spec : specs) {
    Spawned s = spawn(*c, id, spec);
    ASSERT_GT(s.Pid, 0) << s.Error;
    if (spec.Kind == "pty") outputUntil(*c, id, "ready");
    ASSERT_FALSE(c->send(holder::FrameKill, id));
    ChannelRun run = runUntilExit(*c, id);
    ASSERT_TRUE(run.exit) << spec.Kind;
    EXPECT_EQ(run.exit->Killed, "kill") << spec.Kind;
    EXPECT_EQ(run.exit->Code, 137) << spec.Kind;
    EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(s.Pid)); }, 10s));
    ++id;
  }
}

TEST_F(Fixture, KillWhileStartingIsNotLost) {
  startHolder();
  auto c = connect();
  ASSERT_TRUE(c);
  // Spawn and Kill in one write: the kill meets the channel while it starts
  // (cancelled start) or right after (killed child); either way it ends "kill".
  holder::Bytes both;
  holder::appendFrame(both, holder::FrameSpawn, 1, holder::MarshalJSON(ptySpec("exec sleep 60")));
  holder::appendFrame(both, holder::FrameKill, 1, {});
  ASSERT_FALSE(c->sendRaw(both));
  const Spawned s = spawned(*c, 1);
  ChannelRun run = runUntilExit(*c, 1);
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->Killed, "kill");
  if (s.Pid > 0) {
    EXPECT_EQ(run.exit->Code, 137);
  } else {
    EXPECT_EQ(s.Error, "start cancelled by kill");
    EXPECT_EQ(run.exit->Code, -1);
  }
}

TEST_F(Fixture, KillAllWithoutChannelsEndsTheHolder) {
  startHolder();
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->send(holder::FrameKill, 0));
  EXPECT_EQ(exitCode(*holder_, 10s), std::optional<int>(0));
}

TEST_F(Fixture, KillAllKillsEveryChannelAndEndsTheHolder) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  const Spawned a = spawn(*c, 1, pipeSpec("exec sleep 60", out, err));
  const Spawned b = spawn(*c, 2, ptySpec("exec sleep 60"));
  ASSERT_GT(a.Pid, 0);
  ASSERT_GT(b.Pid, 0);
  ASSERT_FALSE(c->send(holder::FrameKill, 0));
  EXPECT_EQ(exitCode(*holder_, 15s), std::optional<int>(0));
  for (const Spawned& s : {a, b}) {
    EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(s.Pid)); }, 10s)) << s.Pid;
  }
}

TEST_F(Fixture, ExitAckRemovesTheChannelOnlyAfterItsExit) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  ChannelSpec spec = pipeSpec("read line", out, err);
  spec.Stdin = "pipe";
  ASSERT_GT(spawn(*c, 1, spec).Pid, 0);
  ASSERT_FALSE(c->send(holder::FrameExitAck, 1));  // before the Exit: ignored
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "go\n"));
  ASSERT_TRUE(runUntilExit(*c, 1).exit);
  c.reset();

  // Still registered: listed, and its Exit is sent again on the new connection,
  // where the acknowledgement removes it.
  Welcome w;
  c = connect(&w);
  ASSERT_TRUE(c);
  ASSERT_EQ(w.Channels.size(), 1u);
  ASSERT_TRUE(runUntilExit(*c, 1).exit);
  ASSERT_FALSE(c->send(holder::FrameExitAck, 1));
  ASSERT_FALSE(c->send(holder::FrameExitAck, 1));
  barrier(*c);
  c.reset();
  c = connect(&w);
  ASSERT_TRUE(c);
  EXPECT_TRUE(w.Channels.empty());
  EXPECT_EQ(w.NextChannel, 2u);
}

TEST_F(Fixture, SingleChannelHolderEndsOnTheAcknowledgement) {
  ChannelSpec spec = ptySpec("echo only-channel");
  startHolder(0, &spec);
  Welcome w;
  auto c = connect(&w);
  ASSERT_TRUE(c);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_EQ(w.Channels[0].ID, 1u);
  EXPECT_GT(w.Channels[0].Pid, 0);
  EXPECT_EQ(spawn(*c, 2, spec).Error, "not a shell holder");
  ChannelRun run = runUntilExit(*c, 1);
  ASSERT_TRUE(run.exit);
  EXPECT_NE(run.output.find("only-channel"), std::string::npos);
  EXPECT_EQ(exitCode(*holder_, 0ms), std::nullopt);
  ASSERT_FALSE(c->send(holder::FrameExitAck, 1));
  EXPECT_EQ(exitCode(*holder_, 10s), std::optional<int>(0));
}

// ---------------------------------------------------------------------------
// Pipe channels.

TEST_F(Fixture, PipeOutputIsAppendedAndStdinDelivered) {
  startHolder();
  const std::string out = emptyFile("out", "old out\n");
  const std::string err = emptyFile("err", "old err\n");
  const std::string both = emptyFile("both", "old\n");
  auto c = connect();
  ASSERT_TRUE(c);

  ChannelSpec fed = pipeSpec("read a; read b; echo \"got $a $b\"; echo oops >&2", out, err);
  fed.Stdin = "pipe";
  // Input sent before the Spawned answer waits for the child.
  ASSERT_FALSE(c->send(holder::FrameSpawn, 1, holder::MarshalJSON(fed)));
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "one\n"));
  ASSERT_FALSE(c->send(holder::FrameInput, 1, ""));  // never closes the input
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "two\n"));

  ChannelSpec shared = pipeSpec("echo to-out; echo to-err >&2", both, both);
  ChannelSpec deaf =
      pipeSpec("if read x; then echo data; else echo eof; fi", emptyFile("eof"), err);
  ASSERT_GT(spawn(*c, 2, shared).Pid, 0);
  ASSERT_GT(spawn(*c, 3, deaf).Pid, 0);
  ASSERT_FALSE(c->send(holder::FrameInput, 3, "dropped\n"));

  for (std::uint32_t id : {1u, 2u, 3u}) {
    ChannelRun run = runUntilExit(*c, id);
    ASSERT_TRUE(run.exit) << id;
    EXPECT_EQ(run.exit->Code, 0) << id;
    EXPECT_EQ(run.output, "") << "a pipe channel sends no output";
  }
  EXPECT_EQ(testing::readFile(out), "old out\ngot one two\n");
  EXPECT_EQ(testing::readFile(both), "old\nto-out\nto-err\n");
  EXPECT_EQ(testing::readFile(dir.file("eof")), "eof\n");
  EXPECT_EQ(testing::readFile(err), "old err\noops\n");
}

struct LimitCase {
  const char* name;
  int bytes;
  bool sameFile;
  const char* killed;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class OutputLimit : public Fixture, public ::testing::WithParamInterface<LimitCase> {};

// The limit is measured every 5 s; these cases wait for the first check.
TEST_P(OutputLimit, IsEnforcedAtTheFirstCheck) {
  const LimitCase& tc = GetParam();
  startHolder();
  const std::string out = emptyFile("out"), err = tc.sameFile ? out : emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  ChannelSpec spec =
      pipeSpec("head -c " + std::to_string(tc.bytes) + " /dev/zero; exec sleep 8", out, err);
  spec.MaxOutputBytes = 1000;
  ASSERT_GT(spawn(*c, 1, spec).Pid, 0);
  ChannelRun run = runUntilExit(*c, 1, 30s);
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->Killed, tc.killed);
  if (std::string(tc.killed).empty()) {
    EXPECT_EQ(run.exit->Code, 0);
  } else {
    EXPECT_EQ(run.exit->Code, 137);
    EXPECT_GE(run.exit->DurationMs, 5000);
    EXPECT_LT(run.exit->DurationMs, 8000) << "not killed at the first check";
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, OutputLimit,
                         ::testing::Values(LimitCase{"Above", 2000, false, "output-limit"},
                                           LimitCase{"Exactly", 1000, false, ""},
                                           LimitCase{"SameFileCountsTwice", 600, true,
                                                     "output-limit"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, DescendantsFlag) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  const Spawned alone = spawn(*c, 1, pipeSpec("exit 3", out, err));
  const Spawned parent =
      spawn(*c, 2, pipeSpec("sleep 60 </dev/null >/dev/null 2>&1 & exit 0", out, err));
  ASSERT_GT(alone.Pid, 0);
  ASSERT_GT(parent.Pid, 0);
  ChannelRun a = runUntilExit(*c, 1);
  ChannelRun b = runUntilExit(*c, 2);
  ASSERT_TRUE(a.exit);
  ASSERT_TRUE(b.exit);
  EXPECT_EQ(a.exit->Code, 3);
  EXPECT_FALSE(a.exit->Descendants);
  EXPECT_EQ(b.exit->Code, 0);
  EXPECT_TRUE(b.exit->Descendants);
  EXPECT_EQ(::kill(-static_cast<pid_t>(parent.Pid), 0), 0) << "the background sleep survives";
}

// ---------------------------------------------------------------------------
// Terminal channels.

TEST_F(Fixture, TerminalLastLineArrivesBeforeItsExit) {
  startHolder();
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_GT(spawn(*c, 1, ptySpec("echo first; echo last-line")).Pid, 0);
  ChannelRun run = runUntilExit(*c, 1);
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->Code, 0);
  EXPECT_EQ(run.exit->Killed, "");
  EXPECT_NE(run.output.find("first\r\nlast-line\r\n"), std::string::npos) << run.output;
}

// A descendant that keeps the console busy after the child exited delays the
// end by the paint and drain limits at most; the end is still published.
TEST_F(Fixture, TerminalEndsWhileADescendantKeepsWriting) {
  startHolder();
  auto c = connect();
  ASSERT_TRUE(c);
  const Spawned s =
      spawn(*c, 1, ptySpec("(trap '' HUP; while echo chatter; do :; done) & sleep 0.2; exit 5"));
  ASSERT_GT(s.Pid, 0);
  ChannelRun run = runUntilExit(*c, 1);
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->Code, 5);
  EXPECT_TRUE(run.exit->Descendants);
  EXPECT_NE(run.output.find("chatter"), std::string::npos);
  // Nothing of the channel follows its Exit, although the descendant may
  // still be writing.
  ASSERT_FALSE(c->send(holder::FrameExitAck, 1));
  barrier(*c);
  bool afterExit = false;
  for (const Frame& f : c->log) {
    if (f.Channel != 1) continue;
    EXPECT_FALSE(afterExit) << "frame of type " << int(f.Type) << " after the Exit";
    afterExit = afterExit || f.Type == holder::FrameExit;
  }
}

TEST_F(Fixture, TerminalSizeFollowsResize) {
  startHolder();
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string script = "stty size; read x; stty size; read y";
  ASSERT_GT(spawn(*c, 1, ptySpec("echo size; " + script, 100, 30)).Pid, 0);
  outputUntil(*c, 1, "30 100");
  ASSERT_FALSE(c->send(holder::FrameResize, 1, R"({"cols":0,"rows":50})"));  // ignored
  ASSERT_FALSE(c->send(holder::FrameResize, 1, R"({"cols":120,"rows":40})"));
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "\n"));
  outputUntil(*c, 1, "40 120");
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "\n"));
  ASSERT_TRUE(runUntilExit(*c, 1).exit);
}

// Input goes to the console at once while nothing waits before it, and into
// the queue once the console is full: a child that stops reading holds up
// neither the reader nor the order of what it is sent.
TEST_F(Fixture, TerminalInputKeepsItsOrderWhileTheChildDoesNotRead) {
  startHolder();
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string received = dir.file("received");
  ASSERT_GT(spawn(*c, 1,
                  ptySpec("stty raw -echo; echo ready; until [ -e go ]; do sleep 0.01; done; "
                          "exec cat > received"))
                .Pid,
            0);
  outputUntil(*c, 1, "ready");
  const auto receivedSize = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(received, ec);
    return ec ? 0 : size;
  };
  // Far more than the terminal holds, in frames of many sizes.
  std::string sent;
  for (int i = 0; sent.size() < 512 * 1024; ++i) {
    std::string frame = "<" + std::to_string(i) + ">";
    frame.append(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26));
    ASSERT_FALSE(c->send(holder::FrameInput, 1, frame));
    sent += frame;
  }
  // The reader still dispatches while the child reads nothing.
  barrier(*c);
  testing::writeFile(dir.file("go"), "");
  EXPECT_TRUE(eventually([&] { return receivedSize() >= sent.size(); }, 20s));
  EXPECT_TRUE(testing::readFile(received) == sent) << "input reached the child out of order";
  // Once the queue is through, a keystroke goes straight in again.
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "!"));
  EXPECT_TRUE(eventually([&] { return receivedSize() == sent.size() + 1; }, 20s));
}

TEST_F(Fixture, ResizeWhileStartingIsAppliedAfterTheStart) {
  startHolder();
  auto c = connect();
  ASSERT_TRUE(c);
  // Spawn, two Resizes and the input that makes the child report its size,
  // in one write: they reach the holder while the child is being created.
  holder::Bytes batch;
  holder::appendFrame(batch, holder::FrameSpawn, 1,
                      holder::MarshalJSON(ptySpec("read x; echo \"got $x\"; stty size", 100, 30)));
  holder::appendFrame(batch, holder::FrameResize, 1, R"({"cols":120,"rows":40})");
  holder::appendFrame(batch, holder::FrameResize, 1, R"({"cols":132,"rows":43})");
  holder::appendFrame(batch, holder::FrameInput, 1, "early\n");
  ASSERT_FALSE(c->sendRaw(batch));
  const Spawned s = spawned(*c, 1);
  ASSERT_GT(s.Pid, 0) << s.Error;
  ChannelRun run = runUntilExit(*c, 1);
  EXPECT_NE(run.output.find("got early\r\n43 132"), std::string::npos) << run.output;

  c.reset();
  Welcome w;
  c = connect(&w);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_EQ(w.Channels[0].Cols, 132);
  EXPECT_EQ(w.Channels[0].Rows, 43);
}

TEST_F(Fixture, ReplayAfterReconnectEndsWithCaughtUp) {
  startHolder();
  const std::string done = dir.file("done");
  const std::string script =
      "stty -opost -echo; while [ ! -e go ]; do sleep 0.01; done; i=0; while [ $i -lt 20000 ]; "
      "do echo line-$i; i=$((i+1)); done; : > done; read x; echo bye";
  std::string expected;
  // About 230 KB: more than the terminal itself holds, so the holder has
  // buffered most of it by the time the last line is written.
  for (int i = 0; i < 20000; ++i)
    expected += "line-" + std::to_string(i) + "\n";
  {
    auto first = connect();
    ASSERT_TRUE(first);
    ASSERT_GT(spawn(*first, 1, ptySpec(script)).Pid, 0);
    detachAndClose(first);
  }
  testing::writeFile(dir.file("go"), "");
  ASSERT_TRUE(eventually([&] { return exists(done); }, 20s));

  Welcome w;
  auto c = connect(&w);
  ASSERT_TRUE(c);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_FALSE(w.Channels[0].Gap);
  EXPECT_TRUE(w.Channels[0].Conpty);
  EXPECT_EQ(w.Channels[0].Cols, 80);
  EXPECT_EQ(w.Channels[0].Rows, 24);

  auto caughtUp = c->take(holder::FrameCaughtUp, 0);
  ASSERT_TRUE(caughtUp);
  const std::string replay = c->output(1, *caughtUp);
  // Everything buffered at the reconnect comes before CaughtUp; stty -opost
  // leaves the lines as they were written. The last lines may still have
  // been in the terminal, unread by the holder, when the client came: they
  // follow live.
  EXPECT_FALSE(replay.empty());
  EXPECT_EQ(expected.substr(0, replay.size()), replay);
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "\n"));
  ChannelRun run = runUntilExit(*c, 1);
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.gaps, 0);
  EXPECT_EQ(run.output.substr(0, expected.size()), expected);
  EXPECT_NE(run.output.find("bye", expected.size()), std::string::npos);
}

TEST_F(Fixture, OutputBeyondTheBoundWhileDisconnectedKeepsTheNewest) {
  startHolder();
  // 12 MiB of numbered lines, so that any slice shows where it came from.
  std::string data;
  for (int i = 0; data.size() < std::size_t{12} * 1048576; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "%015d\n", i);
    data += line;
  }
  testing::writeFile(dir.file("data"), data);
  const std::string script =
      "stty -opost -echo; while [ ! -e go ]; do sleep 0.01; done; cat data; : > done; read x";
  {
    auto first = connect();
    ASSERT_TRUE(first);
    ASSERT_GT(spawn(*first, 1, ptySpec(script)).Pid, 0);
    detachAndClose(first);
  }
  testing::writeFile(dir.file("go"), "");
  ASSERT_TRUE(eventually([&] { return exists(dir.file("done")); }, 60s));

  Welcome w;
  auto c = connect(&w);
  ASSERT_TRUE(c);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_TRUE(w.Channels[0].Gap);
  auto caughtUp = c->take(holder::FrameCaughtUp, 0, 30s);
  ASSERT_TRUE(caughtUp);
  const std::string replay = c->output(1, *caughtUp);
  ASSERT_EQ(replay.size(), 8388608u);
  // The last lines may still have been in the terminal, not yet read by the
  // holder, when the client connected: they arrive live after the replay.
  const std::string tail = data.substr(data.size() - 16);
  ASSERT_TRUE(c->readUntil(
      [&] {
        const std::string all = c->output(1);
        return all.size() >= tail.size() &&
               all.compare(all.size() - tail.size(), tail.size(), tail) == 0;
      },
      30s));
  const std::string all = c->output(1);
  EXPECT_EQ(c->count(holder::FrameGap, 1), 0) << "the Welcome reported the loss";
  ASSERT_LE(all.size(), data.size());
  EXPECT_TRUE(all == data.substr(data.size() - all.size()))
      << "the replay is not the newest 8 MiB buffered when the client came";
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "\n"));
  ASSERT_TRUE(runUntilExit(*c, 1).exit);
}

// ---------------------------------------------------------------------------
// The job stand-in: the child's session.

// A pid a channel wrote to a file in the test directory, once it is there.
pid_t pidFrom(const std::string& path) {
  pid_t pid = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = testing::readFile(path);
        pid = text.find('\n') == std::string::npos ? 0 : std::atoi(text.c_str());
        return pid > 0;
      },
      10s))
      << "no pid in " << path;
  return pid;
}

// A job-control shell puts each job in a process group of its own; the job
// is still in the channel's session and so in its job. A process that
// started a session of its own has left it and survives, as a process that
// broke away from its job does.
TEST_F(Fixture, KillReachesEveryGroupOfTheChannelsSession) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  // $0 names the pid files of the channel.
  const std::string script =
      "set -m; sleep 600 </dev/null >/dev/null 2>&1 & echo $! > job-$0; "
      "setsid sh -c \"echo \\$\\$ > left-$0; exec sleep 600\" </dev/null >/dev/null 2>&1 & "
      "exec sleep 600";
  struct Case {
    std::uint32_t id;
    std::string kind;
    pid_t job = 0;
    pid_t left = 0;
  } cases[] = {{1, "pipe"}, {2, "pty"}};
  for (Case& k : cases) {
    ChannelSpec spec = k.kind == "pipe" ? pipeSpec(script, out, err) : ptySpec(script);
    spec.Argv = std::vector<std::string>{"/bin/bash", "-c", script, std::to_string(k.id)};
    const Spawned s = spawn(*c, k.id, spec);
    ASSERT_GT(s.Pid, 0) << s.Error;
    k.job = pidFrom(dir.file("job-" + std::to_string(k.id)));
    k.left = pidFrom(dir.file("left-" + std::to_string(k.id)));
    ASSERT_GT(k.job, 0);
    ASSERT_GT(k.left, 0);
    EXPECT_EQ(::getsid(k.job), s.Pid) << k.kind;
    EXPECT_EQ(::getpgid(k.job), k.job) << k.kind << ": the job has a group of its own";
  }
  // A Kill for the pipe channel, then the kill-all for the terminal.
  ASSERT_FALSE(c->send(holder::FrameKill, 1));
  ChannelRun run = runUntilExit(*c, 1);
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->Code, 137);
  ASSERT_FALSE(c->send(holder::FrameKill, 0));
  EXPECT_EQ(exitCode(*holder_, 15s), std::optional<int>(0));
  for (const Case& k : cases) {
    EXPECT_TRUE(eventually([&] { return !alive(k.job); }, 10s)) << k.kind << ": the job survived";
    EXPECT_TRUE(alive(k.left)) << k.kind << ": kill reached a session of its own";
    ::kill(k.left, SIGKILL);
  }
}

TEST_F(Fixture, DescendantsCountEveryGroupOfTheChannelsSession) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  const struct {
    std::uint32_t id;
    std::string kind;
    std::string script;
    bool descendants;
  } cases[] = {
      {1, "pipe", "set -m; sleep 600 </dev/null >/dev/null 2>&1 & exit 0", true},
      {2, "pty", "set -m; sleep 600 </dev/null >/dev/null 2>&1 & exit 0", true},
      {3, "pipe",
       "setsid sh -c 'echo $$ > left-3; exec sleep 600' </dev/null >/dev/null 2>&1 & "
       "until [ -s left-3 ]; do sleep 0.01; done; exit 0",
       false},
  };
  for (const auto& k : cases) {
    ChannelSpec spec = k.kind == "pipe" ? pipeSpec(k.script, out, err) : ptySpec(k.script);
    spec.Argv = std::vector<std::string>{"/bin/bash", "-c", k.script};
    ASSERT_GT(spawn(*c, k.id, spec).Pid, 0) << k.id;
    ChannelRun run = runUntilExit(*c, k.id);
    ASSERT_TRUE(run.exit) << k.id;
    EXPECT_EQ(run.exit->Code, 0) << k.id;
    EXPECT_EQ(run.exit->Descendants, k.descendants) << k.id << ": " << k.script;
  }
  ::kill(pidFrom(dir.file("left-3")), SIGKILL);
}

// ---------------------------------------------------------------------------
// What the holder inherits and opens.

// Linux keeps an ignored SIGCHLD across execve; with it the kernel would reap
// every child before the holder could read its exit status.
TEST_F(Fixture, ExitCodesSurviveAStarterThatIgnoresSigchld) {
  startHolder(0, nullptr, {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""});
  const std::string out = emptyFile("out"), err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_GT(spawn(*c, 1, pipeSpec("exit 7", out, err)).Pid, 0);
  ASSERT_GT(spawn(*c, 2, ptySpec("echo ready; exec sleep 60")).Pid, 0);
  outputUntil(*c, 2, "ready");
  ASSERT_FALSE(c->send(holder::FrameKill, 2));
  ChannelRun exited = runUntilExit(*c, 1);
  ChannelRun killed = runUntilExit(*c, 2);
  ASSERT_TRUE(exited.exit);
  ASSERT_TRUE(killed.exit);
  EXPECT_EQ(exited.exit->Code, 7);
  EXPECT_EQ(killed.exit->Code, 137);
}

// A FIFO blocks a writer's open until a reader comes and each write while
// nobody reads; its size says nothing about the output. Refused at once,
// with or without a reader, while the holder keeps serving.
TEST_F(Fixture, ANamedPipeAsOutputPathIsAStartError) {
  startHolder();
  const std::string fifo = dir.file("fifo"), err = emptyFile("err");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string refused =
      "open stdout file: open " + fifo + ": a named pipe cannot take a channel's output";
  EXPECT_EQ(spawn(*c, 1, pipeSpec("exit 0", fifo, err)).Error, refused);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(spawn(*c, 2, pipeSpec("exit 0", fifo, err)).Error, refused);
  ::close(reader);
  EXPECT_GT(spawn(*c, 3, pipeSpec("exit 0", err, err)).Pid, 0);
  Welcome w;
  auto second = connect(&w);
  ASSERT_TRUE(second);
  EXPECT_EQ(w.Channels.size(), 3u);
}

// Opening a terminal without O_NOCTTY would make it the controlling terminal
// of a holder that leads its own session, and its hang-up would end the
// holder by SIGHUP.
TEST_F(Fixture, ATerminalAsOutputPathIsNotTheHoldersTerminal) {
  startHolder(0, nullptr, {"/usr/bin/setsid"});
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  const std::string err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  const Spawned s = spawn(*c, 1, pipeSpec("echo to-the-terminal; exec sleep 60", name, err));
  ASSERT_GT(s.Pid, 0) << s.Error;
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        return seen.find("to-the-terminal") != std::string::npos;
      },
      10s))
      << seen;
  // Field 7 of the stat line: the controlling terminal, 0 for none.
  const std::string stat = testing::readFile("/proc/" + std::to_string(holder_->pid()) + "/stat");
  int ttyNr = -1;
  std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %*d %*d %*d %d", &ttyNr);
  EXPECT_EQ(ttyNr, 0) << "the holder took the terminal as its own";
  ::close(master);  // the hang-up
  Welcome w;
  auto again = connect(&w);
  ASSERT_TRUE(again) << "the holder did not survive the hang-up";
  EXPECT_TRUE(holder_->running());
}

// ---------------------------------------------------------------------------
// Orphaning and resources.

TEST_F(Fixture, OrphaningFeedsFarewellInputThenKills) {
  startHolder(1);
  const std::string out = emptyFile("out"), err = emptyFile("err");
  ChannelSpec term = ptySpec("stty -echo; read x; printf '%s' \"$x\" > term-got; exec sleep 60");
  term.BeforeKill = "farewell-term\n";
  ChannelSpec piped = pipeSpec("read x; printf '%s' \"$x\" > pipe-got; exec sleep 60", out, err);
  piped.Stdin = "pipe";
  piped.BeforeKill = "farewell-pipe\n";
  Spawned a, b;
  {
    auto c = connect();
    ASSERT_TRUE(c);
    a = spawn(*c, 1, term);
    b = spawn(*c, 2, piped);
    ASSERT_GT(a.Pid, 0);
    ASSERT_GT(b.Pid, 0);
  }
  EXPECT_EQ(exitCode(*holder_, 30s), std::optional<int>(0));
  EXPECT_TRUE(exists(dir.file("ended")));
  EXPECT_EQ(testing::readFile(dir.file("term-got")), "farewell-term");
  EXPECT_EQ(testing::readFile(dir.file("pipe-got")), "farewell-pipe");
  for (const Spawned& s : {a, b}) {
    EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(s.Pid)); }, 10s)) << s.Pid;
  }
}

std::size_t entries(const std::string& path) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(path, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(Fixture, ChannelsLeaveNoThreadFdOrProcessBehind) {
  startHolder();
  const std::string out = emptyFile("out"), err = emptyFile("err");
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string proc = "/proc/" + std::to_string(holder_->pid());
  const auto holderPid = static_cast<pid_t>(holder_->pid());

  ChannelSpec quick = pipeSpec("exit 0", out, err);
  quick.Argv = std::vector<std::string>{"/bin/true"};
  ChannelSpec fed = quick;
  fed.Stdin = "pipe";
  fed.MaxOutputBytes = 1 << 20;
  ChannelSpec term = ptySpec("");
  term.Argv = std::vector<std::string>{"/bin/true"};

  // One cycle of each kind first, so that lazily created state exists.
  std::uint32_t id = 1;
  auto cycle = [&](const ChannelSpec& spec) {
    Spawned s = spawn(*c, id, spec);
    ASSERT_GT(s.Pid, 0) << s.Error;
    pids_.pop_back();  // reaped by the holder; nothing to clean up
    ChannelRun run = runUntilExit(*c, id);
    ASSERT_TRUE(run.exit);
    ASSERT_FALSE(c->send(holder::FrameExitAck, id));
    ++id;
  };
  for (const ChannelSpec* spec : {&quick, &fed, &term})
    cycle(*spec);
  const std::size_t fds = entries(proc + "/fd");
  const std::size_t threads = entries(proc + "/task");

  for (int i = 0; i < 1000; ++i) {
    cycle(i % 100 == 0 ? term : (i % 2 ? fed : quick));
    if (HasFatalFailure()) return;
  }
  // Tasks end right after publishing; give them a bounded moment.
  EXPECT_TRUE(eventually([&] { return entries(proc + "/task") <= threads; }, 10s))
      << entries(proc + "/task") << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return entries(proc + "/fd") <= fds; }, 10s))
      << entries(proc + "/fd") << " fds, " << fds << " before";
  for (const ProcEntry& p : processes())
    EXPECT_NE(p.ppid, holderPid) << "child " << p.pid;
}

}  // namespace
}  // namespace velmar
