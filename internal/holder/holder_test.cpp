// The supervisor's exit rules and the installation of connections, against
// hand-built records and a clock the test sets.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/holder/state.h"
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
    h = newHolder(std::move(launch), nullptr);
    h->now = [this] { return clock; };
    h->started = clock;
  }

  // A client that connected at `start` and went away `after` later.
  void connectAndLeave(MonoClock::duration after) {
    auto c = h->accept(nullptr);
    ASSERT_TRUE(c);
    clock += after;
    h->dropConn(c);
  }

  void endChannel(std::uint32_t id, std::string killed) {
    std::lock_guard lock(h->mu);
    channel& ch = *h->channels.at(id);
    ch.killed = std::move(killed);
    ch.state = channelEnded;
    ch.streamDone = true;
    ch.exit = Exit{137, 5, ch.killed, false};
    ch.ended.set();
  }

  // supervise() at `at` after the holder was built.
  std::pair<int, bool> superviseAt(MonoClock::duration at) {
    clock = h->started + at;
    return h->supervise();
  }

  MonoTime clock = MonoTime{} + 1000h;
  std::unique_ptr<holder> h;
};

TEST_F(HolderTest, FirstHelloRule) {
  make(0, true);
  EXPECT_EQ(superviseAt(59s), std::make_pair(0, false));
  {
    std::lock_guard lock(h->mu);
    h->accepting = 1;  // an accept still in progress at the deadline holds it off
  }
  EXPECT_EQ(superviseAt(60s), std::make_pair(0, false));
  {
    std::lock_guard lock(h->mu);
    h->accepting = 0;
  }
  EXPECT_EQ(superviseAt(60s), std::make_pair(1, true));
  EXPECT_TRUE(h->exiting);
  EXPECT_FALSE(h->orphaning);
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
  const auto gone = clock - h->started;
  EXPECT_EQ(superviseAt(gone + 4999ms), std::make_pair(0, false));
  EXPECT_FALSE(h->orphaning);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // No live channel: no pause, no kills, no waits.
  EXPECT_EQ(superviseAt(gone + 5s), std::make_pair(0, true));
  EXPECT_TRUE(h->orphaning);
  EXPECT_TRUE(h->exiting);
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
    EXPECT_FALSE(h->orphaning) << limit;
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
    const auto gone = clock - h->started;
    SCOPED_TRACE(::testing::Message()
                 << "maxOrphan " << c.maxOrphan << " at "
                 << std::chrono::duration_cast<std::chrono::seconds>(c.at).count());
    EXPECT_EQ(superviseAt(gone + c.at), std::make_pair(0, c.done));
    EXPECT_EQ(h->orphaning, c.orphaned);
    EXPECT_EQ(h->exiting, c.done);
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
    EXPECT_FALSE(h->orphaning);
  }
}

TEST_F(HolderTest, RunTakesTheFirstExitCode) {
  make(0, true);
  h->requestExit(3);
  h->requestExit(4);
  EXPECT_EQ(h->run(), 3);
  EXPECT_TRUE(h->exiting);
}

TEST_F(HolderTest, RunSupervisesOnAWake) {
  make(0, true);
  clock += 61s;
  h->wakeSupervisor();
  EXPECT_EQ(h->run(), 1);
}

TEST_F(HolderTest, AcceptBuildsTheWelcomeAndTakesOver) {
  make(0, true);
  auto first = h->accept(nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1);
  EXPECT_EQ(first->welcomeNext, 1u);
  ASSERT_EQ(first->control.size(), 1u);
  Welcome w;
  ASSERT_FALSE(DecodeWelcome(first->control[0].Payload, w));
  EXPECT_EQ(first->control[0].Type, FrameWelcome);
  EXPECT_EQ(w.Protocol, 1);
  EXPECT_EQ(w.Connection, 1);
  EXPECT_EQ(w.NextChannel, 1u);
  EXPECT_TRUE(w.Channels.empty());
  EXPECT_EQ(w.HolderPid, currentProcessId());

  // Channels registered as 5, 2, 9; 9 lost output; 2 holds some.
  for (std::uint32_t id : {5u, 2u, 9u}) {
    ChannelSpec spec;
    spec.Kind = "pty";
    h->registerChannel(id, spec);
  }
  h->appendOutput(*h->channels.at(2), "abc");
  {
    std::lock_guard lock(h->mu);
    h->channels.at(9)->gap = true;
  }
  first->control.clear();

  auto second = h->accept(nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->closed);
  ASSERT_FALSE(DecodeWelcome(second->control.at(0).Payload, w));
  EXPECT_EQ(w.Connection, 2);
  EXPECT_EQ(w.NextChannel, 10u);
  EXPECT_EQ(second->welcomeNext, 10u);
  ASSERT_EQ(w.Channels.size(), 3u);
  EXPECT_EQ(w.Channels[0].ID, 2u);
  EXPECT_EQ(w.Channels[1].ID, 5u);
  EXPECT_EQ(w.Channels[2].ID, 9u);
  EXPECT_EQ(w.Channels[0].Cols, 80);
  EXPECT_EQ(w.Channels[0].Rows, 24);
  EXPECT_FALSE(w.Channels[0].Gap);
  EXPECT_TRUE(w.Channels[2].Gap);
  EXPECT_EQ(second->announced, (std::set<std::uint32_t>{2, 5, 9}));
  EXPECT_EQ(second->watermark, (std::map<std::uint32_t, std::uint64_t>{{2, 3}}));

  // Reporting the gap, once the Welcome is out, cleared it.
  (void)h->collect(*second);
  h->batchWritten(*second);
  auto third = h->accept(nullptr);
  ASSERT_FALSE(DecodeWelcome(third->control.at(0).Payload, w));
  EXPECT_FALSE(w.Channels[2].Gap);

  // The end of a replaced connection changes neither lastGone nor presence.
  const MonoTime before = h->lastGone;
  clock += 5s;
  h->dropConn(second);
  EXPECT_EQ(h->lastGone, before);
  {
    std::lock_guard lock(h->mu);
    EXPECT_TRUE(h->connectedLocked());
  }
  h->dropConn(third);
  EXPECT_EQ(h->lastGone, clock);
  std::lock_guard lock(h->mu);
  EXPECT_FALSE(h->connectedLocked());
  EXPECT_EQ(h->conn, third);  // still the last installed connection
}

TEST_F(HolderTest, AcceptRefusesWhileOrphaningOrExiting) {
  for (bool orphaning : {true, false}) {
    make(0, true);
    {
      std::lock_guard lock(h->mu);
      (orphaning ? h->orphaning : h->exiting) = true;
    }
    EXPECT_EQ(h->accept(nullptr), nullptr);
    EXPECT_EQ(h->connections, 0);
    EXPECT_FALSE(h->hadHello);
    EXPECT_EQ(h->accepting, 0);
  }
}

TEST_F(HolderTest, DetachRequestKicksTheWriter) {
  make(0, true);
  auto c = h->accept(nullptr);
  ASSERT_TRUE(c->signal.tryTake());  // the Welcome's kick
  h->handle(c, FrameDetach, 77, "ignored");
  EXPECT_TRUE(c->detachRequested);
  EXPECT_TRUE(c->signal.tryTake());
  // Frames that are not requests change nothing.
  for (std::uint8_t type : {0, 1, 2, 4, 7, 10, 12, 13, 14, 200})
    h->handle(c, type, 1, "x");
  EXPECT_FALSE(c->signal.tryTake());
  EXPECT_EQ(c->control.size(), 1u);  // the Welcome alone
}

TEST(ChannelIDs, AscendingSnapshot) {
  holder h;
  EXPECT_TRUE(h.channelIDsLocked().empty());
  for (std::uint32_t id : {5u, 2u, 9u})
    h.registerChannel(id, pipeSpec());
  EXPECT_EQ(h.channelIDsLocked(), (std::vector<std::uint32_t>{2, 5, 9}));
}

}  // namespace
}  // namespace velmar::holder
