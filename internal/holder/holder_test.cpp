// The supervisor's exit rules and the installation of connections, against
// hand-built records and a clock the test sets.
#include "internal/holder/holder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/holder/test_frames.h"
#include "internal/testing/support.h"

namespace velmar::holder {
namespace {

using namespace std::chrono_literals;

ChannelSpec pipeSpec() {
  ChannelSpec spec;
  spec.Kind = "pipe";
  return spec;
}

class HolderTest : public ::testing::Test {
 protected:
  // A holder without listener; `shell` false gives it a launch channel.
  void make(std::int64_t maxOrphanSeconds, bool shell, std::string marker = {}) {
    Launch launch;
    launch.Secret = Bytes("secret");
    launch.Socket = "unused";
    launch.EndedMarker = std::move(marker);
    launch.MaxOrphanSeconds = maxOrphanSeconds;
    if (!shell) launch.Channel = pipeSpec();
    h = newHolder(std::move(launch), nullptr, [this] { return clock; });
    started = clock;
  }

  // A client that connected at `start` and went away `after` later.
  void connectAndLeave(MonoClock::duration after) {
    auto c = h->accept(nullptr);
    ASSERT_TRUE(c);
    clock += after;
    h->dropConn(c);
  }

  // The channel ends after a kill for `killed` (none when empty).
  void endChannel(std::uint32_t id, const std::string& killed) {
    auto lock = h->lockState();
    auto ch = h->channelLocked(id);
    if (!killed.empty()) ch->noteKillLocked(killed);
    ch->endLocked(Exit{137, 5, killed, false});
  }

  // supervise() at `at` after the holder was built.
  std::pair<int, bool> superviseAt(MonoClock::duration at) {
    clock = started + at;
    return h->supervise();
  }

  MonoTime clock = MonoTime{} + 1000h;
  MonoTime started;
  std::unique_ptr<holder> h;
};

TEST_F(HolderTest, FirstHelloRule) {
  make(0, true);
  EXPECT_EQ(superviseAt(59s), std::make_pair(0, false));
  EXPECT_EQ(superviseAt(60s), std::make_pair(1, true));
  EXPECT_TRUE(h->status().exiting);
  EXPECT_FALSE(h->status().orphaning);
}

TEST_F(HolderTest, AnAcceptInProgressAtTheDeadlineHoldsTheFirstHelloRuleOff) {
  make(0, true);
  // A spawn still starting keeps the accept waiting past its admission.
  h->startingSpawns().add();
  std::thread admitting([&] { (void)h->accept(nullptr); });
  const MonoTime limit = MonoClock::now() + 10s;
  while (h->status().accepting == 0 && MonoClock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(h->status().accepting, 1);
  EXPECT_EQ(superviseAt(60s), std::make_pair(0, false));
  h->startingSpawns().done();
  admitting.join();
  EXPECT_EQ(superviseAt(3600s), std::make_pair(0, false));
  EXPECT_FALSE(h->status().exiting);
}

TEST_F(HolderTest, AClientInTimeDisarmsTheFirstHelloRule) {
  make(0, false);
  clock += 59s;
  auto c = h->accept(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(superviseAt(3600s), std::make_pair(0, false));
}

TEST_F(HolderTest, OrphanRuleStartsAtTheLimitAndCreatesTheMarker) {
  testing::TempDir dir;
  const std::string marker = dir.file("ended");
  make(5, false, marker);
  connectAndLeave(10s);
  const auto gone = clock - started;
  EXPECT_EQ(superviseAt(gone + 4999ms), std::make_pair(0, false));
  EXPECT_FALSE(h->status().orphaning);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // No live channel: no pause, no kills, no waits.
  EXPECT_EQ(superviseAt(gone + 5s), std::make_pair(0, true));
  EXPECT_TRUE(h->status().orphaning);
  EXPECT_TRUE(h->status().exiting);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(HolderTest, OrphanMarkerKeepsExistingContent) {
  testing::TempDir dir;
  const std::string marker = dir.file("ended");
  testing::writeFile(marker, "earlier content");
  make(1, true, marker);
  connectAndLeave(0s);
  EXPECT_EQ(superviseAt(1s), std::make_pair(0, true));
  EXPECT_EQ(testing::readFile(marker), "earlier content");
}

TEST_F(HolderTest, OrphanRuleNeverFiresWhileConnectedOrDisabled) {
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-3}, INT64_MAX}) {
    make(limit, false);
    connectAndLeave(0s);
    EXPECT_EQ(superviseAt(100000h), std::make_pair(0, false)) << limit;
    EXPECT_FALSE(h->status().orphaning) << limit;
  }
  make(5, false);
  auto c = h->accept(nullptr);
  EXPECT_EQ(superviseAt(1h), std::make_pair(0, false));
}

TEST_F(HolderTest, IdleShellHolderAndOrphaning) {
  struct Case {
    std::int64_t maxOrphan;
    bool withChannel;
    MonoClock::duration at;  // after the client left
    bool done;
    bool orphaned;
  };
  const Case cases[] = {
      {0, false, 599s, false, false},   {0, false, 600s, true, false},
      {700, false, 600s, true, false},  {700, false, 599s, false, false},
      {300, false, 300s, true, true},   {600, false, 600s, true, true},
      {0, true, 100000s, false, false},
  };
  for (const Case& c : cases) {
    make(c.maxOrphan, true);
    if (c.withChannel) h->registerChannel(3, pipeSpec());
    connectAndLeave(0s);
    const auto gone = clock - started;
    SCOPED_TRACE(::testing::Message()
                 << "maxOrphan " << c.maxOrphan << " at "
                 << std::chrono::duration_cast<std::chrono::seconds>(c.at).count());
    EXPECT_EQ(superviseAt(gone + c.at), std::make_pair(0, c.done));
    EXPECT_EQ(h->status().orphaning, c.orphaned);
    EXPECT_EQ(h->status().exiting, c.done);
  }
}

TEST_F(HolderTest, SingleChannelKilledExitsOnceTheClientIsGone) {
  struct Case {
    std::string killed;
    bool done;
  };
  for (const Case& c : {Case{"kill", true}, Case{"output-limit", false}, Case{"", false}}) {
    make(0, false);
    auto conn = h->accept(nullptr);
    h->registerChannel(launchChannelID, pipeSpec());
    endChannel(launchChannelID, c.killed);
    EXPECT_EQ(superviseAt(1s), std::make_pair(0, false)) << "connected, " << c.killed;
    clock += 1s;
    h->dropConn(conn);
    EXPECT_EQ(h->supervise(), std::make_pair(0, c.done)) << c.killed;
    EXPECT_FALSE(h->status().orphaning);
  }
}

TEST_F(HolderTest, RunTakesTheFirstExitCode) {
  make(0, true);
  h->requestExit(3);
  h->requestExit(4);
  EXPECT_EQ(h->run(), 3);
  EXPECT_TRUE(h->status().exiting);
}

TEST_F(HolderTest, RunSupervisesOnAWake) {
  make(0, true);
  clock += 61s;
  h->wakeSupervisor();
  EXPECT_EQ(h->run(), 1);
}

using testframes::fullFramesOf;

Welcome welcomeOf(const Frame& frame) {
  EXPECT_EQ(frame.Type, FrameWelcome);
  Welcome w;
  EXPECT_FALSE(DecodeWelcome(frame.Payload, w));
  return w;
}

TEST_F(HolderTest, AcceptBuildsTheWelcomeAndTakesOver) {
  make(0, true);
  auto first = h->accept(nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number(), 1);
  EXPECT_TRUE(first->takeKick());
  auto frames = fullFramesOf(h->collect(*first).bytes);
  ASSERT_EQ(frames.size(), 2u);  // the Welcome and, nothing being buffered, CaughtUp
  Welcome w = welcomeOf(frames[0]);
  EXPECT_EQ(w.Protocol, 1);
  EXPECT_EQ(w.Connection, 1);
  EXPECT_EQ(w.NextChannel, 1u);
  EXPECT_TRUE(w.Channels.empty());
  EXPECT_EQ(w.HolderPid, currentProcessId());
  EXPECT_EQ(frames[1].Type, FrameCaughtUp);
  h->batchWritten(*first);

  // Channels registered as 5, 2, 9; 9 lost output; 2 holds some.
  for (std::uint32_t id : {5u, 2u, 9u}) {
    ChannelSpec spec;
    spec.Kind = "pty";
    h->registerChannel(id, spec);
  }
  std::shared_ptr<channel> two;
  {
    auto lock = h->lockState();
    h->channelLocked(9)->outputLocked().markLost();
    two = h->channelLocked(2);
  }
  h->appendOutput(*two, "abc");

  auto second = h->accept(nullptr);
  ASSERT_TRUE(second);
  {
    auto lock = h->lockState();
    EXPECT_TRUE(first->closedLocked());
    for (std::uint32_t id : {2u, 5u, 9u})
      EXPECT_TRUE(second->announcedLocked(id)) << id;
  }
  frames = fullFramesOf(h->collect(*second).bytes);
  w = welcomeOf(frames.at(0));
  EXPECT_EQ(w.Connection, 2);
  EXPECT_EQ(w.NextChannel, 10u);
  ASSERT_EQ(w.Channels.size(), 3u);
  EXPECT_EQ(w.Channels[0].ID, 2u);
  EXPECT_EQ(w.Channels[1].ID, 5u);
  EXPECT_EQ(w.Channels[2].ID, 9u);
  EXPECT_EQ(w.Channels[0].Cols, 80);
  EXPECT_EQ(w.Channels[0].Rows, 24);
  EXPECT_FALSE(w.Channels[0].Gap);
  EXPECT_TRUE(w.Channels[2].Gap);
  // Channel 2's three buffered bytes are the replay; CaughtUp follows them.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].Type, FrameOutput);
  EXPECT_EQ(frames[1].Payload, "abc");
  EXPECT_EQ(frames[2].Type, FrameCaughtUp);
  // Spawn ids below the Welcome's nextChannel are refused on this connection.
  {
    auto lock = h->lockState();
    EXPECT_FALSE(second->claimSpawnIDLocked(9));
    EXPECT_TRUE(second->claimSpawnIDLocked(10));
  }

  // Reporting the gap, once the Welcome is out, cleared it.
  h->batchWritten(*second);
  auto third = h->accept(nullptr);
  w = welcomeOf(fullFramesOf(h->collect(*third).bytes).at(0));
  EXPECT_FALSE(w.Channels[2].Gap);

  // The end of a replaced connection changes neither lastGone nor presence.
  const MonoTime before = h->status().lastGone;
  clock += 5s;
  h->dropConn(second);
  EXPECT_EQ(h->status().lastGone, before);
  {
    auto lock = h->lockState();
    EXPECT_TRUE(h->connectedLocked());
  }
  h->dropConn(third);
  EXPECT_EQ(h->status().lastGone, clock);
  auto lock = h->lockState();
  EXPECT_FALSE(h->connectedLocked());
  EXPECT_EQ(h->currentConnLocked(), third);  // still the last installed connection
}

TEST_F(HolderTest, ATakeoverWaitsForStartingChannelsOnlySoLong) {
  make(0, true);
  auto first = h->accept(nullptr);
  auto ch = h->registerChannel(3, pipeSpec());
  h->startingSpawns().add();  // a start that does not finish
  auto admitted = std::async(std::launch::async, [&] { return h->accept(nullptr); });
  const bool welcomed = admitted.wait_for(startingWaitLimit + 10s) == std::future_status::ready;
  h->startingSpawns().done();
  ASSERT_TRUE(welcomed) << "the takeover waits for the start without a bound";
  auto second = admitted.get();
  ASSERT_TRUE(second);
  const auto frames = fullFramesOf(h->collect(*second).bytes);
  const Welcome w = welcomeOf(frames.at(0));
  ASSERT_EQ(w.Channels.size(), 1u);
  EXPECT_EQ(w.Channels[0].Pid, 0);
  EXPECT_EQ(w.Channels[0].Error, "");
  // Its Spawned answer will announce it; until then nothing of it is sent.
  h->failChannel(*ch, base::Error("boom"));
  {
    auto lock = h->lockState();
    EXPECT_TRUE(second->awaitsSpawnedLocked(3));
    EXPECT_FALSE(second->announcedLocked(3));
  }
  for (const Frame& f : fullFramesOf(h->collect(*second).bytes))
    EXPECT_NE(f.Type, FrameExit);
}

TEST_F(HolderTest, AcceptRefusesWhileOrphaningOrExiting) {
  // Orphaning: the supervisor begins it; exiting: the first-hello rule fires.
  for (bool orphaning : {true, false}) {
    make(orphaning ? 1 : 0, true);
    if (orphaning) {
      connectAndLeave(0s);
      EXPECT_EQ(superviseAt(clock - started + 1s), std::make_pair(0, true));
    } else {
      EXPECT_EQ(superviseAt(60s), std::make_pair(1, true));
    }
    const holder::Status before = h->status();
    EXPECT_EQ(h->accept(nullptr), nullptr);
    const holder::Status after = h->status();
    EXPECT_EQ(after.connections, before.connections);
    EXPECT_EQ(after.hadHello, before.hadHello);
    EXPECT_EQ(after.accepting, 0);
  }
}

TEST_F(HolderTest, DetachRequestKicksTheWriter) {
  make(0, true);
  auto c = h->accept(nullptr);
  ASSERT_TRUE(c->takeKick());  // the Welcome's kick
  h->handle(c, FrameDetach, 77, "ignored");
  EXPECT_TRUE(c->takeKick());
  // Frames that are not requests change nothing.
  for (std::uint8_t type : {0, 1, 2, 4, 7, 10, 12, 13, 14, 200})
    h->handle(c, type, 1, "x");
  EXPECT_FALSE(c->takeKick());
  // The Welcome alone, then the answer to the detach.
  const auto frames = fullFramesOf(h->collect(*c).bytes);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Type, FrameWelcome);
  EXPECT_EQ(frames[1].Type, FrameCaughtUp);
  EXPECT_EQ(frames[2].Type, FrameDetached);
  EXPECT_TRUE(h->collect(*c).done);
}

TEST_F(HolderTest, AnswersForADetachedConnectionAreDropped) {
  make(0, true);
  auto c = h->accept(nullptr);
  h->handle(c, FrameDetach, 0, {});
  (void)h->collect(*c);  // the Welcome, CaughtUp and Detached
  // A client that sent Detach reads nothing more: refused spawns queue nothing.
  for (int i = 0; i < 3; ++i)
    h->handle(c, FrameSpawn, 0, "{}");
  auto lock = h->lockState();
  EXPECT_EQ(c->queuedControlBytesLocked(), 0u);
}

TEST(ChannelIDs, AscendingSnapshot) {
  Launch launch;
  auto h = newHolder(std::move(launch), nullptr);
  {
    auto lock = h->lockState();
    EXPECT_TRUE(h->channelIDsLocked().empty());
  }
  for (std::uint32_t id : {5u, 2u, 9u})
    h->registerChannel(id, pipeSpec());
  auto lock = h->lockState();
  EXPECT_EQ(h->channelIDsLocked(), (std::vector<std::uint32_t>{2, 5, 9}));
}

}  // namespace
}  // namespace velmar::holder
