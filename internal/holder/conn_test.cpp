// The writer's batches: what collect hands out, in which order and chunks,
// against hand-built channels.
#include <gtest/gtest.h>

#include <thread>

#include "internal/holder/holder.h"
#include "internal/holder/test_frames.h"
#include "internal/testing/gtest_support.h"

namespace velmar::holder {
namespace {

using testframes::framesOf;
using testframes::Seen;

constexpr std::size_t chunk = outputChunkSize;
constexpr std::size_t MiB = 1048576;

class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    Launch launch;
    launch.Secret = Bytes("s");
    h = newHolder(std::move(launch), nullptr);
  }

  std::shared_ptr<channel> add(std::uint32_t id, const char* kind) {
    ChannelSpec spec;
    spec.Kind = kind;
    return h->registerChannel(id, spec);
  }

  void output(const std::shared_ptr<channel>& ch, std::size_t n, char fill = 'o') {
    h->appendOutput(*ch, std::string(n, fill));
  }

  void end(const std::shared_ptr<channel>& ch, std::int64_t code) {
    auto lock = h->lockState();
    ch->endLocked(Exit{code, 1, "", false});
  }

  // Output of the channel lost on the way to an earlier connection.
  void lose(const std::shared_ptr<channel>& ch) {
    auto lock = h->lockState();
    ch->outputLocked().markLost();
  }

  // The next batch, written.
  std::vector<Seen> next(conn& c) {
    auto seen = framesOf(h->collect(c).bytes);
    h->batchWritten(c);
    return seen;
  }

  // The loss flags of the Welcome a new connection gets, in channel order.
  std::vector<bool> gapsInNextWelcome() {
    auto next = h->accept(nullptr);
    std::vector<Frame> frames;
    (void)framesOf(h->collect(*next).bytes, &frames);
    h->batchWritten(*next);
    Welcome w;
    EXPECT_FALSE(DecodeWelcome(frames.at(0).Payload, w));
    std::vector<bool> gaps;
    for (const WelcomeChannel& ch : w.Channels)
      gaps.push_back(ch.Gap);
    return gaps;
  }

  std::unique_ptr<holder> h;
};

TEST_F(CollectTest, FirstBatchWithoutBufferedOutput) {
  auto pipe = add(1, "pipe");
  auto term = add(2, "pty");
  auto running = add(3, "pipe");
  end(pipe, 0);
  end(term, 4);
  auto c = h->accept(nullptr);
  std::vector<Frame> frames;
  auto first = framesOf(h->collect(*c).bytes, &frames);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].type, FrameWelcome);
  EXPECT_EQ(first[1], (Seen{FrameExit, 1, frames[1].Payload.size()}));
  EXPECT_EQ(first[2].type, FrameExit);
  EXPECT_EQ(first[2].channel, 2u);
  EXPECT_EQ(first[3], (Seen{FrameCaughtUp, 0, 0}));
  Exit report;
  ASSERT_FALSE(DecodeExit(frames[2].Payload, report));
  EXPECT_EQ(report.Code, 4);
  {
    auto lock = h->lockState();
    EXPECT_TRUE(pipe->exitSentLocked());
  }
  EXPECT_TRUE(next(*c).empty());

  // A pipe channel never yields Output; its Exit follows as soon as it ended.
  end(running, 9);
  EXPECT_EQ(next(*c), (std::vector<Seen>{{FrameExit, 3, frames[1].Payload.size()}}));
  EXPECT_TRUE(next(*c).empty());
}

TEST_F(CollectTest, ReplayIsChunkedAndCaughtUpFollowsTheLastChunk) {
  auto term = add(2, "pty");
  output(term, 2 * chunk + 100);
  auto c = h->accept(nullptr);
  auto first = next(*c);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], (Seen{FrameOutput, 2, chunk}));
  EXPECT_EQ(next(*c), (std::vector<Seen>{{FrameOutput, 2, chunk}}));
  EXPECT_EQ(next(*c), (std::vector<Seen>{{FrameOutput, 2, 100}, {FrameCaughtUp, 0, 0}}));
  EXPECT_TRUE(next(*c).empty());
}

TEST_F(CollectTest, ChannelsTakeTurnsInBatchesOfBoundedOutput) {
  auto five = add(5, "pty");
  auto two = add(2, "pty");
  auto nine = add(9, "pty");
  output(five, chunk + 50, '5');
  output(two, chunk + 50, '2');
  output(nine, 30, '9');
  auto c = h->accept(nullptr);
  auto first = next(*c);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().type, FrameWelcome);
  EXPECT_EQ(std::vector<Seen>(first.begin() + 1, first.end()),
            (std::vector<Seen>{{FrameOutput, 2, chunk}}));
  // Each pass resumes after the channel served last; a partly filled batch
  // takes from the next channels what still fits.
  EXPECT_EQ(next(*c), (std::vector<Seen>{{FrameOutput, 5, chunk}}));
  EXPECT_EQ(next(*c), (std::vector<Seen>{{FrameOutput, 9, 30},
                                         {FrameOutput, 2, 50},
                                         {FrameOutput, 5, 50},
                                         {FrameCaughtUp, 0, 0}}));
}

TEST_F(CollectTest, ControlFramesWaitBehindAtMostOneBoundedBatch) {
  std::vector<std::shared_ptr<channel>> busy;
  for (std::uint32_t id = 2; id < 10; ++id) {
    busy.push_back(add(id, "pty"));
    output(busy.back(), 4 * chunk);
  }
  auto c = h->accept(nullptr);
  next(*c);  // the Welcome and the first output
  {
    auto lock = h->lockState();
    c->queueLocked(Frame{FrameSpawned, 40, {}});
  }
  auto batch = next(*c);
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(batch.front(), (Seen{FrameSpawned, 40, 0}));
  std::size_t output = 0;
  for (const Seen& frame : batch)
    if (frame.type == FrameOutput) output += frame.size;
  EXPECT_LE(output, outputBatchLimit);
}

TEST_F(CollectTest, DetachDeliversEverythingThenDetachedLast) {
  auto five = add(5, "pty");
  auto two = add(2, "pty");
  output(five, chunk + 50);
  output(two, chunk + 50);
  end(two, 0);
  auto c = h->accept(nullptr);
  h->handle(c, FrameDetach, 0, {});
  auto batch = h->collect(*c);
  auto seen = framesOf(batch.bytes);
  seen.erase(seen.begin());  // the Welcome
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(std::vector<Seen>(seen.begin(), seen.begin() + 4),
            (std::vector<Seen>{{FrameOutput, 2, chunk},
                               {FrameOutput, 2, 50},
                               {FrameOutput, 5, chunk},
                               {FrameOutput, 5, 50}}));
  EXPECT_EQ(seen[4].type, FrameExit);
  EXPECT_EQ(seen[5], (Seen{FrameCaughtUp, 0, 0}));
  EXPECT_EQ(seen[6], (Seen{FrameDetached, 0, 0}));
  EXPECT_EQ(batch.sent, (std::vector<std::uint32_t>{2, 2, 5, 5}));
  // From now on nothing: the writer ends.
  output(five, 10);
  EXPECT_TRUE(h->collect(*c).done);
}

TEST_F(CollectTest, ExitFollowsTheLastBufferedOutput) {
  auto term = add(2, "pty");
  auto c = h->accept(nullptr);
  (void)h->collect(*c);
  output(term, 10);
  end(term, 0);
  auto seen = next(*c);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Seen{FrameOutput, 2, 10}));
  EXPECT_EQ(seen[1].type, FrameExit);
  EXPECT_TRUE(next(*c).empty());
}

TEST_F(CollectTest, LossIsAnnouncedOnceBeforeTheNextOutput) {
  auto term = add(2, "pty");
  auto c = h->accept(nullptr);
  (void)h->collect(*c);
  output(term, static_cast<std::size_t>(maxBufferedOutput) + 5);  // trims 5 bytes
  auto seen = next(*c);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Seen{FrameGap, 2, 0}));
  EXPECT_EQ(seen[1], (Seen{FrameOutput, 2, chunk}));
  for (int i = 0; i < 40; ++i) {
    for (const Seen& s : next(*c))
      EXPECT_NE(s.type, FrameGap);
  }
}

TEST_F(CollectTest, LossWithoutLaterOutputIsAnnouncedBeforeTheExit) {
  auto term = add(2, "pty");
  auto c = h->accept(nullptr);
  (void)h->collect(*c);
  // A batch of an earlier connection failed after this one was installed,
  // and the channel ends without producing anything more.
  lose(term);
  end(term, 0);
  auto seen = next(*c);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Seen{FrameGap, 2, 0}));
  EXPECT_EQ(seen[1].type, FrameExit);
}

TEST_F(CollectTest, FailedWriteShowsAsGapInTheNextWelcome) {
  auto two = add(2, "pty");
  auto five = add(5, "pty");
  auto seven = add(7, "pty");
  output(two, 10);
  output(five, 10);
  auto c = h->accept(nullptr);
  auto batch = h->collect(*c);
  EXPECT_EQ(batch.sent, (std::vector<std::uint32_t>{2, 5}));
  // The write of that batch fails: the writer drops the connection.
  h->dropConn(c);
  auto again = h->accept(nullptr);
  std::vector<Frame> frames;
  auto seen = framesOf(h->collect(*again).bytes, &frames);
  Welcome w;
  ASSERT_FALSE(DecodeWelcome(frames.at(0).Payload, w));
  ASSERT_EQ(w.Channels.size(), 3u);
  EXPECT_TRUE(w.Channels[0].Gap);
  EXPECT_TRUE(w.Channels[1].Gap);
  EXPECT_FALSE(w.Channels[2].Gap);
  for (const Seen& s : seen)
    EXPECT_NE(s.type, FrameGap);
}

// A client taken over still reads what reached its socket: the batch being
// written then is lost only if its write fails, and that is known before the
// new connection starts, so the new Welcome reports it.
TEST_F(CollectTest, BatchBeingWrittenAtATakeoverIsLostOnlyIfItsWriteFails) {
  auto two = add(2, "pty");
  auto five = add(5, "pty");
  for (const bool fails : {true, false}) {
    output(two, 10);
    output(five, 10);
    auto c = h->accept(nullptr);
    (void)h->collect(*c);  // Welcome and output of both, being written when the client is replaced
    std::shared_ptr<conn> again;
    std::thread replacing([&] { again = h->accept(nullptr); });
    if (fails) {
      h->writeFailed(c);
    } else {
      h->batchWritten(*c);
    }
    replacing.join();
    output(two, 10);
    std::vector<Frame> frames;
    auto seen = framesOf(h->collect(*again).bytes, &frames);
    h->batchWritten(*again);
    Welcome w;
    ASSERT_FALSE(DecodeWelcome(frames.at(0).Payload, w));
    ASSERT_EQ(w.Channels.size(), 2u);
    EXPECT_EQ(w.Channels[0].Gap, fails);
    EXPECT_EQ(w.Channels[1].Gap, fails);
    for (const Seen& s : seen)
      EXPECT_NE(s.type, FrameGap) << fails;
  }
}

TEST_F(CollectTest, WrittenBatchIsNoLossWhenTheConnectionCloses) {
  auto two = add(2, "pty");
  output(two, 10);
  auto c = h->accept(nullptr);
  (void)h->collect(*c);
  h->batchWritten(*c);
  EXPECT_EQ(gapsInNextWelcome(), std::vector<bool>{false});
}

// A client that detaches goes away as soon as it has its Detached frame,
// which can be before the writer has reported that last batch as written;
// the connection's end waits for that report, briefly: a batch that reached
// the socket is no loss, one whose write never returns is.
TEST_F(CollectTest, ADetachedClientLeavingWhileItsBatchIsReportedLosesNothing) {
  auto two = add(2, "pty");
  for (const bool reported : {true, false}) {
    output(two, 10);
    auto c = h->accept(nullptr);
    {
      auto lock = h->lockState();
      c->requestDetachLocked();
    }
    (void)h->collect(*c);  // the Welcome, the output and Detached
    std::thread reader([&] { h->readerEnded(c); });
    if (reported) h->batchWritten(*c);
    reader.join();
    EXPECT_EQ(gapsInNextWelcome(), std::vector<bool>{!reported}) << reported;
  }
}

TEST_F(CollectTest, ExitIsSentAgainOnTheNextConnection) {
  auto pipe = add(3, "pipe");
  end(pipe, 1);
  for (int connection = 0; connection < 2; ++connection) {
    auto c = h->accept(nullptr);
    int exits = 0;
    for (const Seen& s : next(*c))
      exits += s.type == FrameExit;
    EXPECT_EQ(exits, 1) << connection;
    EXPECT_TRUE(next(*c).empty());
  }
}

TEST_F(CollectTest, RemovedWatermarkedChannelCountsAsCaughtUp) {
  auto term = add(2, "pty");
  output(term, 2 * chunk);
  auto c = h->accept(nullptr);
  auto first = next(*c);
  EXPECT_EQ(first.size(), 2u);  // Welcome and one chunk; not caught up yet
  // The channel goes (its end acknowledged) with the rest of its replay unsent.
  end(term, 0);
  {
    auto lock = h->lockState();
    term->markExitSentLocked();
  }
  h->exitAck(2);
  EXPECT_EQ(next(*c), (std::vector<Seen>{{FrameCaughtUp, 0, 0}}));
}

TEST_F(CollectTest, ClosedConnectionIsDoneAndKeepsItsFrames) {
  auto c = h->accept(nullptr);
  auto replacement = h->accept(nullptr);
  auto batch = h->collect(*c);
  EXPECT_TRUE(batch.done);
  EXPECT_TRUE(batch.bytes.empty());
  EXPECT_FALSE(h->collect(*replacement).done);
}

TEST_F(CollectTest, UnannouncedChannelsWaitForTheirAnnouncement) {
  auto c = h->accept(nullptr);
  (void)h->collect(*c);
  auto term = add(4, "pty");  // registered after the Welcome, not yet answered
  output(term, 10);
  end(term, 0);
  EXPECT_TRUE(next(*c).empty());
  {
    auto lock = h->lockState();
    c->announceLocked(4);
  }
  auto seen = next(*c);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Seen{FrameOutput, 4, 10}));
  EXPECT_EQ(seen[1].type, FrameExit);
}

TEST_F(CollectTest, LossReportOfAnUnsentWelcomeStands) {
  auto term = add(2, "pty");
  lose(term);
  // Taken over before its writer sent the Welcome, or dropped before it.
  for (bool takeover : {true, false}) {
    auto c = h->accept(nullptr);
    if (!takeover) {
      h->dropConn(c);
      EXPECT_TRUE(h->collect(*c).done);
    }
    auto next = h->accept(nullptr);
    EXPECT_TRUE(h->collect(*c).done);
    {
      auto lock = h->lockState();
      EXPECT_FALSE(term->outputLocked().gap()) << takeover;  // reported by `next`, not twice
    }
    // `next` takes its Welcome out for writing and is dropped before the
    // write returns: the report stands again for the loop's next connection.
    std::vector<Frame> frames;
    (void)framesOf(h->collect(*next).bytes, &frames);
    Welcome w;
    ASSERT_FALSE(DecodeWelcome(frames.at(0).Payload, w));
    ASSERT_EQ(w.Channels.size(), 1u);
    EXPECT_TRUE(w.Channels[0].Gap) << takeover;
    h->dropConn(next);
    EXPECT_TRUE(h->collect(*next).done);
  }
}

TEST_F(CollectTest, FailedWriteKeepsLossesAndDropsTheConnection) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  testing::TempDir dir;
  auto listener = platform::Listener::listen(dir.file("s"));
  ASSERT_TRUE(listener.ok());
  auto client = platform::Stream::connect(dir.file("s"));
  ASSERT_TRUE(client.ok());
  auto server = (*listener)->accept();
  ASSERT_TRUE(server.ok());
  client.value().reset();  // the client is gone: every write fails
  // (Over the loopback stand-in for AF_UNIX, TCP, writes fail only once the
  // reset that the first one brings back has arrived.)
  for (int i = 0; i < 1000 && !(*server)->writeAll("x"); ++i)
    std::this_thread::sleep_for(1ms);

  auto two = add(2, "pty");
  auto five = add(5, "pty");
  auto seven = add(7, "pty");
  output(two, 10);
  lose(five);
  auto c = h->accept(server.value());
  c->writeLoop();  // the Welcome's kick is pending; returns after the failed write
  {
    auto lock = h->lockState();
    EXPECT_TRUE(c->closedLocked());
  }
  // Channel 2's output was in the lost batch; the lost Welcome was to
  // report channel 5's loss.
  EXPECT_EQ(gapsInNextWelcome(), (std::vector<bool>{true, true, false}));
}

// A terminal channel and a connection installed on a real socket, whose
// client end the test holds.
class SocketTest : public CollectTest {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_UNIX_SOCKETS();
    auto listener = platform::Listener::listen(dir.file("s"));
    ASSERT_TRUE(listener.ok());
    auto connected = platform::Stream::connect(dir.file("s"));
    ASSERT_TRUE(connected.ok());
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted.ok());
    client = std::move(connected.value());
    term = add(2, "pty");
    c = h->accept(accepted.value());
  }

  testing::TempDir dir;
  std::shared_ptr<platform::Stream> client;
  std::shared_ptr<channel> term;
  std::shared_ptr<conn> c;
};

// Small appends while the client reads nothing: the first ones may be
// written by the appending task itself until the socket is full, the rest of
// a batch the socket did not take goes to the writer task; the client still
// gets whole frames, all of the output, in order.
TEST_F(SocketTest, OutputWrittenByItsProducerAndByTheWriterKeepsItsOrder) {
  std::string sent;
  for (int i = 0; sent.size() < 2 * MiB; ++i) {
    std::string piece = "<" + std::to_string(i) + ">";
    piece.append(static_cast<std::size_t>(i * 53 % 4000), static_cast<char>('a' + i % 26));
    h->appendOutput(*term, piece);
    sent += piece;
  }
  std::thread writer([&] { c->writeLoop(); });
  client->setReadDeadline(MonoClock::now() + testing::scaled(20s));
  std::string got;
  bool welcomed = false;
  while (got.size() < sent.size()) {
    auto f = ReadFrame(*client);
    if (!f) {
      ADD_FAILURE() << f.error().text();
      break;
    }
    if (!welcomed) {
      EXPECT_EQ(f->Type, FrameWelcome);
      welcomed = true;
    }
    if (f->Type == FrameOutput) got += f->Payload;
  }
  {
    auto lock = h->lockState();
    c->requestDetachLocked();
  }
  writer.join();
  EXPECT_TRUE(got == sent) << "output out of order";
}

// A direct write that fails loses its batch as a write of the writer task
// does: the connection is dropped and the next Welcome reports the loss.
TEST_F(SocketTest, FailedDirectWriteIsALossAndDropsTheConnection) {
  client.reset();
  // Written by the append itself where the platform can, else by the
  // writer task, started only now so that every batch carries output; the
  // loopback stand-in for AF_UNIX fails only once the reset that a first
  // write brings back has arrived.
  h->appendOutput(*term, "x");
  std::thread writer([&] { c->writeLoop(); });
  for (int i = 0; i < 1000; ++i) {
    {
      auto lock = h->lockState();
      if (c->closedLocked()) break;
    }
    std::this_thread::sleep_for(1ms);
    h->appendOutput(*term, "x");
  }
  writer.join();
  {
    auto lock = h->lockState();
    ASSERT_TRUE(c->closedLocked());
  }
  EXPECT_EQ(gapsInNextWelcome(), std::vector<bool>{true});
}

}  // namespace
}  // namespace velmar::holder
