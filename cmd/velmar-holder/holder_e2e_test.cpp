// The real velmar-holder driven as a client drives it: launch document,
// handshake, takeover, detach and the exits of the supervisor.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "internal/base/quote.h"
#include "internal/holder/protocol.h"
#include "internal/testing/gtest_support.h"
#include "internal/testing/holder_process.h"
#include "internal/testing/support.h"
#include "internal/testing/test_client.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using holder::Frame;
using testing::frameBytes;
using testing::HolderProcess;
using testing::scaled;
using testing::secretBase64;
using testing::TestClient;

const std::string holderPath = VELMAR_HOLDER_PATH;
const std::string shippedHolderPath = VELMAR_SHIPPED_HOLDER_PATH;
const std::string childPath = testing::nativePath(VELMAR_RELIABILITY_CHILD);
constexpr std::string_view secret = "e2e-secret-0123456789";

// Waits, bounded, until `done` answers true; the condition lives in another process.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  auto pause = 1ms;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 20ms);
  }
  return true;
}

// What a terminal shows of its output: without control sequences and
// carriage returns (the Windows console renders output anew with both).
std::string visibleText(std::string_view output) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      i += 2;
      while (i < output.size() && (output[i] < 0x40 || output[i] > 0x7e))
        ++i;
    } else if (output[i] != '\r') {
      text += output[i];
    }
  }
  return text;
}

#define REQUIRE_HOLDER_PROCESSES()                                                 \
  do {                                                                             \
    if (!HolderProcess::supported()) GTEST_SKIP() << "cannot start programs here"; \
  } while (0)

// One holder in a directory of its own.
class HolderE2E : public ::testing::Test {
 protected:
  void SetUp() override { VELMAR_REQUIRE_UNIX_SOCKETS(); }

  void start(const std::string& document) {
    auto p = HolderProcess::start(holderPath, document);
    ASSERT_TRUE(p.ok()) << p.error().text();
    proc = std::move(p.value());
  }

  void startShell(std::int64_t maxOrphanSeconds = 0) {
    start(testing::launchDocument(secret, socket, marker, maxOrphanSeconds));
  }

  // Connects once the holder listens; the holder may still be starting.
  std::unique_ptr<TestClient> connect() {
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    auto pause = 1ms;
    for (;;) {
      auto c = TestClient::connect(socket);
      if (c) return std::move(c.value());
      if (std::chrono::steady_clock::now() >= deadline || !proc->running()) {
        ADD_FAILURE() << "connect: " << c.error().text()
                      << "; holder stderr: " << proc->errorOutput();
        return nullptr;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, 20ms);
    }
  }

  holder::Welcome greet(TestClient& c) {
    auto w = c.greet(secret, scaled(10s));
    EXPECT_TRUE(w.ok()) << w.error().text() << "; holder stderr: " << proc->errorOutput();
    return w ? w.value() : holder::Welcome{};
  }

  // Everything the holder sends until it closes `c`; fails on a timeout.
  holder::Bytes untilClosed(TestClient& c, std::chrono::milliseconds timeout = scaled(10s)) {
    auto rest = c.readToEnd(timeout);
    EXPECT_TRUE(rest.ok()) << rest.error().text();
    return rest ? rest.value() : holder::Bytes{};
  }

  int exitCode(std::chrono::milliseconds timeout) {
    auto code = proc->wait(timeout);
    EXPECT_TRUE(code.ok()) << code.error().text();
    return code ? code.value() : -1000;
  }

  // A channel running the test child program with `args`; a pipe channel
  // writes to two fresh files.
  holder::ChannelSpec childSpec(const std::string& kind, std::vector<std::string> args) {
    holder::ChannelSpec spec;
    spec.Kind = kind;
    args.insert(args.begin(), childPath);
    spec.Argv = std::move(args);
    spec.Dir = dir.path().string();
    spec.Env = std::vector<std::string>{};
    if (kind == "pipe") {
      spec.StdoutPath = dir.file("out" + std::to_string(++files));
      spec.StderrPath = dir.file("err" + std::to_string(files));
      testing::writeFile(spec.StdoutPath, "");
      testing::writeFile(spec.StderrPath, "");
    }
    return spec;
  }

  // Spawns each spec under ids 1, 2, ... and reads up to their Spawned
  // answers; the pids, 0 for a failed start.
  std::vector<std::int64_t> spawnAll(TestClient& c, const std::vector<holder::ChannelSpec>& specs) {
    std::map<std::uint32_t, std::int64_t> pids;
    for (std::uint32_t id = 1; id <= specs.size(); ++id) {
      EXPECT_FALSE(c.send(holder::FrameSpawn, id, holder::MarshalJSON(specs[id - 1])));
    }
    auto frames = c.readUntil(
        [&](const Frame& f) {
          if (f.Type == holder::FrameSpawned) {
            holder::Spawned answer;
            EXPECT_FALSE(holder::DecodeSpawned(f.Payload, answer));
            EXPECT_EQ(answer.Error, "") << f.Channel;
            pids[f.Channel] = answer.Pid;
          }
          return pids.size() == specs.size();
        },
        scaled(20s));
    EXPECT_TRUE(frames.ok()) << frames.error().text() << "; holder stderr: " << proc->errorOutput();
    std::vector<std::int64_t> out;
    out.reserve(pids.size());
    for (const auto& entry : pids)
      out.push_back(entry.second);
    return out;
  }

  testing::TempDir dir;
  const std::string socket = dir.file("h.sock");
  const std::string marker = dir.file("ended");
  std::unique_ptr<HolderProcess> proc;
  int files = 0;
};

TEST(HolderLaunch, RefusesBadLaunchDocuments) {
  REQUIRE_HOLDER_PROCESSES();
  testing::TempDir dir;
  const std::string secretB64 = secretBase64("s");
  auto document = [](std::optional<std::string> secretText, std::string socketPath) {
    holder::Launch doc;
    doc.Secret = std::move(secretText);
    doc.Socket = std::move(socketPath);
    return holder::MarshalJSON(doc);
  };
  const std::string unusable = (dir.path() / "missing" / "h.sock").string();
  struct Case {
    const char* name;
    std::string document;
    std::string stderrPrefix;  // the whole line when it ends in \n
  };
  const Case cases[] = {
      {"empty input", "", "holder: launch document: "},
      {"malformed", "{\"secret\":", "holder: launch document: "},
      {"not base64", "{\"secret\":\"!!\",\"socket\":\"x\"}", "holder: launch document: "},
      {"not an object", "[1]", "holder: launch document: "},
      {"no socket", document("s", ""), "holder: launch document needs a secret and a socket\n"},
      {"no secret", document(std::nullopt, dir.file("b")),
       "holder: launch document needs a secret and a socket\n"},
      {"empty secret", document("", dir.file("c")),
       "holder: launch document needs a secret and a socket\n"},
      {"null", "null", "holder: launch document needs a secret and a socket\n"},
      {"socket cannot be listened on", document("s", unusable),
       "holder: listen unix " + base::quote(unusable)},
  };
  for (const Case& c : cases) {
    auto p = HolderProcess::start(holderPath, c.document);
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto code = (*p)->wait(scaled(10s));
    ASSERT_TRUE(code.ok()) << c.name;
    EXPECT_EQ(*code, 2) << c.name;
    const std::string err = (*p)->errorOutput();
    if (c.stderrPrefix.back() == '\n') {
      EXPECT_EQ(err, c.stderrPrefix) << c.name;
    } else {
      EXPECT_EQ(err.rfind(c.stderrPrefix, 0), 0u) << c.name << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
      EXPECT_EQ(err.back(), '\n');
    }
    // Nothing of the secret-bearing document is echoed.
    EXPECT_EQ(err.find(secretB64 + "\""), std::string::npos) << c.name;
  }
}

// The shipped program listens on AF_UNIX and nothing else: where the system
// has no AF_UNIX (Wine), it fails to listen, while its test build, which the
// other tests run, serves over the loopback stand-in.
TEST_F(HolderE2E, ShippedProgramListensOnAUnixSocketOnly) {
  auto p = HolderProcess::start(shippedHolderPath, testing::launchDocument(secret, socket));
  ASSERT_TRUE(p.ok()) << p.error().text();
  proc = std::move(p.value());
  if (testing::unixSocketsMissing()) {
    EXPECT_EQ(exitCode(scaled(10s)), 2);
    const std::string err = proc->errorOutput();
    EXPECT_EQ(err.rfind("holder: listen unix " + base::quote(socket) + ": ", 0), 0u) << err;
    EXPECT_FALSE(std::filesystem::exists(socket));
    return;
  }
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(greet(*c).Connection, 1);
}

TEST_F(HolderE2E, ReadsTheLaunchDocumentUpToItsLimit) {
  REQUIRE_HOLDER_PROCESSES();
  const std::string document = testing::launchDocument(secret, socket);
  const std::size_t limit = 16777217;
  // Garbage beyond the limit is never read, so the document still decodes.
  std::string padded = document + std::string(limit - document.size(), ' ') + "garbage";
  start(padded);
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(greet(*c).Connection, 1);

  // Within the limit the same garbage spoils it.
  testing::TempDir other;
  std::string inside =
      testing::launchDocument(secret, other.file("h.sock")) + std::string(1000, ' ') + "garbage";
  auto p = HolderProcess::start(holderPath, inside);
  ASSERT_TRUE(p.ok());
  auto code = (*p)->wait(scaled(10s));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 2);
}

TEST_F(HolderE2E, RefusedHandshakesGetNothingAndAreNotCounted) {
  REQUIRE_HOLDER_PROCESSES();
  startShell();
  holder::Hello right;
  right.Secret = holder::Bytes(secret);
  const std::string shortSecret(secret.substr(0, secret.size() - 1));
  holder::Hello wrongDoc;
  wrongDoc.Secret = shortSecret;
  std::string oversized = frameBytes(holder::FrameHello, 0, "");
  oversized[5] = 0x01;  // length 16777217
  oversized[8] = 0x01;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"secret one byte short", frameBytes(holder::FrameHello, 0, holder::MarshalJSON(wrongDoc))},
      {"wrong secret",
       frameBytes(holder::FrameHello, 0,
                  "{\"secret\":\"" + secretBase64(std::string(secret.size(), 'x')) + "\"}")},
      {"first frame not a Hello", frameBytes(holder::FrameInput, 0, holder::MarshalJSON(right))},
      {"malformed Hello", frameBytes(holder::FrameHello, 0, "{\"secret\":")},
      {"null Hello", frameBytes(holder::FrameHello, 0, "null")},
      {"Hello after a byte order mark",
       frameBytes(holder::FrameHello, 0, "\xEF\xBB\xBF" + holder::MarshalJSON(right))},
      {"empty Hello", frameBytes(holder::FrameHello, 0, "")},
      {"secret not base64", frameBytes(holder::FrameHello, 0, "{\"secret\":\"***\"}")},
      {"oversized frame", oversized + std::string(1000, 'x')},
  };
  for (const Case& c : cases) {
    auto client = connect();
    ASSERT_TRUE(client) << c.name;
    ASSERT_FALSE(client->sendRaw(c.bytes)) << c.name;
    EXPECT_EQ(untilClosed(*client), "") << c.name;
  }
  auto good = connect();
  ASSERT_TRUE(good);
  EXPECT_EQ(greet(*good).Connection, 1);
}

TEST_F(HolderE2E, GreetsAndTakesOver) {
  REQUIRE_HOLDER_PROCESSES();
  startShell();
  auto first = connect();
  ASSERT_TRUE(first);
  // The key matches without regard to case.
  ASSERT_FALSE(first->send(holder::FrameHello, 0, "{\"Secret\":\"" + secretBase64(secret) + "\"}"));
  auto frame = first->readFrame(scaled(10s));
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  ASSERT_EQ(frame->Type, holder::FrameWelcome);
  EXPECT_EQ(frame->Channel, 0u);
  holder::Welcome w;
  ASSERT_FALSE(holder::DecodeWelcome(frame->Payload, w));
  EXPECT_EQ(w.Protocol, 1);
  EXPECT_EQ(w.HolderPid, proc->pid());
  EXPECT_EQ(w.Connection, 1);
  EXPECT_EQ(w.NextChannel, 1u);
  EXPECT_TRUE(w.Channels.empty());
  EXPECT_NE(frame->Payload.find("\"channels\":[]"), std::string::npos);
  // Nothing was buffered: caught up at once.
  auto caughtUp = first->readFrame(scaled(10s));
  ASSERT_TRUE(caughtUp.ok());
  EXPECT_EQ(caughtUp->Type, holder::FrameCaughtUp);

  // A Hello on channel 7 is as good as one on channel 0.
  auto second = connect();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->hello(secret, 7));
  auto welcome = second->readFrame(scaled(10s));
  ASSERT_TRUE(welcome.ok()) << welcome.error().text();
  ASSERT_FALSE(holder::DecodeWelcome(welcome->Payload, w));
  EXPECT_EQ(w.Connection, 2);
  // The first connection was closed by the takeover.
  EXPECT_EQ(untilClosed(*first), "");
}

// A limit on open descriptors is POSIX's; Windows has none a test could lower.
#ifndef _WIN32
TEST_F(HolderE2E, KeepsAcceptingAfterRunningOutOfDescriptors) {
  REQUIRE_HOLDER_PROCESSES();
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open pipes; out of descriptors they fail.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  startShell();
  auto probe = connect();  // the holder listens
  ASSERT_TRUE(probe);
  probe->close();
  ASSERT_FALSE(proc->limitOpenFiles(24));
  // More clients in their handshake than the holder has descriptors for:
  // some of these stay in the listen queue while accept fails.
  std::vector<std::unique_ptr<TestClient>> crowd;
  for (int i = 0; i < 40; ++i) {
    auto c = TestClient::connect(socket);
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().text();
    crowd.push_back(std::move(c.value()));
  }
  crowd.clear();  // their sockets close; the holder's descriptors come free
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(greet(*c).Connection, 1);
}

#endif

TEST_F(HolderE2E, DetachedIsTheLastFrame) {
  REQUIRE_HOLDER_PROCESSES();
  startShell();
  auto c = connect();
  ASSERT_TRUE(c);
  greet(*c);
  // Frames that are no requests, and a second Hello, get no reply: the first
  // frame after them is the answer to the Detach.
  for (std::uint8_t type : {2, 4, 7, 10, 12, 13, 14, 0, 200}) {
    ASSERT_FALSE(c->send(type, 3, "x"));
  }
  ASSERT_FALSE(c->hello(secret));
  ASSERT_FALSE(c->send(holder::FrameDetach, 9, "ignored"));
  auto frames = c->readUntil(testing::frameOfType(holder::FrameDetached), scaled(10s));
  ASSERT_TRUE(frames.ok()) << frames.error().text();
  std::vector<std::uint8_t> types;
  for (const Frame& f : *frames)
    types.push_back(f.Type);
  EXPECT_EQ(types, (std::vector<std::uint8_t>{holder::FrameCaughtUp, holder::FrameDetached}));

  // Still dispatched, never answered: a Spawn's answer after the Detached is lost.
  ASSERT_FALSE(c->send(holder::FrameSpawn, 1, "{}"));
  auto next = connect();
  ASSERT_TRUE(next);
  holder::Welcome w = greet(*next);
  EXPECT_EQ(w.Connection, 2);
  EXPECT_EQ(untilClosed(*c), "");
}

TEST_F(HolderE2E, DetachedConnectionStillDeliversInput) {
  REQUIRE_HOLDER_PROCESSES();
  holder::ChannelSpec spec;
  spec.Kind = "pipe";
  spec.Argv = std::vector<std::string>{childPath, "echoline"};
  spec.Stdin = "pipe";
  spec.StdoutPath = dir.file("out");
  spec.StderrPath = dir.file("err");
  testing::writeFile(spec.StdoutPath, "");
  testing::writeFile(spec.StderrPath, "");
  start(testing::launchDocument(secret, socket, marker, 0, &spec));
  auto c = connect();
  ASSERT_TRUE(c);
  greet(*c);
  ASSERT_FALSE(c->send(holder::FrameDetach, 0));
  ASSERT_TRUE(c->readUntil(testing::frameOfType(holder::FrameDetached), scaled(10s)).ok());

  ASSERT_FALSE(c->send(holder::FrameInput, 1, "after detach\n"));
  const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
  auto pause = 1ms;
  while (testing::readFile(spec.StdoutPath).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 20ms);
  }
  EXPECT_EQ(testing::readFile(spec.StdoutPath), "got after detach\n");
  // The channel ended; its Exit is not sent on the detached connection but
  // on the next one.
  auto next = connect();
  ASSERT_TRUE(next);
  holder::Welcome w = greet(*next);
  EXPECT_EQ(w.Connection, 2);
  auto frames = next->readUntil(testing::frameOf(holder::FrameExit, 1), scaled(20s));
  ASSERT_TRUE(frames.ok()) << frames.error().text();
  EXPECT_EQ(untilClosed(*c), "");
}

TEST_F(HolderE2E, LaunchChannelStartsOnTheFirstHelloOnly) {
  REQUIRE_HOLDER_PROCESSES();
  holder::ChannelSpec spec;
  spec.Kind = "pipe";
  spec.Argv = std::vector<std::string>{childPath, "sleep", "60"};
  spec.StdoutPath = dir.file("out");
  spec.StderrPath = dir.file("err");
  testing::writeFile(spec.StdoutPath, "");
  testing::writeFile(spec.StderrPath, "");
  start(testing::launchDocument(secret, socket, marker, 0, &spec));

  auto first = connect();
  ASSERT_TRUE(first);
  holder::Welcome w = greet(*first);
  ASSERT_EQ(w.Channels.size(), 1u);
  const holder::WelcomeChannel started = w.Channels[0];
  EXPECT_EQ(started.ID, 1u);
  EXPECT_GT(started.Pid, 0);
  EXPECT_GT(started.PidStart, 0u);
  EXPECT_EQ(started.Error, "");
  EXPECT_EQ(w.NextChannel, 2u);

  auto second = connect();
  ASSERT_TRUE(second);
  w = greet(*second);
  EXPECT_EQ(w.Connection, 2);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_EQ(w.Channels[0].Pid, started.Pid);  // not started again
  EXPECT_EQ(w.Channels[0].PidStart, started.PidStart);

  // Killed by the client, which then leaves without acknowledging: the
  // holder ends with 0 and no marker.
  ASSERT_FALSE(second->send(holder::FrameKill, 1));
  auto frames = second->readUntil(testing::frameOf(holder::FrameExit, 1), scaled(20s));
  ASSERT_TRUE(frames.ok()) << frames.error().text();
  holder::Exit report;
  ASSERT_FALSE(holder::DecodeExit(frames->back().Payload, report));
  EXPECT_EQ(report.Killed, "kill");
  second->close();
  EXPECT_EQ(exitCode(scaled(20s)), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(HolderE2E, LaunchChannelStartErrorIsReported) {
  REQUIRE_HOLDER_PROCESSES();
  holder::ChannelSpec spec;
  spec.Kind = "pipe";
  spec.Argv = std::vector<std::string>{"sleep", "60"};
  start(testing::launchDocument(secret, socket, marker, 0, &spec));
  auto c = connect();
  ASSERT_TRUE(c);
  holder::Welcome w = greet(*c);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_EQ(w.Channels[0].Pid, 0);
  EXPECT_NE(w.Channels[0].Error.find("is not an absolute path"), std::string::npos)
      << w.Channels[0].Error;
  // Its Exit follows in the Welcome's batch, before the CaughtUp.
  auto frames = c->readUntil(testing::frameOfType(holder::FrameCaughtUp), scaled(10s));
  ASSERT_TRUE(frames.ok()) << frames.error().text();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ(frames->at(0).Type, holder::FrameExit);
  holder::Exit report;
  ASSERT_FALSE(holder::DecodeExit(frames->at(0).Payload, report));
  EXPECT_EQ(report.Code, -1);
  // The acknowledged end of the only channel ends the holder.
  ASSERT_FALSE(c->send(holder::FrameExitAck, 1));
  EXPECT_EQ(exitCode(scaled(10s)), 0);
  EXPECT_EQ(untilClosed(*c), "");
}

TEST_F(HolderE2E, OrphansAfterTheClientLeaves) {
  REQUIRE_HOLDER_PROCESSES();
  startShell(1);
  auto c = connect();
  ASSERT_TRUE(c);
  greet(*c);
  c->close();
  // Orphaning with no live channel: no pause, marker, exit 0.
  EXPECT_EQ(exitCode(scaled(20s)), 0);
  ASSERT_TRUE(std::filesystem::exists(marker));
#ifndef _WIN32
  // (Windows files take their access from their directory instead.)
  EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(proc->errorOutput(), "");
}

TEST_F(HolderE2E, ExitsWithoutAClientAfterSixtySeconds) {
  REQUIRE_HOLDER_PROCESSES();
  startShell(1);
  // A client that connects but never says hello does not hold the holder.
  auto silent = connect();
  ASSERT_TRUE(silent);
  auto rest = silent->readToEnd(scaled(90s));
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(exitCode(scaled(90s)), 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(HolderE2E, SilentClientIsDroppedAfterSixtySeconds) {
  REQUIRE_HOLDER_PROCESSES();
  startShell();
  auto client = connect();
  ASSERT_TRUE(client);
  greet(*client);
  auto silent = connect();
  ASSERT_TRUE(silent);
  const auto connected = std::chrono::steady_clock::now();
  EXPECT_EQ(untilClosed(*silent, scaled(90s)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 59s);
  EXPECT_TRUE(proc->running());
  // Not counted: the next connection is the second.
  auto next = connect();
  ASSERT_TRUE(next);
  EXPECT_EQ(greet(*next).Connection, 2);
}

// ---------------------------------------------------------------------------
// Channels of both kinds through the test child program, on every platform.

TEST_F(HolderE2E, ChannelsOfBothKindsCarryInputAndOutput) {
  REQUIRE_HOLDER_PROCESSES();
  startShell();
  auto c = connect();
  ASSERT_TRUE(c);
  greet(*c);
  holder::ChannelSpec term = childSpec("pty", {"echoline"});
  holder::ChannelSpec piped = childSpec("pipe", {"echoline"});
  piped.Stdin = "pipe";
  // Input sent before the Spawned answer waits for the child.
  ASSERT_FALSE(c->send(holder::FrameSpawn, 1, holder::MarshalJSON(term)));
  ASSERT_FALSE(c->send(holder::FrameInput, 1, "hello\r"));
  ASSERT_FALSE(c->send(holder::FrameSpawn, 2, holder::MarshalJSON(piped)));
  ASSERT_FALSE(c->send(holder::FrameInput, 2, "there\n"));
  std::string output;
  int pipeOutput = 0;
  std::map<std::uint32_t, holder::Exit> exits;
  auto frames = c->readUntil(
      [&](const Frame& f) {
        if (f.Type == holder::FrameOutput) {
          if (f.Channel == 1) output += f.Payload;
          if (f.Channel == 2) ++pipeOutput;
        }
        if (f.Type == holder::FrameExit) {
          EXPECT_FALSE(holder::DecodeExit(f.Payload, exits[f.Channel]));
          EXPECT_FALSE(c->send(holder::FrameExitAck, f.Channel));
        }
        return exits.size() == 2;
      },
      scaled(30s));
  ASSERT_TRUE(frames.ok()) << frames.error().text() << "; output " << base::quote(output);
  EXPECT_NE(visibleText(output).find("got hello"), std::string::npos) << base::quote(output);
  EXPECT_EQ(exits[1].Code, 0);
  EXPECT_EQ(exits[2].Code, 0);
  EXPECT_EQ(pipeOutput, 0) << "a pipe channel sends no output";
  EXPECT_EQ(testing::readFile(piped.StdoutPath), "got there\n");
}

TEST_F(HolderE2E, KillAllEndsEveryChannelAndTheHolder) {
  REQUIRE_HOLDER_PROCESSES();
  startShell();
  auto c = connect();
  ASSERT_TRUE(c);
  greet(*c);
  const auto pids =
      spawnAll(*c, {childSpec("pipe", {"sleep", "60"}), childSpec("pty", {"sleep", "60"})});
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_FALSE(c->send(holder::FrameKill, 0));
  EXPECT_EQ(exitCode(scaled(20s)), 0);
  for (std::int64_t pid : pids) {
    EXPECT_TRUE(eventually([&] { return !testing::processRunning(pid); }, 10s)) << pid;
  }
}

TEST_F(HolderE2E, OrphaningFeedsFarewellInputThenKills) {
  REQUIRE_HOLDER_PROCESSES();
  startShell(1);
  holder::ChannelSpec term = childSpec("pty", {"readline", dir.file("term-got")});
  term.BeforeKill = "farewell-term\r";
  holder::ChannelSpec piped = childSpec("pipe", {"readline", dir.file("pipe-got")});
  piped.Stdin = "pipe";
  piped.BeforeKill = "farewell-pipe\n";
  std::vector<std::int64_t> pids;
  {
    auto c = connect();
    ASSERT_TRUE(c);
    greet(*c);
    pids = spawnAll(*c, {term, piped});
    ASSERT_EQ(pids.size(), 2u);
  }  // the client leaves
  EXPECT_EQ(exitCode(scaled(30s)), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(testing::readFile(dir.file("term-got")), "farewell-term");
  EXPECT_EQ(testing::readFile(dir.file("pipe-got")), "farewell-pipe");
  for (std::int64_t pid : pids) {
    EXPECT_TRUE(eventually([&] { return !testing::processRunning(pid); }, 10s)) << pid;
  }
}

}  // namespace
}  // namespace velmar
