// The /proc readers and KillTree over the real process table.
#include "internal/proctree/procfs_posix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/proctree/killtree.h"

namespace velmar::proctree {
namespace {

// The first text has a foreground group that differs from the process group, so mixing up fields 5
// and 8 would show. In the second the name is "a) b) (c", and counting from an earlier ')' would
// shift every field. The third has a newline in the name and stops right at field 22, the start
// time, without a line end.
TEST(ProcStat, FieldsCountFromTheLastParenthesis) {
  const struct {
    std::string text;
    pid_t pid, parent, group, terminalGroup;
    char state;
    std::uint64_t start;
  } cases[] = {
      {"42 (sh) S 1 42 42 34816 57 4194560 1 2 3 4 5 6 7 8 20 0 1 0 987654 0 0\n", 42, 1, 42, 57,
       'S', 987654},
      {"7 (a) b) (c) Z 6 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12 0 0", 7, 6, 5, -1, 'Z', 12},
      {"9 (x y\nz) R 3 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", 9, 3, 9, -1, 'R', 5},
  };
  for (const auto& c : cases) {
    auto st = parseProcStat(c.text);
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.error().text();
    EXPECT_EQ(st->pid, c.pid);
    EXPECT_EQ(st->parentPid, c.parent);
    EXPECT_EQ(st->group, c.group);
    EXPECT_EQ(st->terminalGroup, c.terminalGroup);
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->startTicks, c.start);
  }
  // In order: no text, no parentheses, an end at field 5 before the start time, and a pid that is
  // not a number.
  for (const char* bad :
       {"", "42 sh S 1", "42 (sh) S 1 42", "x (sh) S 1 42 42 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5"}) {
    EXPECT_FALSE(parseProcStat(bad).ok()) << bad;
  }
}

TEST(ProcStat, CreationTimesOfThisProcessAndItsChild) {
  auto self = started(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.ok()) << self.error().text();
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto childStart = started(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(childStart.ok());
  // Equality is allowed because start times are cut to clock ticks, so a parent and a quick fork
  // can share one.
  EXPECT_GE(*childStart, *self);
  EXPECT_FALSE(started(static_cast<std::uint32_t>(child)).ok()) << "a reaped process";
}

// /proc's start time is CLOCK_BOOTTIME at the fork, cut to clock ticks: two
// readings around a fork within one tick give it without reading /proc.
TEST(ProcStat, StartTicksFromTheClockAroundAFork) {
  const auto tick = static_cast<std::uint64_t>(1000000000 / ::sysconf(_SC_CLK_TCK));
  // With 100 ticks per second a tick is 10,000,000 ns: 50,000,000 and 59,999,999 both divide to 5,
  // while 59,999,999 and 60,000,000 fall into ticks 5 and 6 and give no answer.
  EXPECT_EQ(startTicksBetween(5 * tick, 6 * tick - 1), 5u);
  EXPECT_EQ(startTicksBetween(6 * tick - 1, 6 * tick), std::nullopt);
  const auto bootNanos = [] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
           static_cast<std::uint64_t>(now.tv_nsec);
  };
  // Forks that straddle a tick boundary yield nullopt and are skipped; the count makes sure at
  // least one comparison really took place.
  int bracketed = 0;
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t before = bootNanos();
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    const std::uint64_t after = bootNanos();
    ASSERT_GT(child, 0);
    auto st = readProcStat(child);  // a zombie until reaped
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(st.ok()) << st.error().text();
    if (std::optional<std::uint64_t> ticks = startTicksBetween(before, after)) {
      EXPECT_EQ(*ticks, st->startTicks);
      ++bracketed;
    }
  }
  EXPECT_GT(bracketed, 0);
}

// A zombie counts as gone because the grandchild is not this process's to reap: once its parent
// dies, whoever adopts it decides when the entry disappears.
bool gone(pid_t pid) {
  auto st = readProcStat(pid);
  return !st.ok() || st->state == 'Z';
}

// The tree is found through parent ids, so a grandchild in a session of its
// own is reached as well.
TEST(KillTree, EndsARealTreeAcrossSessions) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      ::pause();
      ::_exit(0);
    }
    // The pid goes into the pipe only once setsid has taken effect, so the read below also
    // guarantees that the grandchild already leads its own session.
    while (::getsid(grandchild) != grandchild)
      ::usleep(1000);
    (void)!::write(ready[1], &grandchild, sizeof grandchild);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(ready[0]);

  EXPECT_TRUE(KillTree(static_cast<std::uint32_t>(child)).ok());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // KillTree reports only the root's error and waitpid cannot wait for a grandchild, so its end
  // has to be polled for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gone(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(gone(grandchild));
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);

  // The waitpid above removed the child's /proc entry, so its creation time can no longer be
  // looked up.
  EXPECT_FALSE(KillTree(static_cast<std::uint32_t>(child)).ok()) << "the root no longer exists";
}

}  // namespace
}  // namespace velmar::proctree
