// Fault and load tests against the real holder program: delivery across
// disconnects (every byte arrives or its loss is reported where it happened),
// a client that stops reading, connection and channel churn, hostile
// handshakes and documents, misbehaving children, and secrets in what the
// holder prints. Each case runs its own holder in its own directory; sizes
// and counts shrink under the sanitizers (VELMAR_RELIABILITY_DIVISOR).
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/velmar-holder/reliability_stream.h"
#include "internal/holder/protocol.h"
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
using testing::HolderProcess;
using testing::scaled;
using testing::TempDir;
using testing::TestClient;
using Clock = std::chrono::steady_clock;

const std::string holderPath = VELMAR_HOLDER_PATH;
const std::string childPath = VELMAR_RELIABILITY_CHILD;
constexpr int divisor = VELMAR_RELIABILITY_DIVISOR;
constexpr std::string_view secret = "reliability-secret-5f0c2e9a";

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
// What /proc tells about the holder.

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

int openFiles(long pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }
int threads(long pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }

// Processes whose parent is `pid`, zombies included: an unreaped child is a leak.
int children(long pid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = testing::readFile(std::string("/proc/") + e->d_name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) ++n;
  }
  ::closedir(d);
  return n;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when unreadable.
long statusKiB(long pid, const std::string& field) {
  std::istringstream in(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

struct Usage {
  int fds = 0;
  int threads = 0;
  int children = 0;
  bool operator==(const Usage&) const = default;
};

Usage usage(long pid) { return {openFiles(pid), threads(pid), children(pid)}; }

std::string show(const Usage& u) {
  return std::to_string(u.fds) + " fds, " + std::to_string(u.threads) + " threads, " +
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
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (proc && proc->running()) {
      // A kill-all ends a shell holder and its channels; the destructor kills
      // the holder itself if that did not work.
      if (auto c = TestClient::connect(socket)) {
        if ((*c)->greet(secret, scaled(5s))) (void)(*c)->send(holder::FrameKill, 0);
      }
      (void)proc->wait(scaled(15s));
    }
  }

  void startShell() {
    auto p = HolderProcess::start(holderPath, testing::launchDocument(secret, socket));
    ASSERT_TRUE(p.ok()) << p.error().text();
    proc = std::move(p.value());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, 10s))
        << "holder not listening: " << proc->errorOutput();
  }

  std::unique_ptr<TestClient> dial() {
    auto c = TestClient::connect(socket);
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
    const std::string path = dir.file(name);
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

  // Reads until the Exit of `id` and acknowledges it.
  holder::Exit awaitExit(TestClient& c, std::uint32_t id, std::chrono::milliseconds limit = 20s) {
    holder::Exit exit;
    auto frames = c.readUntil(testing::frameOf(holder::FrameExit, id), scaled(limit));
    EXPECT_TRUE(frames.ok()) << "no Exit for " << id << ": " << frames.error().text();
    if (!frames) return exit;
    EXPECT_FALSE(holder::DecodeExit(frames->back().Payload, exit));
    EXPECT_FALSE(c.send(holder::FrameExitAck, id));
    return exit;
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

 private:
  void expectAt(std::uint64_t position, std::string_view data) {
    ASSERT_LE(position + data.size(), total_) << "output beyond the end of the stream";
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] != reliability::streamByte(position + i)) {
        FAIL() << "byte " << position + i << " differs"
               << (lossPending_ ? "" : " (contiguous with the previous output: a loss went unreported?)");
      }
    }
  }

  static std::optional<std::uint64_t> locate(std::string_view data) {
    const std::size_t r = data.find('R');
    if (r == std::string_view::npos || r + reliability::recordDigits >= data.size()) return std::nullopt;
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
  bool lossPending_ = false;
  std::string floating_;
};

TEST_F(Reliability, DeliveryAcrossDisconnectsIsCompleteOrReported) {
  ASSERT_NO_FATAL_FAILURE(startShell());
  const std::uint64_t records = (128ull << 20) / recordSize / divisor;
  const std::uint64_t total = records * recordSize;
  const char* seedText = std::getenv("VELMAR_RELIABILITY_SEED");
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10)
                                      : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  SCOPED_TRACE("VELMAR_RELIABILITY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  StreamCheck stream(total);
  bool exited = false;
  int connections = 0;
  std::map<std::string, int> ends;
  const auto deadline = Clock::now() + scaled(120s);

  // Handles one frame of channel 1; false on a frame that ends the connection.
  auto handle = [&](TestClient& c, const Frame& f, bool& caughtUp) {
    switch (f.Type) {
      case holder::FrameOutput:
        EXPECT_EQ(f.Channel, 1u);
        stream.output(f.Payload);
        break;
      case holder::FrameGap:
        EXPECT_EQ(f.Channel, 1u);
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
        EXPECT_FALSE(c.send(holder::FrameExitAck, 1));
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
      if (ch.ID == 1 && ch.Gap) stream.lossReported();
    }
  };
  // Reads until the holder closes the connection (or sends Detached).
  auto drain = [&](TestClient& c, bool& caughtUp) {
    for (;;) {
      auto f = c.readFrame(scaled(20s));
      if (!f) {
        // A connection cut inside a frame ends in an unexpected end; either
        // way the holder let go of it.
        EXPECT_FALSE(f.error().is(base::ErrorKind::timeout)) << "the holder kept a dropped connection";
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
    SCOPED_TRACE("connection " + std::to_string(connections) + ", the previous one ended by " + lastEnd);
    ASSERT_LT(Clock::now(), deadline) << "the stream did not end in time";
    // Read a random amount on this connection, then leave it in one of four ways.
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
        drain(*c, caughtUp);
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
        drain(*c, caughtUp);
        c->close();
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
          // Away long enough for the buffer to overflow now and then.
          std::this_thread::sleep_for(std::chrono::milliseconds(
              std::uniform_int_distribution<int>(1, 40)(rng)));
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
  std::printf("delivery: seed %llu, %llu bytes produced, %llu received, %llu lost in %d holes, "
              "%d connections (%d detach, %d takeover, %d dropped)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(stream.received()),
              static_cast<unsigned long long>(stream.lost()), stream.holes(), connections,
              ends["detach"], ends["takeover"], ends["dropped"]);
}

}  // namespace
}  // namespace velmar
