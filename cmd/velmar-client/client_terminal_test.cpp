// velmar-client attach in a real terminal: the client runs in a tmux pane of
// a private tmux server, is driven with send-keys and looked at with
// capture-pane and the pane's mode flags.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

struct Ran {
  int code = -1;
  std::string out;
};

// Runs a program to its end (bounded) with its output collected.
Ran runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  argv.reserve(copy.size() + 1);
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  Ran r;
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  const auto deadline = Clock::now() + velmar::testing::scaled(20000ms);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Ran client(std::vector<std::string> args) {
  args.insert(args.begin(), VELMAR_CLIENT_PATH);
  return runProgram(args);
}

// Waits until `check` holds, polling; bounded.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = Clock::now() + velmar::testing::scaled(limit);
  while (!check()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A terminal: one pane of a tmux server of its own, running a plain shell.
class Terminal {
 public:
  Terminal(int cols, int rows) {
    static std::atomic<int> serial{0};
    socket_ = "vct-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    Ran r = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), "-s",
                  "t", "env", "PS1=$ ", "/bin/sh"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The pane's terminal stays as it is when its shell ends, to be looked at.
    tmux({"set-option", "-g", "remain-on-exit", "on"});
  }
  ~Terminal() { tmux({"kill-server"}); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Types a command line into the shell.
  void type(const std::string& line) {
    tmux({"send-keys", "-t", "t", "-l", line});
    tmux({"send-keys", "-t", "t", "Enter"});
  }
  void keys(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", "-t", "t", name}); }

  // The visible screen; with `attributes`, with the SGR sequences of its cells.
  std::string screen(bool attributes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
    if (attributes) args.emplace_back("-e");
    return tmux(args).out;
  }
  std::string flag(const std::string& name) {
    std::string v = tmux({"display-message", "-p", "-t", "t", "#{" + name + "}"}).out;
    while (!v.empty() && v.back() == '\n')
      v.pop_back();
    return v;
  }
  bool shows(const std::string& text, std::chrono::milliseconds limit = 10000ms) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
  }
  // What the program left the terminal in: the modes a detach must turn off.
  std::string modes() {
    return flag("alternate_on") + " cursor " + flag("cursor_flag") + " mouse " +
           flag("mouse_any_flag") + flag("mouse_sgr_flag") + " keypad " + flag("keypad_flag") +
           flag("keypad_cursor_flag");
  }

 private:
  Ran tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return runProgram(args);
  }
  std::string socket_;
};

const std::string cleanModes = "0 cursor 1 mouse 00 keypad 00";
const std::string helperModes = "1 cursor 0 mouse 11 keypad 11";

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runProgram({"tmux", "-V"}).code != 0) GTEST_SKIP() << "tmux is not installed";
    dir_ = std::make_unique<velmar::testing::TempDir>();
    ::setenv("XDG_RUNTIME_DIR", dir_->path().c_str(), 1);
    ::setenv("VELMAR_HOLDER", VELMAR_HOLDER_PATH, 1);
    ::unsetenv("VELMAR_SESSION");
    ::unsetenv("TMUX");
  }
  void TearDown() override {
    for (const auto& name : started_)
      client({"kill", name, "all"});
  }
  void start(const std::string& name, const std::vector<std::string>& program) {
    std::vector<std::string> args = {"start", name, "--"};
    args.insert(args.end(), program.begin(), program.end());
    Ran r = client(args);
    ASSERT_EQ(r.code, 0) << r.out;
    started_.push_back(name);
  }
  std::string attach(const std::string& name) {
    return std::string(VELMAR_CLIENT_PATH) + " attach " + name;
  }

  std::unique_ptr<velmar::testing::TempDir> dir_;
  std::vector<std::string> started_;
};

// Whether a screen of the helper is whole for this size: every row ends in
// its border at the last column and names this size only.
::testing::AssertionResult drawnWhole(const std::string& screen, int cols, int rows) {
  const std::string size = std::to_string(cols) + "x" + std::to_string(rows);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < screen.size();) {
    std::size_t end = screen.find('\n', at);
    lines.push_back(screen.substr(at, end - at));
    at = end == std::string::npos ? screen.size() : end + 1;
  }
  if (static_cast<int>(lines.size()) != rows) {
    return ::testing::AssertionFailure() << lines.size() << " rows:\n" << screen;
  }
  for (int r = 0; r < rows; ++r) {
    const std::string& line = lines[static_cast<std::size_t>(r)];
    const bool named = r == 1 || line.find(size) != std::string::npos;
    if (static_cast<int>(line.size()) != cols || line.back() != '|' || !named) {
      return ::testing::AssertionFailure() << "row " << r + 1 << " is " << line << "\n" << screen;
    }
  }
  return ::testing::AssertionSuccess();
}

// The main job: the screen comes back as it was left, in the same terminal
// and in new ones, and every detach leaves the terminal clean.
TEST_F(TerminalTest, ReattachPaintsTheScreenAsTheProgramLeftIt) {
  start("s", {VELMAR_HELPER_PATH});
  std::string before;
  {
    Terminal t(120, 40);
    t.type(attach("s"));
    ASSERT_TRUE(t.shows("size 120x40")) << t.screen();
    t.keys("hello");
    ASSERT_TRUE(t.shows("input: hello")) << t.screen();
    ASSERT_TRUE(drawnWhole(t.screen(), 120, 40));
    EXPECT_EQ(t.modes(), helperModes);
    before = t.screen(true);

    t.key("C-\\");
    ASSERT_TRUE(t.shows("[velmar: detached from session s]")) << t.screen();
    EXPECT_EQ(t.modes(), cleanModes);
    // The helper's lines on the main screen are there, as after any program.
    EXPECT_THAT(t.screen(), HasSubstr("helper started on the main screen"));

    t.type("clear; " + attach("s"));
    ASSERT_TRUE(eventually([&] { return t.screen(true) == before; })) << t.screen();
    EXPECT_EQ(t.modes(), helperModes);
    t.key("C-\\");
    ASSERT_TRUE(t.shows("[velmar: detached from session s]")) << t.screen();
  }
  {
    Terminal fresh(120, 40);
    fresh.type(attach("s"));
    ASSERT_TRUE(eventually([&] { return fresh.screen(true) == before; })) << fresh.screen();
    EXPECT_EQ(fresh.modes(), helperModes);
    // What the program prints next goes on from the painted screen.
    fresh.keys(" world");
    ASSERT_TRUE(fresh.shows("input: hello world")) << fresh.screen();
    fresh.key("C-\\");
    ASSERT_TRUE(fresh.shows("[velmar: detached")) << fresh.screen();
    EXPECT_EQ(fresh.modes(), cleanModes);
  }
  {
    // Another size: the program redraws for it and nothing of the old size is left.
    Terminal smaller(100, 30);
    smaller.type(attach("s"));
    ASSERT_TRUE(eventually([&] { return drawnWhole(smaller.screen(), 100, 30); }))
        << drawnWhole(smaller.screen(), 100, 30);
    EXPECT_THAT(smaller.screen(), HasSubstr("input: hello world"));
    // The program ends: the shell it ran from shows the main screen as it was.
    smaller.keys("q");
    ASSERT_TRUE(smaller.shows("channel 1 exited: code 0")) << smaller.screen();
    EXPECT_THAT(smaller.screen(), HasSubstr("helper done"));
    EXPECT_THAT(smaller.screen(), Not(HasSubstr("row 3 of")));
    EXPECT_EQ(smaller.modes(), cleanModes);
  }
}

// Output produced while nobody was attached shows up in the paint.
TEST_F(TerminalTest, OutputWhileDetachedIsPaintedNotReplayed) {
  start("p", {VELMAR_HELPER_PATH, "--flood", "3000000"});
  Terminal t(120, 40);
  ASSERT_EQ(client({"send", "p", "1", "sent-while-away"}).code, 0);
  t.type(attach("p"));
  ASSERT_TRUE(t.shows("input: sent-while-away")) << t.screen();
  EXPECT_TRUE(drawnWhole(t.screen(), 120, 40));
  EXPECT_EQ(t.modes(), helperModes);
}

// When output was lost, the program is made to redraw even at the same
// size: the size goes one column less and back.
TEST_F(TerminalTest, AfterALossTheProgramRedraws) {
  // More than the holder's 8 MiB while nobody is attached, at 80 x 24.
  const std::string drawn = dir_->file("drawn");
  start("l", {VELMAR_HELPER_PATH, "--flood", "12000000", drawn});
  ASSERT_TRUE(eventually([&] { return ::access(drawn.c_str(), F_OK) == 0; }, 30000ms));
  Terminal t(80, 24);
  t.type(attach("l"));
  ASSERT_TRUE(t.shows("size 80x24, redrawn 2 times")) << t.screen();
  EXPECT_TRUE(drawnWhole(t.screen(), 80, 24));
  // (The modes the program set at its start were lost with the oldest
  // output: a redraw does not set them again, so nothing can bring them back.)
}

// Short commands leave the attached view alone; another attach takes it.
TEST_F(TerminalTest, OnlyAnotherAttachTakesTheViewAway) {
  start("k", {VELMAR_HELPER_PATH});
  Terminal t(120, 40);
  t.type(attach("k"));
  ASSERT_TRUE(t.shows("size 120x40")) << t.screen();

  Ran listed = client({"ls", "k"});
  ASSERT_EQ(listed.code, 0) << listed.out;
  Ran sent = client({"send", "k", "1", "from-send"});
  ASSERT_EQ(sent.code, 0) << sent.out;
  ASSERT_TRUE(t.shows("input: from-send")) << t.screen();
  // Still attached: what is typed here reaches the program.
  t.keys("+typed");
  ASSERT_TRUE(t.shows("input: from-send+typed")) << t.screen();
  // capture prints what the terminal shows.
  Ran captured = client({"capture", "k"});
  ASSERT_EQ(captured.code, 0) << captured.out;
  EXPECT_EQ(captured.out, t.screen());
  EXPECT_THAT(t.screen(), Not(HasSubstr("[velmar:")));
  EXPECT_EQ(t.modes(), helperModes);

  Terminal other(120, 40);
  other.type(attach("k"));
  ASSERT_TRUE(t.shows("[velmar: another client attached to session k; detached here]"))
      << t.screen();
  EXPECT_EQ(t.modes(), cleanModes);
  ASSERT_TRUE(other.shows("input: from-send+typed")) << other.screen();
}

}  // namespace
