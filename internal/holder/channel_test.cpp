// The channel record's buffer and input queue, and the requests that need no
// child process, on a holder built without listener or sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/holder/holder.h"
#include "internal/holder/test_frames.h"

namespace velmar::holder {
namespace {

constexpr std::size_t MiB = 1048576;
constexpr std::size_t bound = maxBufferedOutput;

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

ChannelSpec terminalSpec() {
  ChannelSpec spec;
  spec.Kind = "pty";
  return spec;
}

// The output buffer alone.
struct BufferFixture : ::testing::Test {
  OutputBuffer buf;
  std::uint64_t next = 0;  // stream position of the next appended byte

  void append(std::size_t n) {
    EXPECT_TRUE(buf.append(streamBytes(next, n)));
    next += n;
  }

  // The buffer holds exactly the stream bytes from consumed to produced, and
  // its size agrees with both.
  void expectConsistent() {
    EXPECT_TRUE(buf.consistent());
    EXPECT_EQ(buf.produced(), buf.consumed() + buf.size());
    const Bytes held = buf.contents();
    ASSERT_EQ(held.size(), buf.size());
    EXPECT_TRUE(held == streamBytes(buf.consumed(), held.size())) << "buffer content out of order";
  }
};

TEST_F(BufferFixture, FillingToTheBoundDropsNothing) {
  for (std::size_t n = 0; n < bound; n += 32768)
    append(32768);
  EXPECT_EQ(buf.size(), maxBufferedOutput);
  EXPECT_EQ(buf.consumed(), 0u);
  EXPECT_FALSE(buf.gap());
  expectConsistent();
}

TEST_F(BufferFixture, TrimDropsWholeBlocksThenTheFrontOfTheNext) {
  append(10000);
  append(20000);
  append(bound - 30000);
  ASSERT_EQ(buf.size(), maxBufferedOutput);
  ASSERT_EQ(buf.chunkCount(), bound / outputBlockSize);
  ASSERT_FALSE(buf.gap());

  append(outputBlockSize + 100);
  EXPECT_EQ(buf.size(), maxBufferedOutput);
  EXPECT_EQ(buf.consumed(), outputBlockSize + 100);
  EXPECT_TRUE(buf.gap());
  // The oldest block went whole, the next lost its front 100 bytes, and the
  // append filled one new block and began another (the contents check shows
  // which bytes stayed).
  EXPECT_EQ(buf.chunkCount(), bound / outputBlockSize + 1);
  expectConsistent();
}

// However small the appends, the bytes are packed into full blocks: a
// flooding child read a few bytes at a time costs the bound, not a block
// per read.
TEST_F(BufferFixture, SmallAppendsFillWholeBlocks) {
  for (std::size_t n = 0; n < bound + 5 * outputBlockSize; n += 100)
    append(100);
  EXPECT_LE(buf.chunkCount(), bound / outputBlockSize + 1);
  expectConsistent();
}

// The drain's way in: it reads into the reserved space with no lock held,
// while the writer goes on taking; only the commit appends.
TEST_F(BufferFixture, ReservedSpaceIsAppendedAtItsCommit) {
  append(10);
  std::span<char> space = buf.reserve();
  ASSERT_EQ(space.size(), outputBlockSize - 10);
  Bytes out;
  EXPECT_EQ(buf.take(100, out), 10u);  // empties the block being read into
  EXPECT_EQ(buf.chunkCount(), 1u);
  const std::string read = streamBytes(10, 5);
  std::copy(read.begin(), read.end(), space.begin());
  EXPECT_TRUE(buf.commit(5));
  next += 5;
  EXPECT_EQ(buf.produced(), 15u);
  expectConsistent();

  // A full block: the next reservation begins a new one.
  append(outputBlockSize - 15);
  space = buf.reserve();
  EXPECT_EQ(space.size(), outputBlockSize);
  EXPECT_TRUE(buf.commit(0));
  EXPECT_EQ(buf.chunkCount(), 1u);  // the empty block is gone again
  expectConsistent();

  out.clear();
  buf.take(outputBlockSize, out);
  EXPECT_EQ(buf.chunkCount(), 0u);  // an emptied buffer keeps no block
}

TEST_F(BufferFixture, ACommitFillingTheBoundDropsTheOldest) {
  append(bound);
  std::span<char> space = buf.reserve();
  ASSERT_EQ(space.size(), outputBlockSize);
  const std::string read = streamBytes(next, 30);
  std::copy(read.begin(), read.end(), space.begin());
  EXPECT_TRUE(buf.commit(30));
  next += 30;
  EXPECT_EQ(buf.size(), maxBufferedOutput);
  EXPECT_EQ(buf.consumed(), 30u);
  EXPECT_TRUE(buf.gap());
  expectConsistent();
}

TEST_F(BufferFixture, ACommitAfterTheEndAppendsNothing) {
  append(10);
  ASSERT_FALSE(buf.reserve().empty());
  buf.finish();
  EXPECT_FALSE(buf.commit(5));
  EXPECT_EQ(buf.produced(), 10u);
  EXPECT_TRUE(buf.reserve().empty());
  expectConsistent();
}

TEST_F(BufferFixture, SingleAppendAboveTheBoundKeepsTheNewest) {
  append(1000);
  append(10 * MiB);
  EXPECT_EQ(buf.produced(), 10 * MiB + 1000);
  EXPECT_EQ(buf.consumed(), 2 * MiB + 1000);
  EXPECT_EQ(buf.size(), maxBufferedOutput);
  EXPECT_TRUE(buf.gap());
  expectConsistent();
}

TEST_F(BufferFixture, SingleAppendOfExactlyTheBoundIntoAnEmptyBuffer) {
  append(bound);
  EXPECT_EQ(buf.consumed(), 0u);
  EXPECT_FALSE(buf.gap());
  expectConsistent();
}

TEST_F(BufferFixture, TakeAcrossChunksInOrder) {
  append(100000);
  append(100000);
  append(outputChunkSize + 1000 - 200000);
  Bytes out = "hdr";
  EXPECT_EQ(buf.take(outputChunkSize, out), outputChunkSize);
  EXPECT_TRUE(out == "hdr" + streamBytes(0, outputChunkSize));
  EXPECT_EQ(buf.size(), 1000u);
  EXPECT_EQ(buf.consumed(), outputChunkSize);

  out.clear();
  EXPECT_EQ(buf.take(outputChunkSize, out), 1000u);
  EXPECT_TRUE(out == streamBytes(outputChunkSize, 1000));
  EXPECT_EQ(buf.chunkCount(), 0u);

  EXPECT_EQ(buf.take(outputChunkSize, out), 0u);
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_EQ(buf.consumed(), buf.produced());
}

TEST_F(BufferFixture, TakeAfterATrimStartsAtTheFirstKeptByte) {
  append(bound);
  append(5);
  Bytes out;
  buf.take(3, out);
  EXPECT_TRUE(out == streamBytes(5, 3));
  expectConsistent();
}

TEST_F(BufferFixture, AGapIsReportedOnceAndALaterLossSetsItAgain) {
  append(bound + 1);
  EXPECT_TRUE(buf.takeGap());
  EXPECT_FALSE(buf.takeGap());
  buf.markLost();
  EXPECT_TRUE(buf.gap());
  EXPECT_TRUE(buf.takeGap());
  EXPECT_FALSE(buf.gap());
}

TEST_F(BufferFixture, AnEmptyAppendAddsNoChunk) {
  append(0);
  EXPECT_EQ(buf.chunkCount(), 0u);
  append(5);
  append(0);
  EXPECT_EQ(buf.chunkCount(), 1u);
  expectConsistent();
}

TEST_F(BufferFixture, AppendsAfterTheEndChangeNothing) {
  append(10);
  buf.finish();
  EXPECT_FALSE(buf.append(std::string(bound + 1, 'x')));
  EXPECT_EQ(buf.produced(), 10u);
  EXPECT_EQ(buf.size(), 10u);
  EXPECT_FALSE(buf.gap());
}

TEST_F(BufferFixture, DroppedBytesCountTowardsAWatermark) {
  // A connection installed now would record produced as its watermark.
  append(1000);
  const std::uint64_t watermark = buf.produced();
  append(bound);
  EXPECT_GE(buf.consumed(), watermark);
  expectConsistent();
}

// The holder's append kicks the current connection's writer, unless the
// channel's stream has ended.
TEST(AppendOutput, KicksTheWriterUntilTheStreamEnds) {
  auto h = newHolder(Launch{}, nullptr);
  auto c = h->accept(nullptr);
  ASSERT_TRUE(c->takeKick());  // the Welcome's
  auto ch = h->registerChannel(2, terminalSpec());
  h->appendOutput(*ch, "abc");
  EXPECT_TRUE(c->takeKick());
  {
    auto lock = h->lockState();
    ch->endLocked(Exit{});
  }
  h->appendOutput(*ch, "def");
  EXPECT_FALSE(c->takeKick());
  auto lock = h->lockState();
  EXPECT_EQ(ch->outputLocked().produced(), 3u);
}

// ---------------------------------------------------------------------------

struct RegistryFixture : ::testing::Test {
  std::unique_ptr<holder> h = newHolder(Launch{}, nullptr);
  std::shared_ptr<conn> c = h->accept(nullptr);

  // A single-channel holder instead, and a connection that was never
  // installed (installing one would start the launch channel).
  void makeSingleChannel() {
    Launch launch;
    launch.Channel = terminalSpec();
    h = newHolder(std::move(launch), nullptr);
    c = newConn(*h, nullptr, 1);
  }

  std::shared_ptr<channel> add(std::uint32_t id, const ChannelSpec& spec = terminalSpec()) {
    return h->registerChannel(id, spec);
  }

  // The kill-all task requested exit code 0; waits until it has also woken
  // the supervisor, its last use of the holder.
  void expectExitRequested() {
    EXPECT_EQ(h->takeExitRequest(MonoClock::now() + 10s), std::optional<int>(0));
    EXPECT_TRUE(h->takeSupervisorWake(MonoClock::now() + 10s));
  }

  std::optional<int> exitRequested() { return h->takeExitRequest(MonoClock::now()); }

  // The Spawned answers the connection's writer sends, as (channel, error).
  std::vector<std::pair<std::uint32_t, std::string>> answers() {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const Frame& f : testframes::fullFramesOf(h->collect(*c).bytes)) {
      if (f.Type != FrameSpawned) continue;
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
    TerminalSize want;
  };
  const Case cases[] = {
      {"pty", 100, 30, true, {100, 30}}, {"pty", 0, 30, true, {80, 24}},
      {"pty", 100, -1, true, {80, 24}},  {"PTY", 100, 30, false, {0, 0}},
      {"pipe", 100, 30, false, {0, 0}},
  };
  std::uint32_t id = 5;
  auto lock = h->lockState();
  lock.unlock();
  for (const Case& tc : cases) {
    ChannelSpec spec;
    spec.Kind = tc.kind;
    spec.Cols = tc.cols;
    spec.Rows = tc.rows;
    auto ch = add(id, spec);
    lock.lock();
    EXPECT_EQ(ch->terminal(), tc.terminal) << tc.kind;
    EXPECT_EQ(ch->sizeLocked(), tc.want) << tc.kind << " " << tc.cols << "x" << tc.rows;
    EXPECT_EQ(ch->startSize(), tc.want);
    EXPECT_EQ(ch->stateLocked(), channelStarting);
    lock.unlock();
    id += 2;
  }
  const auto nextChannel = [&] {
    auto held = h->lockState();
    return h->nextChannelLocked();
  };
  EXPECT_EQ(nextChannel(), id - 1);
  add(2);
  EXPECT_EQ(nextChannel(), id - 1) << "a lower id leaves nextChannel alone";
  add(lastChannelID);
  EXPECT_EQ(nextChannel(), 0xffffffffu);
}

TEST_F(RegistryFixture, AnIdThatWouldWrapNextChannelIsRefused) {
  h->spawn(c, 5, "{");
  h->spawn(c, 0xffffffffu, "{");
  ASSERT_TRUE(h->startingSpawns().waitUntil(MonoClock::now() + 10s));
  // Spawn 5's answer comes from its start task, before or after the refusal.
  const auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      std::make_pair(0xffffffffu, std::string("invalid channel id 4294967295"))),
            got.end());
  // A later connection cannot use id 5 again.
  c = h->accept(nullptr);
  h->spawn(c, 5, "{");
  EXPECT_EQ(answers(),
            (std::vector<std::pair<std::uint32_t, std::string>>{{5, "invalid channel id 5"}}));
  auto lock = h->lockState();
  EXPECT_EQ(h->nextChannelLocked(), 6u);
}

TEST_F(RegistryFixture, ASpawnAfterAKillAllStartsNothing) {
  auto running = add(3);
  h->kill(0);
  h->spawn(c, 4, "{");
  EXPECT_EQ(answers(), (std::vector<std::pair<std::uint32_t, std::string>>{
                           {4, "holder is ending: every channel was killed"}}));
  // Neither on a connection that took over meanwhile.
  c = h->accept(nullptr);
  h->spawn(c, 5, "{");
  EXPECT_EQ(answers().size(), 1u);
  {
    auto lock = h->lockState();
    EXPECT_EQ(h->channelIDsLocked(), (std::vector<std::uint32_t>{3}));
  }
  h->failChannel(*running, base::Error("start cancelled by kill"));
  expectExitRequested();
}

TEST_F(RegistryFixture, StartErrorsAndChannelsAreBoundedSoThatEveryFrameFits) {
  // The worst start errors: every byte needs the longest escape.
  const base::Error hostile(std::string(8192, '\x01'));
  for (std::uint32_t id = 1; id <= maxChannels; ++id) {
    auto ch = add(id);
    h->failChannel(*ch, hostile);
  }
  h->spawn(c, maxChannels + 1, "{}");
  EXPECT_EQ(answers(),
            (std::vector<std::pair<std::uint32_t, std::string>>{
                {maxChannels + 1, "too many channels (" + std::to_string(maxChannels) + ")"}}));
  {
    auto lock = h->lockState();
    EXPECT_LE(h->channelLocked(1)->startErrLocked().size(), maxStartErrorBytes);
  }
  // A Welcome listing all of them is a frame a client accepts.
  c = h->accept(nullptr);
  const Bytes batch = h->collect(*c).bytes;
  ASSERT_GE(batch.size(), frameHeaderSize);
  testframes::BytesReader reader(batch);
  auto welcome = ReadFrame(reader);
  ASSERT_TRUE(welcome.ok()) << welcome.error().text();
  Welcome w;
  ASSERT_FALSE(DecodeWelcome(welcome->Payload, w));
  ASSERT_EQ(w.Channels.size(), maxChannels);
  EXPECT_TRUE(w.Channels[0].Error.ends_with("...")) << w.Channels[0].Error.size();
}

TEST_F(RegistryFixture, ACutStartErrorKeepsWholeCharacters) {
  // Three-byte characters: the cut falls between two of them.
  std::string text;
  while (text.size() < 4 * maxStartErrorBytes)
    text += "\u20ac";
  auto ch = add(3);
  h->failChannel(*ch, base::Error(text));
  auto lock = h->lockState();
  const std::string kept = ch->startErrLocked();
  ASSERT_TRUE(kept.ends_with("..."));
  EXPECT_EQ((kept.size() - 3) % 3, 0u);
  EXPECT_EQ(kept.substr(0, 3), "\u20ac");
}

TEST_F(RegistryFixture, SpawnIdWindow) {
  // A connection whose Welcome reported nextChannel 4.
  add(3);
  c = h->accept(nullptr);
  // A payload that is not JSON ends each accepted channel without a child.
  for (std::uint32_t id : {3u, 4u, 4u, 6u, 5u, 0u}) {
    h->spawn(c, id, "{");
    ASSERT_TRUE(h->startingSpawns().waitUntil(MonoClock::now() + 10s));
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
  auto lock = h->lockState();
  EXPECT_EQ(h->channelIDsLocked(), (std::vector<std::uint32_t>{3, 4, 6}));
  EXPECT_TRUE(c->announcedLocked(4));
  EXPECT_TRUE(c->announcedLocked(6));
  EXPECT_FALSE(c->announcedLocked(5));
  const auto ended = h->channelLocked(6);
  EXPECT_EQ(ended->stateLocked(), channelEnded);
  ASSERT_TRUE(ended->exitLocked());
  EXPECT_EQ(ended->exitLocked()->Code, -1);
  EXPECT_EQ(ended->exitLocked()->DurationMs, 0);
  EXPECT_TRUE(ended->outputLocked().finished());
  EXPECT_TRUE(ended->ended().isSet());
  EXPECT_EQ(h->nextChannelLocked(), 7u);
}

TEST_F(RegistryFixture, SpawnInASingleChannelHolder) {
  makeSingleChannel();
  h->spawn(c, 2, "{}");
  EXPECT_EQ(answers(),
            (std::vector<std::pair<std::uint32_t, std::string>>{{2, "not a shell holder"}}));
  auto lock = h->lockState();
  EXPECT_TRUE(h->channelIDsLocked().empty());
  EXPECT_TRUE(c->claimSpawnIDLocked(1)) << "the refused spawn claimed no id";
}

TEST_F(RegistryFixture, SpawnAnswerIsDroppedAfterATakeover) {
  std::shared_ptr<conn> later = h->accept(nullptr);
  h->spawn(c, 1, "[");
  ASSERT_TRUE(h->startingSpawns().waitUntil(MonoClock::now() + 10s));
  auto lock = h->lockState();
  EXPECT_FALSE(c->announcedLocked(1));
  EXPECT_FALSE(later->announcedLocked(1));
  EXPECT_TRUE(h->channelLocked(1));
}

TEST_F(RegistryFixture, KillWhileStartingRecordsTheFirstReason) {
  auto ch = add(3);
  h->killChannel(ch, killReasonKill);
  h->killChannel(ch, killReasonOutputLimit);
  {
    auto lock = h->lockState();
    EXPECT_TRUE(ch->cancelRequestedLocked());
    EXPECT_EQ(ch->killedLocked(), "kill");
  }
  h->failChannel(*ch, base::Error("start cancelled by kill"));
  h->killChannel(ch, killReasonOutputLimit);
  auto lock = h->lockState();
  EXPECT_EQ(ch->startErrLocked(), "start cancelled by kill");
  ASSERT_TRUE(ch->exitLocked());
  EXPECT_EQ(ch->exitLocked()->Killed, "kill");
  EXPECT_EQ(ch->killedLocked(), "kill");
}

TEST_F(RegistryFixture, KillOfAnEndedChannelRecordsNothing) {
  auto ch = add(3);
  h->failChannel(*ch, base::Error("boom"));
  h->killChannel(ch, killReasonKill);
  h->kill(3);
  auto lock = h->lockState();
  EXPECT_EQ(ch->killedLocked(), "");
  EXPECT_FALSE(ch->cancelRequestedLocked());
  EXPECT_EQ(ch->exitLocked()->Killed, "");
}

TEST_F(RegistryFixture, KillAllEndsTheHolder) {
  // No channels: the exit code is posted at once.
  h->kill(0);
  expectExitRequested();

  // With a starting channel: cancelled, and the exit follows its end.
  auto ch = add(3);
  h->kill(0);
  {
    auto lock = h->lockState();
    EXPECT_TRUE(ch->cancelRequestedLocked());
    EXPECT_EQ(ch->killedLocked(), "kill");
  }
  EXPECT_EQ(exitRequested(), std::nullopt);
  h->failChannel(*ch, base::Error("start cancelled by kill"));
  expectExitRequested();
}

TEST_F(RegistryFixture, KillAllIsIgnoredInASingleChannelHolder) {
  makeSingleChannel();
  auto ch = add(1);
  h->kill(0);
  {
    auto lock = h->lockState();
    EXPECT_FALSE(ch->cancelRequestedLocked());
  }
  EXPECT_EQ(exitRequested(), std::nullopt);
}

TEST_F(RegistryFixture, InputIsQueuedOnlyForAnOpenChannel) {
  auto open = add(3);
  auto ended = add(4);
  auto closed = add(5);
  h->failChannel(*ended, base::Error("boom"));
  {
    auto lock = h->lockState();
    closed->closeInputLocked();
  }
  for (std::uint32_t id : {3u, 4u, 5u, 9u})
    h->input(id, "x");
  h->input(3, "");
  h->input(3, "y");
  auto lock = h->lockState();
  EXPECT_EQ(open->pendingInputLocked(), (std::list<Bytes>{"x", "y"}));
  EXPECT_TRUE(ended->pendingInputLocked().empty());
  EXPECT_TRUE(closed->pendingInputLocked().empty());
}

TEST_F(RegistryFixture, ResizeStoresValidSizesOfLiveTerminals) {
  auto term = add(3);
  ChannelSpec pipeSpec;
  pipeSpec.Kind = "pipe";
  auto pipe = add(4, pipeSpec);
  auto ended = add(5);
  h->failChannel(*ended, base::Error("boom"));

  h->resize(3, R"({"cols":0,"rows":50})");
  h->resize(3, "not json");
  h->resize(4, R"({"cols":100,"rows":50})");
  h->resize(5, R"({"cols":100,"rows":50})");
  {
    auto lock = h->lockState();
    EXPECT_EQ(term->sizeLocked(), TerminalSize(80, 24));
    EXPECT_EQ(pipe->sizeLocked(), TerminalSize(0, 0));
    EXPECT_EQ(ended->sizeLocked(), TerminalSize(80, 24));
  }
  h->resize(3, R"({"cols":120,"rows":40})");
  h->resize(3, R"({"cols":132,"rows":43})");
  auto lock = h->lockState();
  EXPECT_EQ(term->sizeLocked(), TerminalSize(132, 43));
  EXPECT_EQ(term->startSize(), TerminalSize(80, 24));
}

TEST_F(RegistryFixture, ExitAckOnlyAfterTheExitWasQueued) {
  auto ch = add(3);
  h->failChannel(*ch, base::Error("boom"));
  h->exitAck(3);
  {
    auto lock = h->lockState();
    ASSERT_TRUE(h->channelLocked(3));
  }
  (void)h->takeSupervisorWake(MonoClock::now());
  // The connection's writer queues the Exit frame (the channel was
  // announced with the Welcome).
  c = h->accept(nullptr);
  (void)answers();
  h->exitAck(3);
  h->exitAck(3);
  {
    auto lock = h->lockState();
    EXPECT_FALSE(h->channelLocked(3));
  }
  EXPECT_TRUE(h->takeSupervisorWake(MonoClock::now()));
  EXPECT_EQ(exitRequested(), std::nullopt);
}

TEST_F(RegistryFixture, ExitAckEndsASingleChannelHolder) {
  makeSingleChannel();
  auto ch = add(1);
  h->failChannel(*ch, base::Error("boom"));
  {
    auto lock = h->lockState();
    ch->markExitSentLocked();
  }
  h->exitAck(1);
  EXPECT_EQ(exitRequested(), std::optional<int>(0));
}

// ---------------------------------------------------------------------------

TEST_F(RegistryFixture, InputWriterWritesInOrderAndStopsOnClose) {
  auto ch = add(3);
  h->input(3, "queued before start ");
  std::mutex gotMu;
  std::condition_variable gotCond;
  std::string got;
  std::thread writer([&] {
    h->inputWriter(ch, [&](std::string_view data) {
      std::lock_guard lock(gotMu);
      got.append(data);
      gotCond.notify_all();
      return base::Error();
    });
  });
  h->input(3, "one ");
  h->input(3, "two");
  const std::string want = "queued before start one two";
  {
    std::unique_lock lock(gotMu);
    EXPECT_TRUE(gotCond.wait_for(lock, 10s, [&] { return got.size() >= want.size(); }));
  }
  {
    auto lock = h->lockState();
    ch->closeInputLocked();
  }
  writer.join();
  EXPECT_EQ(got, want);
}

TEST_F(RegistryFixture, FailedInputWriteClosesTheInputSide) {
  auto ch = add(3);
  h->input(3, "a");
  h->input(3, "b");
  std::atomic<int> writes = 0;
  h->inputWriter(ch, [&](std::string_view) {
    ++writes;
    return base::Error("write: broken pipe");
  });
  EXPECT_EQ(writes, 1);
  h->input(3, "c");
  auto lock = h->lockState();
  EXPECT_TRUE(ch->inputClosedLocked());
  EXPECT_TRUE(ch->pendingInputLocked().empty());
}

// A console that takes at most `room` bytes without waiting.
struct FakeConsole final : PseudoConsole {
  std::mutex mu;
  std::string taken;
  std::size_t room = SIZE_MAX;

  base::Result<std::size_t> read(char*, std::size_t) override { return base::Error("no output"); }
  base::Error write(std::string_view) override { return base::Error("unused"); }
  base::Result<std::size_t> tryWrite(std::string_view data) override {
    std::lock_guard lock(mu);
    const std::size_t n = std::min(room, data.size());
    taken.append(data.substr(0, n));
    return n;
  }
  platform::File* inputPipe() override { return nullptr; }
  base::Error resize(std::int64_t, std::int64_t) override { return {}; }
  base::Error close() override { return {}; }
};

// Input written at once and input left to the input writer reach the child
// in the order they were sent: nothing goes in at once while older input is
// queued or being written.
TEST_F(RegistryFixture, DirectInputNeverOvertakesQueuedInput) {
  auto ch = add(3);
  auto proc = std::make_unique<process>();
  auto console = std::make_unique<FakeConsole>();
  FakeConsole& fake = *console;
  proc->pty = std::move(console);
  ch->setProcess(std::move(proc));
  {
    auto lock = h->lockState();
    ch->markRunningLocked(ch->proc());
  }
  std::string written;  // what reached the child, in order
  const auto takenNow = [&] {
    std::lock_guard lock(fake.mu);
    written += fake.taken;
    fake.taken.clear();
  };

  h->input(3, "a");
  takenNow();
  {
    std::lock_guard lock(fake.mu);
    fake.room = 1;
  }
  h->input(3, "bc");  // "b" at once, "c" queued
  takenNow();
  {
    auto lock = h->lockState();
    EXPECT_EQ(ch->pendingInputLocked(), (std::list<Bytes>{"c"}));
  }

  // The input writer takes "c" and is held inside that write.
  std::mutex heldMu;
  std::condition_variable heldCond;
  int writes = 0;
  bool release = false;
  std::thread writer([&] {
    h->inputWriter(ch, [&](std::string_view data) {
      std::unique_lock lock(heldMu);
      written.append(data);
      ++writes;
      heldCond.notify_all();
      heldCond.wait(lock, [&] { return release; });
      return base::Error();
    });
  });
  const auto waitForWrites = [&](int n) {
    std::unique_lock lock(heldMu);
    return heldCond.wait_for(lock, 10s, [&] { return writes >= n; });
  };
  ASSERT_TRUE(waitForWrites(1));
  {
    std::lock_guard lock(fake.mu);
    fake.room = SIZE_MAX;
  }
  h->input(3, "d");  // the console has room, but "c" is still being written
  {
    std::lock_guard lock(fake.mu);
    EXPECT_EQ(fake.taken, "");
  }
  {
    std::lock_guard lock(heldMu);
    release = true;
    heldCond.notify_all();
  }
  EXPECT_TRUE(waitForWrites(2));
  {
    auto lock = h->lockState();
    ch->closeInputLocked();
  }
  writer.join();
  takenNow();
  EXPECT_EQ(written, "abcd");
}

}  // namespace
}  // namespace velmar::holder
