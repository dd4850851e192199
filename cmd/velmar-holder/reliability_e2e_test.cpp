// Fault and load tests against the real holder program: delivery across
// disconnects (every byte arrives or its loss is reported where it happened),
// a client that stops reading, connection and channel churn, hostile
// handshakes and documents, misbehaving children, and secrets in what the
// holder prints. Each case runs its own holder in its own directory; sizes
// and counts shrink under the sanitizers and Wine (VELMAR_RELIABILITY_DIVISOR).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/velmar-holder/reliability_stream.h"
#include "internal/holder/protocol.h"
#include "internal/holder/test_frames.h"
#include "internal/testing/gtest_support.h"
#include "internal/testing/holder_process.h"
#include "internal/testing/support.h"
#include "internal/testing/test_client.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using holder::ChannelSpec;
using holder::Frame;
using holder::Welcome;
using reliability::recordSize;
using testing::frameBytes;
using testing::HolderProcess;
using testing::scaled;
using testing::secretBase64;
using testing::TempDir;
using testing::TestClient;
using Clock = std::chrono::steady_clock;

const std::string holderPath = VELMAR_HOLDER_PATH;
const std::string childPath = testing::nativePath(VELMAR_RELIABILITY_CHILD);
constexpr int divisor = VELMAR_RELIABILITY_DIVISOR;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
constexpr std::string_view secret = "reliability-secret-5f0c2e9a";
// The bound of a terminal channel's output buffer.
constexpr std::int64_t bufferBound = 8388608;

// Waits, bounded, until `done` answers true; the condition lives in another process.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + scaled(limit);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// What the holder holds: descriptors (handles), threads, children.

using Usage = testing::ProcessUsage;

Usage usage(long pid) {
  return testing::processUsage(pid);
}
int threads(long pid) {
  return usage(pid).threads;
}

// The usage once it has held still for a while (tasks that are ending have
// ended), at most a few seconds from now.
Usage settledUsage(long pid) {
  Usage last = usage(pid);
  int still = 0;
  const auto deadline = Clock::now() + scaled(5s);
  while (still < 20 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    const Usage now = usage(pid);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

std::string show(const Usage& u) {
  return std::to_string(u.files) + " fds, " + std::to_string(u.threads) + " threads, " +
         std::to_string(u.children) + " children";
}

// ---------------------------------------------------------------------------

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_UNIX_SOCKETS();
    if (!HolderProcess::supported()) GTEST_SKIP() << "cannot start programs here";
  }

  void TearDown() override {
    for (const std::string& file : pidFiles) {
      const long pid = std::strtol(testing::readFile(file).c_str(), nullptr, 10);
      testing::killProcess(pid);
    }
    if (!proc) return;
    if (proc->running()) {
      // A kill-all ends a shell holder and its channels. The connection stays
      // open meanwhile: a request on a connection that is gone may be dropped.
      auto c = TestClient::connect(socket);
      if (c && (*c)->greet(secret, scaled(5s))) {
        EXPECT_FALSE((*c)->send(holder::FrameKill, 0));
        auto code = proc->wait(scaled(15s));
        EXPECT_TRUE(code.ok()) << "the holder did not end after a kill-all";
        if (code) {
          EXPECT_EQ(*code, 0);
        }
      }
    }
    // The destructor kills a holder still running; either way a sanitizer's
    // report in the holder fails the test.
    (void)proc->wait(scaled(5s));
    const std::string printed = proc->errorOutput();
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(printed.find(report), std::string::npos) << printed;
    }
  }

  void startShell(const std::string& program = holderPath) {
    auto p = HolderProcess::start(program, testing::launchDocument(secret, socket));
    ASSERT_TRUE(p.ok()) << p.error().text();
    proc = std::move(p.value());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, 10s))
        << "holder not listening: " << proc->errorOutput();
  }

  std::unique_ptr<TestClient> dial() {
    // The socket file appears when it is bound, a moment before the holder
    // listens on it: a refused connect right after the start is retried.
    auto c = TestClient::connect(socket);
    eventually(
        [&] {
          if (c || !testing::connectionRefused(c.error())) return true;
          c = TestClient::connect(socket);
          return false;
        },
        10s);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c ? std::move(c.value()) : nullptr;
  }

  std::unique_ptr<TestClient> connect(Welcome* welcome = nullptr) {
    auto c = dial();
    if (!c) return nullptr;
    auto w = c->greet(secret, scaled(10s));
    EXPECT_TRUE(w.ok()) << w.error().text();
    if (!w) return nullptr;
    if (welcome) *welcome = *w;
    return c;
  }

  ChannelSpec childSpec(std::vector<std::string> args, const std::string& kind = "pty") {
    ChannelSpec spec;
    spec.Kind = kind;
    args.insert(args.begin(), childPath);
    spec.Argv = std::move(args);
    spec.Dir = dir.path().string();
    spec.Env = std::vector<std::string>{};
    spec.Cols = 200;
    spec.Rows = 50;
    if (kind == "pipe") {
      spec.StdoutPath = file("out" + std::to_string(files), "");
      spec.StderrPath = file("err" + std::to_string(files), "");
      ++files;
    }
    return spec;
  }

  std::string file(const std::string& name, std::string_view content) {
    std::string path = dir.file(name);
    testing::writeFile(path, content);
    return path;
  }

  // Sends a Spawn and reads up to its Spawned answer; frames read on the way
  // go to `others`.
  holder::Spawned spawn(TestClient& c, std::uint32_t id, const std::string& payload,
                        std::vector<Frame>* others = nullptr) {
    holder::Spawned answer;
    EXPECT_FALSE(c.send(holder::FrameSpawn, id, payload));
    auto frames = c.readUntil(testing::frameOf(holder::FrameSpawned, id), scaled(20s));
    EXPECT_TRUE(frames.ok()) << "no Spawned for " << id << ": " << frames.error().text();
    if (!frames) return answer;
    EXPECT_FALSE(holder::DecodeSpawned(frames->back().Payload, answer));
    if (others) others->insert(others->end(), frames->begin(), frames->end() - 1);
    return answer;
  }

  // Reads until the Exit of every id in `ids` has come, acknowledging each.
  std::map<std::uint32_t, holder::Exit> awaitExits(TestClient& c, std::set<std::uint32_t> ids,
                                                   std::chrono::milliseconds limit = 20s) {
    std::map<std::uint32_t, holder::Exit> exits;
    auto frames = c.readUntil(
        [&](const Frame& f) {
          if (f.Type == holder::FrameExit && ids.erase(f.Channel) == 1) {
            EXPECT_FALSE(holder::DecodeExit(f.Payload, exits[f.Channel]));
            EXPECT_FALSE(c.send(holder::FrameExitAck, f.Channel));
          }
          return ids.empty();
        },
        scaled(limit));
    EXPECT_TRUE(frames.ok()) << ids.size() << " Exit frames missing, the first for "
                             << (ids.empty() ? 0 : *ids.begin()) << ": " << frames.error().text();
    return exits;
  }

  holder::Exit awaitExit(TestClient& c, std::uint32_t id, std::chrono::milliseconds limit = 20s) {
    return awaitExits(c, {id}, limit)[id];
  }

  TempDir dir;
  const std::string socket = dir.file("h.sock");
  std::unique_ptr<HolderProcess> proc;
  std::vector<std::string> pidFiles;
  int files = 0;
};

// ---------------------------------------------------------------------------
// Delivery: what a client reassembles across any number of disconnects is the
// produced stream, except for holes, and each hole lies exactly where a Gap
// frame or a Welcome `gap` reported a loss.

// The stream's bytes in what a terminal channel sends. A raw POSIX terminal
// passes them as they are; the Windows console renders them anew, adding
// control sequences and a CR LF wherever a line wraps (the stream has
// neither). A sequence cut between two frames is finished in the next.
class TerminalText {
 public:
  std::string feed(std::string_view payload) {
    std::string out;
    for (const char c : payload) {
      switch (state_) {
        case State::text:
          if (c == '\x1b') {
            state_ = State::escape;
            rendered_ = true;
          } else if (c == '\r') {
            state_ = State::carriageReturn;
          } else if (!toNextRecord_ || c == 'R') {
            toNextRecord_ = false;
            out += c;
          }
          break;
        case State::carriageReturn:
          state_ = State::text;
          if (c == '\n') {
            rendered_ = true;
          } else {
            out += '\r';  // not the stream's: the check finds it
            out += c;
          }
          break;
        case State::escape:
          state_ = c == '[' ? State::controlSequence : c == ']' ? State::osCommand : State::text;
          break;
        case State::controlSequence:
          if (c >= 0x40 && c <= 0x7e) state_ = State::text;
          break;
        case State::osCommand:
          if (c == '\x07') state_ = State::text;
          break;
      }
    }
    return out;
  }

  // After a reported loss the output may resume inside a sequence: a
  // rendered stream is taken up again at its next record.
  void lossReported() {
    state_ = State::text;
    toNextRecord_ = rendered_;
  }

 private:
  enum class State { text, carriageReturn, escape, controlSequence, osCommand };
  State state_ = State::text;
  bool rendered_ = false;
  bool toNextRecord_ = false;
};

class StreamCheck {
 public:
  explicit StreamCheck(std::uint64_t total) : total_(total) {}

  // A Gap frame, or a Welcome entry with `gap`.
  void lossReported() {
    if (!floating_.empty()) dropFloating();
    lossPending_ = true;
  }

  void output(std::string_view payload) {
    received_ += payload.size();
    if (!lossPending_) {
      expectAt(next_, payload);
      next_ += payload.size();
      return;
    }
    // After a reported loss the position is read from the first record header.
    std::string data = floating_ + std::string(payload);
    const std::optional<std::uint64_t> start = locate(data);
    if (!start) {
      floating_ = std::move(data);  // too short to tell; the next piece will
      return;
    }
    ASSERT_GE(*start, next_) << "output delivered twice or out of order";
    if (*start > next_) {
      ++holes_;
      lost_ += *start - next_;
    } else {
      ++unfounded_;  // a report of a loss that did not happen: allowed, counted
    }
    expectAt(*start, data);
    next_ = *start + data.size();
    floating_.clear();
    lossPending_ = false;
  }

  // The channel's Exit: everything arrived, or the loss of the tail was reported.
  void exit() {
    if (!floating_.empty()) {
      // The last piece after a loss ends where the stream ends.
      ASSERT_LE(floating_.size(), total_ - next_);
      expectAt(total_ - floating_.size(), floating_);
      next_ = total_;
      floating_.clear();
    }
    if (next_ != total_) {
      ASSERT_TRUE(lossPending_) << "the stream ends at " << next_ << " of " << total_
                                << " without a reported loss";
      ++holes_;
      lost_ += total_ - next_;
    }
  }

  std::uint64_t received() const { return received_; }
  std::uint64_t lost() const { return lost_; }
  int holes() const { return holes_; }
  int unfounded() const { return unfounded_; }

 private:
  void expectAt(std::uint64_t position, std::string_view data) {
    ASSERT_LE(position + data.size(), total_) << "output beyond the end of the stream";
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] != reliability::streamByte(position + i)) {
        FAIL() << "byte " << position + i << " differs"
               << (lossPending_
                       ? ""
                       : " (contiguous with the previous output: a loss went unreported?)");
      }
    }
  }

  static std::optional<std::uint64_t> locate(std::string_view data) {
    const std::size_t r = data.find('R');
    if (r == std::string_view::npos || r + reliability::recordDigits >= data.size())
      return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 1; i <= reliability::recordDigits; ++i) {
      const char c = data[r + i];
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n * recordSize < r) return std::nullopt;
    return n * recordSize - r;
  }

  // A piece too short to locate, followed by another loss: it must at least
  // match the stream at some record offset.
  void dropFloating() {
    bool fits = false;
    for (std::uint64_t p = next_; p < next_ + 26 * recordSize && !fits; ++p) {
      fits = true;
      for (std::size_t i = 0; i < floating_.size() && fits; ++i) {
        fits = floating_[i] == reliability::streamByte(p + i);
      }
    }
    EXPECT_TRUE(fits) << "a short piece of output matches no part of the stream";
    floating_.clear();
  }

  const std::uint64_t total_;
  std::uint64_t next_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t lost_ = 0;
  int holes_ = 0;
  int unfounded_ = 0;
  bool lossPending_ = false;
  std::string floating_;
};

TEST_F(Reliability, DeliveryAcrossDisconnectsIsCompleteOrReported) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  const std::uint64_t records = (128ull << 20) / recordSize / divisor;
  const std::uint64_t total = records * recordSize;
  const char* seedText = std::getenv("VELMAR_RELIABILITY_SEED");
  const std::uint64_t seed =
      seedText ? std::strtoull(seedText, nullptr, 10)
               : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  SCOPED_TRACE("VELMAR_RELIABILITY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  StreamCheck stream(total);
  TerminalText terminal;
  bool exited = false;
  // The client is reading what is left on a connection the holder closes
  // (after a fault of the client, or for a second client): what it reads was
  // sent before the close, and an acknowledgement may find the connection
  // closed (the Exit then comes again on the next).
  bool closing = false;
  int connections = 0;
  std::map<std::string, int> ends;
  const auto deadline = Clock::now() + scaled(120s);

  // Handles one frame of channel 1; false on a frame that ends the connection.
  auto handle = [&](TestClient& c, const Frame& f, bool& caughtUp) {
    switch (f.Type) {
      case holder::FrameOutput:
        EXPECT_EQ(f.Channel, 1u);
        stream.output(terminal.feed(f.Payload));
        break;
      case holder::FrameGap:
        EXPECT_EQ(f.Channel, 1u);
        terminal.lossReported();
        stream.lossReported();
        break;
      case holder::FrameSpawned: {
        holder::Spawned s;
        EXPECT_FALSE(holder::DecodeSpawned(f.Payload, s));
        EXPECT_EQ(s.Error, "");
        break;
      }
      case holder::FrameCaughtUp:
        EXPECT_FALSE(caughtUp) << "a second CaughtUp on one connection";
        caughtUp = true;
        break;
      case holder::FrameExit: {
        holder::Exit e;
        EXPECT_FALSE(holder::DecodeExit(f.Payload, e));
        EXPECT_EQ(e.Code, 0);
        stream.exit();
        exited = true;
        const base::Error acked = c.send(holder::FrameExitAck, 1);
        if (!closing) {
          EXPECT_FALSE(acked);
        }
        break;
      }
      case holder::FrameDetached:
        return false;
      default:
        ADD_FAILURE() << "unexpected frame type " << int(f.Type);
    }
    return true;
  };
  auto welcomed = [&](const Welcome& w) {
    ++connections;
    for (const auto& ch : w.Channels) {
      if (ch.ID == 1 && ch.Gap) {
        terminal.lossReported();
        stream.lossReported();
      }
    }
  };
  // Reads until the holder closes the connection (or sends Detached).
  auto drain = [&](TestClient& c, bool& caughtUp) {
    for (;;) {
      auto f = c.readFrame(scaled(20s));
      if (!f) {
        // A connection cut inside a frame ends in an unexpected end; either
        // way the holder let go of it.
        EXPECT_FALSE(f.error().is(base::ErrorKind::timeout))
            << "the holder kept a dropped connection";
        return;
      }
      if (!handle(c, *f, caughtUp) || exited) return;
    }
  };

  Welcome w;
  std::unique_ptr<TestClient> c = connect(&w);
  ASSERT_TRUE(c);
  welcomed(w);
  const ChannelSpec spec = childSpec({"stream", std::to_string(records)});
  ASSERT_FALSE(c->send(holder::FrameSpawn, 1, holder::MarshalJSON(spec)));
  bool caughtUp = false;

  std::string lastEnd = "none";
  while (!exited && !HasFatalFailure()) {
    SCOPED_TRACE("connection " + std::to_string(connections) + ", the previous one ended by " +
                 lastEnd);
    ASSERT_LT(Clock::now(), deadline) << "the stream did not end in time";
    // Read a random amount on this connection, then leave it in one of three ways.
    std::uint64_t budget = std::uniform_int_distribution<std::uint64_t>(0, 1 << 20)(rng);
    while (!exited && !HasFatalFailure()) {
      auto f = c->readFrame(scaled(30s));
      ASSERT_TRUE(f.ok()) << f.error().text();
      ASSERT_TRUE(handle(*c, *f, caughtUp));
      if (f->Payload.size() >= budget) break;
      budget -= f->Payload.size();
    }
    if (exited || HasFatalFailure()) break;
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: {  // detach: everything buffered is delivered, then Detached
        ++ends["detach"];
        lastEnd = "detach";
        ASSERT_FALSE(c->send(holder::FrameDetach, 0));
        drain(*c, caughtUp);
        c->close();
        c = connect(&w);
        break;
      }
      case 1: {  // taken over by a second client; the first reads what it still gets
        ++ends["takeover"];
        lastEnd = "takeover";
        auto next = dial();
        ASSERT_TRUE(next);
        ASSERT_FALSE(next->hello(secret));
        closing = true;
        drain(*c, caughtUp);
        closing = false;
        auto welcome = next->readFrame(scaled(10s));
        ASSERT_TRUE(welcome.ok()) << welcome.error().text();
        ASSERT_EQ(welcome->Type, holder::FrameWelcome);
        ASSERT_FALSE(holder::DecodeWelcome(welcome->Payload, w));
        c = std::move(next);
        break;
      }
      default: {  // a client fault makes the holder drop the connection; the
                  // client reads what it still gets, and sometimes stays away a while
        ++ends["dropped"];
        lastEnd = "dropped";
        std::string tooLarge(holder::frameHeaderSize, '\0');
        holder::putHeader(reinterpret_cast<std::uint8_t*>(tooLarge.data()), holder::FrameInput, 1,
                          holder::maxFramePayload + 1);
        ASSERT_FALSE(c->sendRaw(tooLarge));
        closing = true;
        drain(*c, caughtUp);
        closing = false;
        c->close();
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
          // Away long enough for the buffer to overflow now and then.
          std::this_thread::sleep_for(
              std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(rng)));
        }
        c = connect(&w);
        break;
      }
    }
    if (exited) break;
    ASSERT_TRUE(c);
    caughtUp = false;
    welcomed(w);
  }
  ASSERT_TRUE(exited);
  std::printf(
      "delivery: seed %llu, %llu bytes produced, %llu received, %llu lost in %d holes "
      "(%d loss reports without a hole), "
      "%d connections (%d detach, %d takeover, %d dropped)\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(stream.received()),
      static_cast<unsigned long long>(stream.lost()), stream.holes(), stream.unfounded(),
      connections, ends["detach"], ends["takeover"], ends["dropped"]);
}

// ---------------------------------------------------------------------------
// A client that stops reading while terminal channels flood: its writer
// blocks, the buffers stay bounded, other requests and channels go on, a
// second client takes over at once, and the stalled writer ends.

TEST_F(Reliability, StalledReaderNeitherBlocksNorGrowsTheHolder) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  const long pid = proc->pid();
  const long baseKiB = testing::residentKiB(pid);
  auto stalled = connect();
  ASSERT_TRUE(stalled);
  constexpr int floods = 3;
  for (std::uint32_t id = 1; id <= floods; ++id) {
    EXPECT_EQ(spawn(*stalled, id, holder::MarshalJSON(childSpec({"flood"}))).Error, "");
  }
  // A pipe channel that copies its input to its output file.
  ChannelSpec cat = childSpec({}, "pipe");
  cat.Argv = std::vector<std::string>{childPath, "cat"};
  cat.Stdin = "pipe";
  ASSERT_EQ(spawn(*stalled, 4, holder::MarshalJSON(cat)).Error, "");

  // From here on the stalled client reads nothing. The holder goes on taking
  // the floods in, dropping the oldest bytes beyond each channel's bound.
  const std::int64_t bound = floods * bufferBound / 1024;
  ASSERT_TRUE(eventually([&] { return testing::residentKiB(pid) - baseKiB >= bound * 3 / 4; }, 30s))
      << "the channels' output does not accumulate: " << testing::residentKiB(pid) << " KiB";
  // Requests of the stalled client are still served: input reaches channel 4.
  ASSERT_FALSE(stalled->send(holder::FrameInput, 4, "still served\n"));
  EXPECT_TRUE(
      eventually([&] { return testing::readFile(cat.StdoutPath) == "still served\n"; }, 10s));
  // Let the floods go on for a while against the full buffers.
  const std::uint64_t idleFlood = 3;
  const auto until = Clock::now() + std::chrono::seconds(idleFlood);
  long peakKiB = 0;
  while (Clock::now() < until) {
    peakKiB = std::max(peakKiB, testing::residentKiB(pid));
    std::this_thread::sleep_for(20ms);
  }
  peakKiB = std::max(peakKiB, testing::peakResidentKiB(pid));
  // Three full buffers, the batch being written, chunk bookkeeping and the
  // allocator's slack; an unbounded buffer would be far beyond this.
  const long slackKiB = 16 * 1024;
  // (The sanitizers' allocators keep freed memory in quarantine: no bound there.)
  if (!sanitized) {
    EXPECT_LE(peakKiB - baseKiB, bound + slackKiB)
        << "peak " << peakKiB << " KiB, at start " << baseKiB;
  }
  std::printf(
      "stalled reader: holder at %ld KiB before, peak %ld KiB with %d flooding channels "
      "(bound %lld KiB of buffers)\n",
      baseKiB, peakKiB, floods, static_cast<long long>(bound));

  // A second client is welcomed at once, with every channel running. Its
  // reader and writer replace those of the stalled client, whose writer
  // must end although it is blocked in a write.
  const int threadsBefore = threads(pid);
  auto next = dial();
  ASSERT_TRUE(next);
  // A takeover that waited for the stalled writer would wait for ever.
  auto welcome = next->greet(secret, scaled(10s));
  ASSERT_TRUE(welcome.ok()) << "the takeover waited for the stalled writer: "
                            << welcome.error().text();
  ASSERT_EQ(welcome->Channels.size(), 4u);
  for (const auto& ch : welcome->Channels) {
    EXPECT_GT(ch.Pid, 0) << ch.ID;
    if (ch.ID <= floods) {
      EXPECT_TRUE(ch.Gap) << "channel " << ch.ID << " lost output unreported";
    }
  }
  // Every flood keeps running: output of each arrives on the new connection.
  std::set<std::uint32_t> flowing;
  auto frames = next->readUntil(
      [&](const Frame& f) {
        if (f.Type == holder::FrameOutput) flowing.insert(f.Channel);
        return flowing.size() == floods;
      },
      scaled(20s));
  EXPECT_TRUE(frames.ok()) << frames.error().text();
  // The stalled connection was closed under its writer: what is left in the
  // socket, then the end.
  auto rest = stalled->readToEnd(scaled(20s));
  EXPECT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_TRUE(eventually([&] { return threads(pid) == threadsBefore; }, 10s))
      << "the stalled writer did not end: " << threads(pid) << " threads, " << threadsBefore
      << " before the takeover";
}

// ---------------------------------------------------------------------------
// Churn: many connections and channels come and go; the holder's descriptors,
// threads and children return to where they were.

TEST_F(Reliability, ChurnLeavesNoDescriptorThreadOrChild) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  const long pid = proc->pid();
  // The baseline with no client: the holder after one connection came and
  // went (it keeps the last connection's record, and its socket, until the
  // next one replaces it).
  connect().reset();
  const Usage idle = settledUsage(pid);

  // Each connection takes over from the one before, which then goes; every
  // third one drops itself, with half a frame sent.
  const int connectionCycles = 10000 / divisor;
  std::unique_ptr<TestClient> previous;
  for (int i = 0; i < connectionCycles && !HasFatalFailure(); ++i) {
    auto c = connect();
    ASSERT_TRUE(c) << "cycle " << i;
    if (previous) {
      auto rest = previous->readToEnd(scaled(10s));
      ASSERT_TRUE(rest.ok()) << "cycle " << i << ": the replaced connection stays open";
      previous.reset();
    }
    if (i % 3 == 2) {
      ASSERT_FALSE(c->sendRaw(std::string("\x03\x00\x00", 3)));
    } else {
      previous = std::move(c);
    }
  }
  previous.reset();
  EXPECT_TRUE(eventually([&] { return usage(pid) == idle; }, 20s))
      << "after " << connectionCycles << " connection cycles: " << show(usage(pid)) << ", idle "
      << show(idle);

  const int channelCycles = 1000 / divisor;
  auto c = connect();
  ASSERT_TRUE(c);
  const Usage connected = settledUsage(pid);
  ChannelSpec quick = childSpec({}, "pipe");
  quick.Argv = std::vector<std::string>{childPath, "exit", "0"};
  const std::string payload = holder::MarshalJSON(quick);
  constexpr int inFlight = 10;
  std::uint32_t id = 1;
  for (int done = 0; done < channelCycles && !HasFatalFailure();) {
    const int n = std::min(inFlight, channelCycles - done);
    for (int k = 0; k < n; ++k)
      ASSERT_FALSE(c->send(holder::FrameSpawn, id + k, payload));
    int exits = 0;
    auto frames = c->readUntil(
        [&](const Frame& f) {
          if (f.Type == holder::FrameSpawned) {
            holder::Spawned s;
            EXPECT_FALSE(holder::DecodeSpawned(f.Payload, s));
            EXPECT_EQ(s.Error, "");
          }
          if (f.Type != holder::FrameExit) return false;
          EXPECT_FALSE(c->send(holder::FrameExitAck, f.Channel));
          return ++exits == n;
        },
        scaled(30s));
    ASSERT_TRUE(frames.ok()) << "after " << done << " channels: " << frames.error().text();
    id += static_cast<std::uint32_t>(n);
    done += n;
  }
  // Every channel was acknowledged: a new client sees none. A takeover drops
  // the frames of the replaced connection not yet dispatched, so the last
  // acknowledgements must have been handled first: frames are dispatched in
  // order, and a Spawn for id 0 is always answered.
  ASSERT_FALSE(c->send(holder::FrameSpawn, 0, "{}"));
  ASSERT_TRUE(c->readUntil(testing::frameOf(holder::FrameSpawned, 0), scaled(10s)).ok());
  Welcome w;
  c = connect(&w);
  ASSERT_TRUE(c);
  EXPECT_TRUE(w.Channels.empty());
  EXPECT_EQ(w.NextChannel, id);
  EXPECT_TRUE(eventually([&] { return usage(pid) == connected; }, 20s))
      << "after " << channelCycles << " channel cycles: " << show(usage(pid)) << ", before "
      << show(connected);
  c.reset();
  EXPECT_TRUE(eventually([&] { return usage(pid) == idle; }, 20s))
      << "at the end: " << show(usage(pid)) << ", idle " << show(idle);
  std::printf("churn: %d connection cycles, %d channel cycles; idle holder %s, with a client %s\n",
              connectionCycles, channelCycles, show(idle).c_str(), show(connected).c_str());
}

// ---------------------------------------------------------------------------
// Hostile handshakes and documents: each is survived with its specified
// outcome, and none delays a valid client.

std::string header(std::uint8_t type, std::uint32_t channel, std::uint32_t length) {
  std::string h(holder::frameHeaderSize, '\0');
  holder::putHeader(reinterpret_cast<std::uint8_t*>(h.data()), type, channel, length);
  return h;
}

std::string helloWith(std::string_view json) {
  return frameBytes(holder::FrameHello, 0, json);
}

TEST_F(Reliability, HostileHandshakesAndDocumentsAreSurvived) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  const long pid = proc->pid();
  connect().reset();
  const Usage idle = settledUsage(pid);

  // Sockets that connect and then say nothing, half a header, or announce a
  // Hello they never finish.
  std::vector<std::unique_ptr<TestClient>> hostile;
  for (int i = 0; i < 150; ++i) {
    auto c = dial();
    ASSERT_TRUE(c);
    if (i % 3 == 1) {
      ASSERT_FALSE(c->sendRaw(header(holder::FrameHello, 0, 40).substr(0, 4)));
    }
    if (i % 3 == 2) {
      ASSERT_FALSE(c->sendRaw(header(holder::FrameHello, 0, 40) + "{\"sec"));
    }
    hostile.push_back(std::move(c));
  }
  {
    auto c = dial();
    ASSERT_TRUE(c);
    // Were handshakes served one after the other, this client would wait
    // out the silent sockets' 60 s deadline: half of it is plenty.
    auto w = c->greet(secret, 30s);
    ASSERT_TRUE(w.ok()) << "silent sockets delayed a valid client: " << w.error().text();
  }

  // First frames that end the handshake without a byte in reply.
  const std::string good = secretBase64(secret);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a frame above the limit", header(holder::FrameHello, 0, holder::maxFramePayload + 1)},
      {"not a Hello", frameBytes(holder::FrameInput, 1, "x")},
      {"empty Hello", helloWith("")},
      {"Hello that is not JSON", helloWith("{\"secret\":")},
      {"Hello with garbage after the document", helloWith("{\"secret\":\"" + good + "\"} x")},
      {"Hello of the wrong type", helloWith("[\"" + good + "\"]")},
      {"secret that is not base64", helloWith("{\"secret\":\"" + good + "!\"}")},
      {"secret as a number", helloWith("{\"secret\":1}")},
      {"null Hello", helloWith("null")},
      {"secret one byte short",
       helloWith("{\"secret\":\"" + secretBase64(secret.substr(0, secret.size() - 1)) + "\"}")},
      {"secret one byte long",
       helloWith("{\"secret\":\"" + secretBase64(std::string(secret) + "x") + "\"}")},
  };
  for (const auto& [what, bytes] : refused) {
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->sendRaw(bytes)) << what;
    auto reply = c->readToEnd(scaled(10s));
    ASSERT_TRUE(reply.ok()) << what << ": the holder kept the socket open";
    EXPECT_EQ(reply->size(), 0u) << what << ": the holder answered";
  }

  // A client with a channel, then garbage after its Hello: the holder drops
  // that connection and nothing else.
  Welcome w;
  auto c = connect(&w);
  ASSERT_TRUE(c);
  ChannelSpec keep = childSpec({"noread"});
  ASSERT_EQ(spawn(*c, 1, holder::MarshalJSON(keep)).Error, "");
  std::mt19937 rng(7);
  std::string garbage;
  for (int i = 0; i < 1 << 16; ++i)
    garbage += static_cast<char>(rng());
  ASSERT_FALSE(c->sendRaw(garbage + header(200, 0, holder::maxFramePayload + 1)));
  auto rest = c->readToEnd(scaled(10s));
  EXPECT_TRUE(rest.ok()) << "garbage did not end the connection";
  c = connect(&w);
  ASSERT_TRUE(c);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_GT(w.Channels[0].Pid, 0);
  EXPECT_EQ(w.Channels[0].Error, "");

  // Malformed spawn payloads: the channel is registered and fails with the
  // decoder's message; its Exit follows.
  const std::vector<std::string> badSpecs = {
      "not json",
      "[]",
      "{\"argv\":\"/bin/sh\"}",
      "{\"kind\":\"pty\",\"cols\":1.5}",
      "{\"kind\":\"pty\"} {}",
      "{\"beforeKill\":\"" + good + "!\"}",
      "",
  };
  std::uint32_t id = 2;
  for (const std::string& payload : badSpecs) {
    holder::Spawned s = spawn(*c, id, payload);
    EXPECT_EQ(s.Error.rfind("spawn payload: ", 0), 0u) << payload << ": " << s.Error;
    EXPECT_EQ(s.Pid, 0);
    holder::Exit e = awaitExit(*c, id);
    EXPECT_EQ(e.Code, -1) << payload;
    ++id;
  }
  // Malformed resizes and requests for channels that do not exist are
  // ignored; the connection goes on serving.
  for (std::string_view payload : {"", "x", "{\"cols\":80.5,\"rows\":24}", "{\"cols\":\"80\"}",
                                   "{\"cols\":-1,\"rows\":-1}", "{\"cols\":9223372036854775808}"}) {
    ASSERT_FALSE(c->send(holder::FrameResize, 1, payload));
  }
  for (std::uint8_t type : {holder::FrameInput, holder::FrameResize, holder::FrameKill,
                            holder::FrameExitAck, std::uint8_t{200}, holder::FrameHello}) {
    ASSERT_FALSE(c->send(type, 999, "{}"));
  }
  ASSERT_EQ(spawn(*c, id, holder::MarshalJSON(childSpec({"stream", "10"}))).Error, "");
  EXPECT_EQ(awaitExit(*c, id).Code, 0);
  ASSERT_FALSE(c->send(holder::FrameKill, 1));
  EXPECT_EQ(awaitExit(*c, 1).Killed, "kill");

  hostile.clear();
  c.reset();
  EXPECT_TRUE(eventually([&] { return usage(pid) == idle; }, 20s))
      << "after the hostile clients left: " << show(usage(pid)) << ", idle " << show(idle);
}

// ---------------------------------------------------------------------------
// Children that misbehave block neither the holder nor other channels.

TEST_F(Reliability, MisbehavingChildrenBlockNothing) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  auto c = connect();
  ASSERT_TRUE(c);
  std::vector<Frame> seen;
  // 1: never reads its input, which the client keeps sending.
  ASSERT_EQ(spawn(*c, 1, holder::MarshalJSON(childSpec({"noread"})), &seen).Error, "");
  // 2: closes its terminal and lives on.
  ASSERT_EQ(spawn(*c, 2, holder::MarshalJSON(childSpec({"closetty"})), &seen).Error, "");
  // 3: leaves a process in a session of its own behind, holding the terminal.
  pidFiles.push_back(dir.file("bg.pid"));
  ASSERT_EQ(spawn(*c, 3, holder::MarshalJSON(childSpec({"forkbg", pidFiles.back()})), &seen).Error,
            "");
  // 4: a pipe child that closed its input pipe; writing to it must not
  // raise SIGPIPE in the holder.
  ChannelSpec closed = childSpec({"closestdin"}, "pipe");
  closed.Stdin = "pipe";
  ASSERT_EQ(spawn(*c, 4, holder::MarshalJSON(closed), &seen).Error, "");
  ASSERT_TRUE(eventually([&] { return testing::readFile(closed.StdoutPath) == "ready\n"; }, 10s));

  const std::string chunk(64 * 1024, 'i');
  for (int i = 0; i < 128; ++i) {
    ASSERT_FALSE(c->send(holder::FrameInput, 1, chunk));
    ASSERT_FALSE(c->send(holder::FrameInput, 4, chunk));
  }
  // The forking child's Exit comes although its background process keeps
  // the terminal open.
  holder::Exit forked = awaitExit(*c, 3);
  EXPECT_EQ(forked.Code, 0);
  EXPECT_EQ(forked.Killed, "");

  // Meanwhile a new channel runs to its end and the holder answers at once.
  ASSERT_EQ(spawn(*c, 5, holder::MarshalJSON(childSpec({"stream", "1000"}))).Error, "");
  EXPECT_EQ(awaitExit(*c, 5).Code, 0);
  auto next = connect();
  ASSERT_TRUE(next);
  c = std::move(next);
  for (std::uint32_t id : {1u, 2u, 4u})
    ASSERT_FALSE(c->send(holder::FrameKill, id));
  for (const auto& [id, exit] : awaitExits(*c, {1, 2, 4}))
    EXPECT_EQ(exit.Killed, "kill") << id;
  EXPECT_TRUE(proc->running()) << proc->errorOutput();
}

// The holder outlives clients that vanish in the middle of its writes.
TEST_F(Reliability, VanishingClientsDoNotKillTheHolder) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(spawn(*c, 1, holder::MarshalJSON(childSpec({"flood"}))).Error, "");
  for (int i = 0; i < 20; ++i) {
    // Read a little, then go with unread output queued in the socket.
    auto f = c->readFrame(scaled(10s));
    ASSERT_TRUE(f.ok()) << f.error().text();
    c.reset();
    c = connect();
    ASSERT_TRUE(c) << "round " << i << ": " << proc->errorOutput();
  }
  EXPECT_TRUE(proc->running());
}

// ---------------------------------------------------------------------------
// Limits: what a client, a child or the machine can make the holder wait for
// or keep is bounded, and the holder keeps serving.

// Bytes the client sends from a task of its own, so that the test sees when
// the holder stops reading them.
class Sender {
 public:
  Sender(TestClient& c, std::vector<std::string> chunks)
      : thread_([this, &c, chunks = std::move(chunks)] {
          for (const std::string& chunk : chunks) {
            if (c.sendRaw(chunk)) break;
            sent_ += chunk.size();
          }
          done_ = true;
        }) {}
  ~Sender() { thread_.join(); }

  // Waits until everything is sent or nothing more went for a while.
  void settle() {
    std::size_t last = sent_;
    auto quietSince = Clock::now();
    const auto deadline = Clock::now() + scaled(20s);
    while (!done_ && Clock::now() < deadline && Clock::now() - quietSince < scaled(300ms)) {
      std::this_thread::sleep_for(5ms);
      if (sent_ != last) {
        last = sent_;
        quietSince = Clock::now();
      }
    }
  }
  bool done() const { return done_; }

 private:
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The holder stopped reading the sender's bytes, having grown by at most 16 MiB.
void expectStalled(Sender& sender, long pid, long baseKiB, const char* unbounded) {
  sender.settle();
  EXPECT_FALSE(sender.done()) << unbounded;
  const long grownKiB = testing::residentKiB(pid) - baseKiB;
  if (!sanitized) {
    EXPECT_LE(grownKiB, 16 * 1024) << "the holder grew by " << grownKiB << " KiB";
  }
}

TEST_F(Reliability, InputForAChildThatNeverReadsIsBounded) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  const long pid = proc->pid();
  auto c = connect();
  ASSERT_TRUE(c);
  ChannelSpec deaf = childSpec({"noread"}, "pipe");
  deaf.Stdin = "pipe";
  ASSERT_EQ(spawn(*c, 1, holder::MarshalJSON(deaf)).Error, "");
  const long baseKiB = testing::residentKiB(pid);
  // Four times the queue's bound, in 1 MiB Input frames.
  std::vector<std::string> frames(32, frameBytes(holder::FrameInput, 1, std::string(1 << 20, 'i')));
  auto sender = std::make_unique<Sender>(*c, std::move(frames));
  // The queue's 8 MiB, a frame being read and one being written, and slack.
  expectStalled(*sender, pid, baseKiB, "the holder read all the input a child does not take");
  // The channel can still be killed from a new connection, which ends the wait.
  auto next = connect();
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->send(holder::FrameKill, 1));
  EXPECT_EQ(awaitExit(*next, 1).Killed, "kill");
  c->close();
  sender.reset();
}

TEST_F(Reliability, AnswersForAClientThatDoesNotReadAreBounded) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  const long pid = proc->pid();
  auto c = connect();
  ASSERT_TRUE(c);
  const long baseKiB = testing::residentKiB(pid);
  // Refused Spawns, each answered; the client reads none of the answers.
  std::string spawns;
  for (int i = 0; i < 20000; ++i)
    spawns += frameBytes(holder::FrameSpawn, 0, "{}");
  std::vector<std::string> chunks(100 / divisor, spawns);
  auto sender = std::make_unique<Sender>(*c, std::move(chunks));
  expectStalled(*sender, pid, baseKiB, "the holder queued every answer");
  c->close();
  sender.reset();
  EXPECT_TRUE(connect());
}

TEST_F(Reliability, AKillAllDeliversEveryExitBeforeTheHolderEnds) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  const long pid = proc->pid();
  const long baseKiB = testing::residentKiB(pid);
  auto c = connect();
  ASSERT_TRUE(c);
  constexpr std::uint32_t floods = 2;
  for (std::uint32_t id = 1; id <= floods; ++id) {
    ASSERT_EQ(spawn(*c, id, holder::MarshalJSON(childSpec({"flood"}))).Error, "");
  }
  // The client reads nothing until the holder holds much more output than
  // the socket does: its writer is blocked when the kill-all comes.
  ASSERT_TRUE(eventually([&] { return testing::residentKiB(pid) - baseKiB >= 4 * 1024; }, 30s));
  ASSERT_FALSE(c->send(holder::FrameKill, 0));
  auto rest = c->readToEnd(scaled(30s));
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  auto code = proc->wait(scaled(20s));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  holder::testframes::BytesReader reader(*rest);
  std::set<std::uint32_t> exited;
  for (auto f = holder::ReadFrame(reader); f; f = holder::ReadFrame(reader)) {
    if (f->Type == holder::FrameExit) exited.insert(f->Channel);
  }
  EXPECT_EQ(exited, (std::set<std::uint32_t>{1, 2})) << "the holder ended before its last Exit";
}

TEST_F(Reliability, AStartErrorNeverMakesAFrameTooLarge) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  auto c = connect();
  ASSERT_TRUE(c);
  // A relative program name that grows five-fold when quoted into the error.
  ChannelSpec spec = childSpec({}, "pipe");
  spec.Argv = std::vector<std::string>{std::string(3500000, '\x7f')};
  holder::Spawned answer = spawn(*c, 1, holder::MarshalJSON(spec));
  EXPECT_FALSE(answer.Error.empty());
  EXPECT_LE(answer.Error.size(), 8192u);
  Welcome w;
  auto next = connect(&w);
  ASSERT_TRUE(next) << "the session became unreachable";
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_EQ(w.Channels[0].Error, answer.Error);
}

TEST_F(Reliability, HelloAndHandshakesAreBoundedBeforeTheSecretIsChecked) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  connect().reset();
  // A Hello announcing far more than a Hello holds is refused at once, before
  // its payload is read or room is made for it.
  {
    auto c = dial();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->sendRaw(header(holder::FrameHello, 0, 1 << 20) + "{\"secret\":"));
    auto reply = c->readToEnd(scaled(5s));
    ASSERT_TRUE(reply.ok()) << "the holder waits for the rest of a huge Hello";
    EXPECT_EQ(*reply, "");
  }
  // With few descriptors left, silent sockets cannot keep a valid client out
  // (a limit of POSIX's; Windows has none a test could lower).
#if !defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
  ASSERT_FALSE(proc->limitOpenFiles(64));
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < 120; ++i) {
    auto s = dial();
    ASSERT_TRUE(s);
    silent.push_back(std::move(s));
  }
  auto c = dial();
  ASSERT_TRUE(c);
  auto w = c->greet(secret, scaled(3s));
  EXPECT_TRUE(w.ok()) << "silent sockets kept a valid client out: " << w.error().text();
#endif
}

// A holder whose system calls fail on demand (see fault_preload.cpp, a
// library preloaded into POSIX programs).
#ifndef _WIN32
const std::string faultPreload = VELMAR_FAULT_PRELOAD;

class ReliabilityFaults : public Reliability {
 protected:
  void SetUp() override {
    Reliability::SetUp();
    if (IsSkipped()) return;
    // The sanitizers' runtimes must come first and intercept the same calls.
    if (divisor != 1) GTEST_SKIP() << "no preloaded faults under the sanitizers";
  }

  void startFaulty(const std::string& acceptErrors) {
    ::setenv("LD_PRELOAD", faultPreload.c_str(), 1);
    ::setenv("VELMAR_FAULT_ACCEPT_ERRORS", acceptErrors.c_str(), 1);
    ::setenv("VELMAR_FAULT_NO_THREADS", noThreads.c_str(), 1);
    startShell(VELMAR_PRELOADABLE_HOLDER_PATH);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("VELMAR_FAULT_ACCEPT_ERRORS");
    ::unsetenv("VELMAR_FAULT_NO_THREADS");
  }

  const std::string noThreads = dir.file("no-threads");
};

TEST_F(ReliabilityFaults, AnAcceptErrorIsRetried) {
  ASSERT_NO_FATAL_FAILURE(startFaulty("3"));
  // The first accepts fail with an error the holder cannot classify.
  EXPECT_TRUE(connect()) << "the accept loop ended on an accept error";
}

TEST_F(ReliabilityFaults, AConnectionWithoutAThreadIsClosedAndTheHolderGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startFaulty("0"));
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(spawn(*c, 1, holder::MarshalJSON(childSpec({"noread"}))).Error, "");
  testing::writeFile(noThreads, "");
  for (int i = 0; i < 3; ++i) {
    auto refused = dial();
    ASSERT_TRUE(refused);
    auto rest = refused->readToEnd(scaled(10s));
    ASSERT_TRUE(rest.ok()) << "a connection without a thread stays open";
    EXPECT_EQ(*rest, "");
  }
  std::filesystem::remove(noThreads);
  ASSERT_TRUE(proc->running()) << proc->errorOutput();
  Welcome w;
  auto next = connect(&w);
  ASSERT_TRUE(next);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_GT(w.Channels[0].Pid, 0);
}

TEST_F(ReliabilityFaults, ASpawnWithoutThreadsFailsBeforeItsChildRunsAndTheHolderGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startFaulty("0"));
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string exitSeven = holder::MarshalJSON(childSpec({"exit", "7"}));
  // A pipe channel with input and an output limit has three tasks.
  ChannelSpec threeTasks = childSpec({"exit", "7"}, "pipe");
  threeTasks.Stdin = "pipe";
  threeTasks.MaxOutputBytes = 1000;
  testing::writeFile(noThreads, "");
  // The holder keeps three threads ready: the first start runs on one of
  // them and gets two of the three its channel's tasks need; the second
  // gets none for its start at all.
  const std::tuple<std::uint32_t, std::string, std::string> refusals[] = {
      {1, holder::MarshalJSON(threeTasks), "start channel: no thread for its tasks: "},
      {2, exitSeven, "start channel: no thread for its start"}};
  for (const auto& [id, payload, reason] : refusals) {
    const holder::Spawned refused = spawn(*c, id, payload);
    EXPECT_EQ(refused.Error.rfind(reason, 0), 0u) << id << ": " << refused.Error;
    EXPECT_EQ(refused.Pid, 0) << id;
    // Code 7 would mean that a child ran.
    EXPECT_EQ(awaitExits(*c, {id})[id].Code, -1) << id;
  }
  std::filesystem::remove(noThreads);
  ASSERT_TRUE(proc->running()) << proc->errorOutput();
  ASSERT_EQ(spawn(*c, 3, exitSeven).Error, "");
  EXPECT_EQ(awaitExits(*c, {3})[3].Code, 7);
}
#endif

// ---------------------------------------------------------------------------
// No secret byte appears in anything the holder prints, on any path that
// reports a launch document or a spawn payload.

TEST_F(Reliability, SecretsNeverAppearInWhatTheHolderPrints) {
  const std::string secretText = "Sekrit-Bytes-0dd5e7";
  const std::string b64 = secretBase64(secretText);
  auto holds = [&](const std::string& text) {
    for (const std::string& s : {secretText, b64}) {
      for (std::size_t i = 0; i + 6 <= s.size(); ++i) {
        if (text.find(s.substr(i, 6)) != std::string::npos) return true;
      }
    }
    return false;
  };
  const std::string sock = "\"socket\":\"" + socket + "\"";
  const std::vector<std::string> documents = {
      "{\"secret\":\"" + b64 + "!\"," + sock + "}",
      "{\"secret\":\"" + b64 + "\"}",
      "{\"secret\":\"" + b64 + "\"," + sock + ",\"maxOrphanSeconds\":\"" + b64 + "\"}",
      "{\"secret\":\"" + b64 + "\",\"socket\":\"" + dir.file("no/such/dir/h.sock") + "\"}",
      "{\"secret\":\"" + b64 + "\"," + sock + ",\"channel\":{\"beforeKill\":\"" + b64 + "",
      "{\"secret\":\"" + b64 + "\"," + sock + ",\"channel\":{\"argv\":[\"" + b64 +
          "\"],\"beforeKill\":\"" + b64 + "x\"}}",
      "{\"secret\":[\"" + b64 + "\"]," + sock + "}",
      "\"" + b64 + "\"",
  };
  for (const std::string& doc : documents) {
    auto p = HolderProcess::start(holderPath, doc);
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto code = (*p)->wait(scaled(10s));
    ASSERT_TRUE(code.ok()) << doc;
    EXPECT_EQ(*code, 2) << doc;
    const std::string printed = (*p)->errorOutput();
    EXPECT_EQ(printed.rfind("holder: ", 0), 0u) << printed;
    EXPECT_FALSE(holds(printed)) << "printed: " << printed;
  }

  // A spawn payload with a secret-bearing farewell input that does not decode.
  ASSERT_NO_FATAL_FAILURE(startShell());
  auto c = connect();
  ASSERT_TRUE(c);
  holder::Spawned s = spawn(*c, 1, "{\"kind\":\"pty\",\"beforeKill\":\"" + b64 + "!\"}");
  EXPECT_EQ(s.Error.rfind("spawn payload: ", 0), 0u) << s.Error;
  EXPECT_FALSE(holds(s.Error)) << s.Error;
  Welcome w;
  c = connect(&w);
  ASSERT_TRUE(c);
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_FALSE(holds(w.Channels[0].Error)) << w.Channels[0].Error;
}

// The client tool prints no secret either: not for a session whose holder is
// gone, not for a damaged session file, not for a holder that refuses it.
// (The tool is a POSIX program.)
#ifndef _WIN32
TEST_F(Reliability, SecretsNeverAppearInWhatTheClientToolPrints) {
  const std::string clientPath = VELMAR_CLIENT_PATH;
  ASSERT_NO_FATAL_FAILURE(startShell());
  const std::string secretText = "Client-Sekrit-4b1d9e";
  std::string hex;
  for (unsigned char ch : secretText) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[ch >> 4];
    hex += digits[ch & 15];
  }
  auto holds = [&](const std::string& text) {
    for (const std::string& s : {secretText, hex}) {
      for (std::size_t i = 0; i + 6 <= s.size(); ++i) {
        if (text.find(s.substr(i, 6)) != std::string::npos) return true;
      }
    }
    return false;
  };
  const std::string runtime = dir.file("run");
  std::filesystem::create_directories(runtime + "/velmar");
  std::filesystem::permissions(runtime + "/velmar", std::filesystem::perms::owner_all);
  auto session = [&](const std::string& name, const std::string& sock,
                     const std::string& secretHex) {
    file("run/velmar/" + name + ".session", "{\"socket\":\"" + sock + "\",\"secret\":\"" +
                                                secretHex + "\",\"singleChannel\":false}\n");
  };
  session("gone", dir.file("nobody.sock"), hex);
  session("damaged", dir.file("nobody.sock"), hex + "zz");
  session("refused", socket, hex);  // this holder's secret is another one
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  const std::vector<std::vector<std::string>> commands = {
      {"ls", "gone"},
      {"ls", "damaged"},
      {"ls", "refused"},
      {"attach", "gone"},
      {"send", "refused", "1", "x"},
      {"kill", "refused", "all"},
      {"kill", "damaged", "all"},  // removes the entry
      {"sessions"},
  };
  for (const auto& command : commands) {
    // Both of the tool's streams, through one captured stream.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 1>&2", clientPath};
    args.insert(args.end(), command.begin(), command.end());
    auto p = HolderProcess::start("/bin/sh", "", args);
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto code = (*p)->wait(scaled(20s));
    ASSERT_TRUE(code.ok()) << command[0];
    const std::string printed = (*p)->errorOutput();
    EXPECT_FALSE(holds(printed)) << command[0] << " " << command.back() << " printed: " << printed;
    if (command[0] != "sessions" && !(command[0] == "kill" && command[1] == "damaged")) {
      EXPECT_NE(*code, 0) << printed;
    }
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}
#endif

}  // namespace
}  // namespace velmar
