// The channel record's buffer and input queue, and the requests that need no
// child process, on a holder built without listener or sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/holder/state.h"

namespace velmar::holder {
namespace {

constexpr std::size_t MiB = 1048576;
constexpr auto bound = static_cast<std::size_t>(maxBufferedOutput);

// Byte p of a channel's output stream, so that the buffer's content can be
// checked against its counters.
char streamByte(std::uint64_t p) {
  return static_cast<char>((p * 7 + p / 251) & 0xff);
}

std::string streamBytes(std::uint64_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = streamByte(from + i);
  return s;
}

using Size = std::pair<std::int64_t, std::int64_t>;
Size sizeOf(const channel& ch) {
  return {ch.cols, ch.rows};
}

ChannelSpec terminalSpec() {
  ChannelSpec spec;
  spec.Kind = "pty";
  return spec;
}

struct BufferFixture : ::testing::Test {
  holder h;
  std::shared_ptr<conn> c = std::make_shared<conn>(h, nullptr, 1);
  channel ch{h, 2, terminalSpec()};
  std::uint64_t next = 0;  // stream position of the next appended byte

  BufferFixture() { h.conn = c; }

  void append(std::size_t n) {
    h.appendOutput(ch, streamBytes(next, n));
    next += n;
  }

  // Holds under mu: the buffer holds exactly the stream bytes from consumed
  // to produced, and bufLen agrees with both.
  void expectConsistent() {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(ch.produced, ch.consumed + static_cast<std::uint64_t>(ch.bufLen));
    std::string held;
    std::size_t offset = ch.bufHeadOffset;
    for (const Bytes& chunk : ch.buf) {
      held.append(chunk, offset);
      offset = 0;
    }
    ASSERT_EQ(held.size(), static_cast<std::size_t>(ch.bufLen));
    EXPECT_TRUE(held == streamBytes(ch.consumed, held.size())) << "buffer content out of order";
  }
};

TEST_F(BufferFixture, FillingToTheBoundDropsNothing) {
  for (std::size_t n = 0; n < bound; n += 32768)
    append(32768);
  EXPECT_EQ(ch.bufLen, maxBufferedOutput);
  EXPECT_EQ(ch.consumed, 0u);
  EXPECT_FALSE(ch.gap);
  EXPECT_TRUE(c->signal.tryTake());
  expectConsistent();
}

TEST_F(BufferFixture, TrimDropsWholeChunksThenTheFrontOfTheNext) {
  append(10000);
  append(20000);
  append(bound - 30000);
  ASSERT_EQ(ch.bufLen, maxBufferedOutput);
  ASSERT_FALSE(ch.gap);

  append(32768);
  EXPECT_EQ(ch.bufLen, maxBufferedOutput);
  EXPECT_EQ(ch.consumed, 32768u);
  EXPECT_TRUE(ch.gap);
  // The two small chunks went whole; the third lost its front 2768 bytes.
  ASSERT_EQ(ch.buf.size(), 2u);
  EXPECT_EQ(ch.buf.front().size() - ch.bufHeadOffset, bound - 30000 - 2768);
  expectConsistent();
}

TEST_F(BufferFixture, SingleAppendAboveTheBoundKeepsTheNewest) {
  append(1000);
  append(10 * MiB);
  EXPECT_EQ(ch.produced, 10 * MiB + 1000);
  EXPECT_EQ(ch.consumed, 2 * MiB + 1000);
  EXPECT_EQ(ch.bufLen, maxBufferedOutput);
  EXPECT_TRUE(ch.gap);
  expectConsistent();
}

TEST_F(BufferFixture, SingleAppendOfExactlyTheBoundIntoAnEmptyBuffer) {
  append(bound);
  EXPECT_EQ(ch.consumed, 0u);
  EXPECT_FALSE(ch.gap);
  expectConsistent();
}

TEST_F(BufferFixture, TakeAcrossChunksInOrder) {
  append(100000);
  append(100000);
  append(outputChunkSize + 1000 - 200000);
  std::lock_guard lock(h.mu);
  Bytes out = "hdr";
  EXPECT_EQ(ch.takeOutputLocked(outputChunkSize, out), outputChunkSize);
  EXPECT_TRUE(out == "hdr" + streamBytes(0, outputChunkSize));
  EXPECT_EQ(ch.bufLen, 1000);
  EXPECT_EQ(ch.consumed, outputChunkSize);

  out.clear();
  EXPECT_EQ(ch.takeOutputLocked(outputChunkSize, out), 1000u);
  EXPECT_TRUE(out == streamBytes(outputChunkSize, 1000));
  EXPECT_TRUE(ch.buf.empty());

  EXPECT_EQ(ch.takeOutputLocked(outputChunkSize, out), 0u);
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_EQ(ch.consumed, ch.produced);
}

TEST_F(BufferFixture, TakeAfterATrimStartsAtTheFirstKeptByte) {
  append(bound);
  append(5);
  {
    std::lock_guard lock(h.mu);
    Bytes out;
    ch.takeOutputLocked(3, out);
    EXPECT_TRUE(out == streamBytes(5, 3));
  }
  expectConsistent();
}

TEST_F(BufferFixture, AppendsAfterStreamDoneChangeNothing) {
  append(10);
  ASSERT_TRUE(c->signal.tryTake());
  {
    std::lock_guard lock(h.mu);
    ch.streamDone = true;
  }
  h.appendOutput(ch, std::string(bound + 1, 'x'));
  EXPECT_EQ(ch.produced, 10u);
  EXPECT_EQ(ch.bufLen, 10);
  EXPECT_FALSE(ch.gap);
  EXPECT_FALSE(c->signal.tryTake());
}

TEST_F(BufferFixture, DroppedBytesCountTowardsAWatermark) {
  // A connection installed now would record produced as its watermark.
  append(1000);
  const std::uint64_t watermark = ch.produced;
  append(bound);
  EXPECT_GE(ch.consumed, watermark);
  expectConsistent();
}

// ---------------------------------------------------------------------------

struct RegistryFixture : ::testing::Test {
  holder h;
  std::shared_ptr<conn> c = std::make_shared<conn>(h, nullptr, 1);
  RegistryFixture() { h.conn = c; }

  std::shared_ptr<channel> add(std::uint32_t id, const ChannelSpec& spec = terminalSpec()) {
    return h.registerChannel(id, spec);
  }

  // The kill-all task requested exit code 0; waits until it has also woken
  // the supervisor, its last use of the holder.
  void expectExitRequested() {
    EXPECT_EQ(h.exitCh.waitUntil(MonoClock::now() + 10s), std::optional<int>(0));
    EXPECT_TRUE(h.wake.waitUntil(MonoClock::now() + 10s));
  }

  // The Spawned answers queued on the connection, as (channel, error).
  std::vector<std::pair<std::uint32_t, std::string>> answers() {
    std::lock_guard lock(h.mu);
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const Frame& f : c->control) {
      EXPECT_EQ(f.Type, FrameSpawned);
      Spawned doc;
      EXPECT_FALSE(DecodeSpawned(f.Payload, doc));
      out.emplace_back(f.Channel, doc.Error);
    }
    return out;
  }
};

TEST_F(RegistryFixture, RegisterSetsSizesAndRaisesNextChannel) {
  struct Case {
    std::string kind;
    std::int64_t cols, rows;
    bool terminal;
    std::int64_t wantCols, wantRows;
  };
  const Case cases[] = {
      {"pty", 100, 30, true, 100, 30}, {"pty", 0, 30, true, 80, 24},
      {"pty", 100, -1, true, 80, 24},  {"PTY", 100, 30, false, 0, 0},
      {"pipe", 100, 30, false, 0, 0},
  };
  std::uint32_t id = 5;
  for (const Case& tc : cases) {
    ChannelSpec spec;
    spec.Kind = tc.kind;
    spec.Cols = tc.cols;
    spec.Rows = tc.rows;
    auto ch = add(id, spec);
    EXPECT_EQ(ch->terminal, tc.terminal) << tc.kind;
    EXPECT_EQ(ch->cols, tc.wantCols) << tc.kind << " " << tc.cols << "x" << tc.rows;
    EXPECT_EQ(ch->rows, tc.wantRows) << tc.kind << " " << tc.cols << "x" << tc.rows;
    EXPECT_EQ(ch->startCols, ch->cols);
    EXPECT_EQ(ch->startRows, ch->rows);
    EXPECT_EQ(ch->state, channelStarting);
    id += 2;
  }
  EXPECT_EQ(h.nextChannel, id - 1);
  add(2);
  EXPECT_EQ(h.nextChannel, id - 1) << "a lower id leaves nextChannel alone";
  add(0xffffffffu);
  EXPECT_EQ(h.nextChannel, 0u) << "u32 arithmetic";
}

TEST_F(RegistryFixture, SpawnIdWindow) {
  {
    std::lock_guard lock(h.mu);
    h.nextChannel = 4;
  }
  c->welcomeNext = 4;
  // A payload that is not JSON ends each accepted channel without a child.
  for (std::uint32_t id : {3u, 4u, 4u, 6u, 5u, 0u}) {
    h.spawn(c, id, "{");
    ASSERT_TRUE(h.starting.waitUntil(MonoClock::now() + 10s));
  }
  const auto got = answers();
  ASSERT_EQ(got.size(), 6u);
  const std::pair<std::uint32_t, std::string> want[] = {
      {3, "invalid channel id 3"}, {4, ""},
      {4, "invalid channel id 4"}, {6, ""},
      {5, "invalid channel id 5"}, {0, "invalid channel id 0"},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    if (want[i].second.empty()) {
      EXPECT_EQ(got[i].second.rfind("spawn payload: ", 0), 0u) << got[i].second;
    } else {
      EXPECT_EQ(got[i].second, want[i].second) << i;
    }
  }
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.channelIDsLocked(), (std::vector<std::uint32_t>{4, 6}));
  EXPECT_EQ(c->announced, (std::set<std::uint32_t>{4, 6}));
  const auto& ended = h.channels.at(6);
  EXPECT_EQ(ended->state, channelEnded);
  ASSERT_TRUE(ended->exit);
  EXPECT_EQ(ended->exit->Code, -1);
  EXPECT_EQ(ended->exit->DurationMs, 0);
  EXPECT_TRUE(ended->streamDone);
  EXPECT_TRUE(ended->ended.isSet());
  EXPECT_EQ(h.nextChannel, 7u);
}

TEST_F(RegistryFixture, SpawnInASingleChannelHolder) {
  h.shell = false;
  h.spawn(c, 2, "{}");
  EXPECT_EQ(answers(),
            (std::vector<std::pair<std::uint32_t, std::string>>{{2, "not a shell holder"}}));
  std::lock_guard lock(h.mu);
  EXPECT_TRUE(h.channels.empty());
  EXPECT_EQ(c->maxSpawn, 0u);
}

TEST_F(RegistryFixture, SpawnAnswerIsDroppedAfterATakeover) {
  c->welcomeNext = 1;
  std::shared_ptr<conn> later = std::make_shared<conn>(h, nullptr, 2);
  {
    std::lock_guard lock(h.mu);
    h.conn = later;
  }
  h.spawn(c, 1, "[");
  ASSERT_TRUE(h.starting.waitUntil(MonoClock::now() + 10s));
  std::lock_guard lock(h.mu);
  EXPECT_TRUE(c->control.empty());
  EXPECT_TRUE(c->announced.empty());
  EXPECT_EQ(h.channels.count(1), 1u);
}

TEST_F(RegistryFixture, KillWhileStartingRecordsTheFirstReason) {
  auto ch = add(3);
  h.killChannel(ch, killReasonKill);
  h.killChannel(ch, killReasonOutputLimit);
  {
    std::lock_guard lock(h.mu);
    EXPECT_TRUE(ch->cancel);
    EXPECT_EQ(ch->killed, "kill");
  }
  h.failChannel(*ch, base::Error("start cancelled by kill"));
  h.killChannel(ch, killReasonOutputLimit);
  std::lock_guard lock(h.mu);
  EXPECT_EQ(ch->startErr, "start cancelled by kill");
  ASSERT_TRUE(ch->exit);
  EXPECT_EQ(ch->exit->Killed, "kill");
  EXPECT_EQ(ch->killed, "kill");
}

TEST_F(RegistryFixture, KillOfAnEndedChannelRecordsNothing) {
  auto ch = add(3);
  h.failChannel(*ch, base::Error("boom"));
  h.killChannel(ch, killReasonKill);
  h.kill(3);
  std::lock_guard lock(h.mu);
  EXPECT_EQ(ch->killed, "");
  EXPECT_FALSE(ch->cancel);
  EXPECT_EQ(ch->exit->Killed, "");
}

TEST_F(RegistryFixture, KillAllEndsTheHolder) {
  // No channels: the exit code is posted at once.
  h.kill(0);
  expectExitRequested();

  // With a starting channel: cancelled, and the exit follows its end.
  auto ch = add(3);
  h.kill(0);
  {
    std::lock_guard lock(h.mu);
    EXPECT_TRUE(ch->cancel);
    EXPECT_EQ(ch->killed, "kill");
  }
  EXPECT_EQ(h.exitCh.tryTake(), std::nullopt);
  h.failChannel(*ch, base::Error("start cancelled by kill"));
  expectExitRequested();
}

TEST_F(RegistryFixture, KillAllIsIgnoredInASingleChannelHolder) {
  h.shell = false;
  auto ch = add(1);
  h.kill(0);
  std::lock_guard lock(h.mu);
  EXPECT_FALSE(ch->cancel);
  EXPECT_EQ(h.exitCh.tryTake(), std::nullopt);
}

TEST_F(RegistryFixture, InputIsQueuedOnlyForAnOpenChannel) {
  auto open = add(3);
  auto ended = add(4);
  auto closed = add(5);
  h.failChannel(*ended, base::Error("boom"));
  {
    std::lock_guard lock(h.mu);
    closed->closeInputLocked();
  }
  for (std::uint32_t id : {3u, 4u, 5u, 9u})
    h.input(id, "x");
  h.input(3, "");
  h.input(3, "y");
  std::lock_guard lock(h.mu);
  EXPECT_EQ(open->input, (std::deque<Bytes>{"x", "y"}));
  EXPECT_TRUE(ended->input.empty());
  EXPECT_TRUE(closed->input.empty());
}

TEST_F(RegistryFixture, ResizeStoresValidSizesOfLiveTerminals) {
  auto term = add(3);
  ChannelSpec pipeSpec;
  pipeSpec.Kind = "pipe";
  auto pipe = add(4, pipeSpec);
  auto ended = add(5);
  h.failChannel(*ended, base::Error("boom"));

  h.resize(3, R"({"cols":0,"rows":50})");
  h.resize(3, "not json");
  h.resize(4, R"({"cols":100,"rows":50})");
  h.resize(5, R"({"cols":100,"rows":50})");
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(sizeOf(*term), Size(80, 24));
    EXPECT_EQ(sizeOf(*pipe), Size(0, 0));
    EXPECT_EQ(sizeOf(*ended), Size(80, 24));
  }
  h.resize(3, R"({"cols":120,"rows":40})");
  h.resize(3, R"({"cols":132,"rows":43})");
  std::lock_guard lock(h.mu);
  EXPECT_EQ(sizeOf(*term), Size(132, 43));
  EXPECT_EQ(Size(term->startCols, term->startRows), Size(80, 24));
}

TEST_F(RegistryFixture, ExitAckOnlyAfterTheExitWasQueued) {
  auto ch = add(3);
  h.failChannel(*ch, base::Error("boom"));
  h.exitAck(3);
  {
    std::lock_guard lock(h.mu);
    ASSERT_EQ(h.channels.count(3), 1u);
    ch->exitSent = true;  // as the writer does when it queues the Exit frame
  }
  h.wake.tryTake();
  h.exitAck(3);
  h.exitAck(3);
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.channels.count(3), 0u);
  EXPECT_TRUE(h.wake.tryTake());
  EXPECT_EQ(h.exitCh.tryTake(), std::nullopt);
}

TEST_F(RegistryFixture, ExitAckEndsASingleChannelHolder) {
  h.shell = false;
  auto ch = add(1);
  h.failChannel(*ch, base::Error("boom"));
  {
    std::lock_guard lock(h.mu);
    ch->exitSent = true;
  }
  h.exitAck(1);
  EXPECT_EQ(h.exitCh.tryTake(), std::optional<int>(0));
}

// ---------------------------------------------------------------------------

TEST_F(RegistryFixture, InputWriterWritesInOrderAndStopsOnClose) {
  auto ch = add(3);
  h.input(3, "queued before start ");
  std::mutex gotMu;
  std::condition_variable gotCond;
  std::string got;
  std::thread writer([&] {
    h.inputWriter(ch, [&](std::string_view data) {
      std::lock_guard lock(gotMu);
      got.append(data);
      gotCond.notify_all();
      return base::Error();
    });
  });
  h.input(3, "one ");
  h.input(3, "two");
  const std::string want = "queued before start one two";
  {
    std::unique_lock lock(gotMu);
    EXPECT_TRUE(gotCond.wait_for(lock, 10s, [&] { return got.size() >= want.size(); }));
  }
  {
    std::lock_guard lock(h.mu);
    ch->closeInputLocked();
  }
  writer.join();
  EXPECT_EQ(got, want);
}

TEST_F(RegistryFixture, FailedInputWriteClosesTheInputSide) {
  auto ch = add(3);
  h.input(3, "a");
  h.input(3, "b");
  std::atomic<int> writes = 0;
  h.inputWriter(ch, [&](std::string_view) {
    ++writes;
    return base::Error("write: broken pipe");
  });
  EXPECT_EQ(writes, 1);
  h.input(3, "c");
  std::lock_guard lock(h.mu);
  EXPECT_TRUE(ch->inputClosed);
  EXPECT_TRUE(ch->input.empty());
}

}  // namespace
}  // namespace velmar::holder
