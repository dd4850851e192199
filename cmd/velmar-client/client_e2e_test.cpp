// velmar-client end to end: the real program against the real holder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// Every wait is bounded by a limit scaled for slow (sanitizer) builds.
Clock::duration scaled(Clock::duration d) {
  const char* s = std::getenv("VELMAR_TEST_TIMEOUT_SCALE");
  double scale = s ? std::atof(s) : 1.0;
  if (scale < 1) scale = 1;
  return std::chrono::duration_cast<Clock::duration>(d * scale);
}

// A velmar-client run with pipes for its standard streams (or a terminal).
class Client {
 public:
  // Starts `velmar-client ARGS`. With `terminal`, the three streams are the
  // slave side of a pseudo-terminal of that size that this object owns.
  // With `probeOutput`, the write end of its standard output stays open
  // here too, to see whether the pipe is full (outputIsFull).
  explicit Client(const std::vector<std::string>& args, bool terminal = false, int cols = 80,
                  int rows = 24, bool probeOutput = false) {
    std::vector<std::string> argv = {VELMAR_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    cargv.reserve(argv.size() + 1);
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (terminal) {
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(cols);
      ws.ws_row = static_cast<unsigned short>(rows);
      pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
      if (pid_ == 0) {
        ::execve(cargv[0], cargv.data(), environ);
        ::_exit(127);
      }
      out_ = master_;
      return;
    }
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    EXPECT_EQ(::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (probeOutput) {
      probe_ = out[1];
      ::fcntl(probe_, F_SETFL, O_NONBLOCK);
    } else {
      ::close(out[1]);
    }
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Client() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_, probe_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void write(std::string_view data) {
    int fd = master_ >= 0 ? master_ : in_;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  int master() const { return master_; }
  pid_t pid() const { return pid_; }
  // Whether its standard output takes no more (with probeOutput): not even
  // a page, which a pipe takes whenever it has a free slot (a smaller write
  // could still go into the last slot's page).
  bool outputIsFull() {
    static const std::string page(4096, '.');
    return ::write(probe_, page.data(), page.size()) < 0 && errno == EAGAIN;
  }

  // Waits for the exit while reading standard error only; -1 on timeout.
  int waitWithoutOutput(Clock::duration limit) {
    auto deadline = Clock::now() + scaled(limit);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        readRest(err_, err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return -1;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) readRest(err_, err);
    }
  }

  // Reads until `done` holds for what arrived or the limit passes.
  bool readUntil(const std::function<bool()>& done, Clock::duration limit = 10s) {
    auto deadline = Clock::now() + scaled(limit);
    while (!done()) {
      if (!pump(deadline)) return done();
    }
    return true;
  }
  bool waitForOutput(const std::string& text, Clock::duration limit = 10s) {
    return readUntil([&] { return out.find(text) != std::string::npos; }, limit);
  }

  // Reads to the end of both streams and returns the exit code (-1 on timeout).
  int wait(Clock::duration limit = 20s) {
    auto deadline = Clock::now() + scaled(limit);
    while (pump(deadline)) {
    }
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(2ms);
    }
  }

  std::string out, err;

 private:
  static void readRest(int fd, std::string& into) {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (fd >= 0 && ::poll(&p, 1, 0) > 0) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) break;
      into.append(buf, static_cast<std::size_t>(got));
    }
  }

  // One read from whichever stream has data; false at the end of both or the deadline.
  bool pump(Clock::time_point deadline) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds, n, static_cast<int>(left.count())) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == out_;
      if (got <= 0) {  // EOF, or EIO on a terminal whose last user left
        ::close(fds[i].fd);
        (isOut ? out_ : err_) = -1;
        if (isOut && master_ >= 0) master_ = -1;
        continue;
      }
      (isOut ? out : err).append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, master_ = -1, probe_ = -1;
  bool exited_ = false;
};

struct Outcome {
  int code;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
  Client c(args);
  if (!input.empty()) c.write(input);
  c.closeInput();
  int code = c.wait();
  return {code, c.out, c.err};
}

// run() with `prepare` called in the client's process just before its exec
// (a resource limit, a signal disposition); it returns false to give up.
Outcome runPrepared(const std::function<bool()>& prepare, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VELMAR_CLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (null > 2) ::close(null);
    if (!prepare()) ::_exit(126);
    ::execve(cargv[0], cargv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome r{-1, {}, {}};
  for (int fd : {out[0], err[0]}) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      (fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// run() with one resource limit lowered (soft and hard) for the client only.
Outcome runLimited(int resource, rlim_t limit, const std::vector<std::string>& args) {
  return runPrepared(
      [&] {
        rlimit l{limit, limit};
        return ::setrlimit(resource, &l) == 0;
      },
      args);
}

std::string show(const Outcome& r) {
  return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each test gets its own runtime directory (short, for the socket path limit)
// and ends every session it started.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("VELMAR_HOLDER", VELMAR_HOLDER_PATH, 1);
  }
  void TearDown() override {
    for (const auto& name : started_)
      run({"kill", name, "all", "--now"});
    for (pid_t pid : holders_) {
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    killLeftovers();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Holders whose start was killed, and channels of holders killed on purpose,
  // are found by the runtime directory they were given.
  void killLeftovers() const {
    const std::string mark = "XDG_RUNTIME_DIR=" + dir_;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::stringstream env(readFile("/proc/" + pid + "/environ"));
      for (std::string entry; std::getline(env, entry, '\0');) {
        if (entry == mark) {
          if (std::stoi(pid) != ::getpid()) ::kill(std::stoi(pid), SIGKILL);
          break;
        }
      }
    }
  }

  pid_t holderOf(const Outcome& started) const {
    auto at = started.out.find("holder pid ");
    return at == std::string::npos ? -1 : std::atoi(started.out.c_str() + at + 11);
  }

  // start NAME [ARGS...]; remembers the holder for the clean-up.
  Outcome start(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"start", name};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = run(args);
    if (auto at = r.out.find("holder pid "); at != std::string::npos) {
      holders_.push_back(std::atoi(r.out.c_str() + at + 11));
    }
    started_.push_back(name);
    return r;
  }

  std::string sessionDir() const { return dir_ + "/velmar"; }
  // The spool of a channel of the session's (only) instance.
  std::string spoolOf(const std::string& name, std::uint32_t channel) const {
    const std::string suffix = "." + std::to_string(channel) + ".out";
    for (const auto& e : std::filesystem::directory_iterator(sessionDir())) {
      const std::string n = e.path().filename().string();
      if (n.rfind(name + ".", 0) == 0 && n.size() > suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return e.path().string();
      }
    }
    return sessionDir() + "/" + name + suffix;
  }

  std::string dir_;
  std::vector<std::string> started_;
  std::vector<pid_t> holders_;
};

// Waits until `check` holds, polling; bounded.
bool eventually(const std::function<bool()>& check, Clock::duration limit = 10s) {
  auto deadline = Clock::now() + scaled(limit);
  while (!check()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Resident memory of a process, from /proc.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST_F(ClientTest, ShellSessionSpawnSendAttachKill) {
  Outcome started = start("s");
  ASSERT_EQ(started.code, 0) << show(started);
  EXPECT_THAT(started.out, HasSubstr("session s started: holder pid "));

  Outcome empty = run({"ls", "s"});
  ASSERT_EQ(empty.code, 0) << show(empty);
  EXPECT_THAT(empty.out, HasSubstr("no channels"));

  Outcome spawned = run({"spawn", "s", "--pty", "--size", "100x30", "--", "sh", "-c",
                         "echo spawned-ok; stty size; exec cat"});
  ASSERT_EQ(spawned.code, 0) << show(spawned);
  EXPECT_THAT(spawned.out, HasSubstr("channel 1: pid "));

  Outcome sent = run({"send", "s", "1", "from-send\n"});
  ASSERT_EQ(sent.code, 0) << show(sent);

  // What the short commands were sent is replayed to the attach, in order.
  {
    Client attach({"attach", "s"});
    // The terminal echoes input as it arrives, while cat prints it only once
    // it runs: let cat have printed what was sent before sending more.
    ASSERT_TRUE(attach.readUntil([&] {
      const auto first = attach.out.find("from-send");
      return first != std::string::npos &&
             attach.out.find("from-send", first + 1) != std::string::npos;
    })) << attach.out;
    attach.write("from-pipe\n");
    ASSERT_TRUE(attach.readUntil([&] {
      return attach.out.find("from-pipe\r\nfrom-pipe") != std::string::npos;
    })) << attach.out;
    attach.signal(SIGTERM);
    EXPECT_EQ(attach.wait(), 0) << attach.err;
    std::string o = attach.out;
    EXPECT_THAT(o, HasSubstr("spawned-ok"));
    EXPECT_THAT(o, HasSubstr("30 100"));  // --size
    EXPECT_LT(o.find("from-send"), o.find("from-pipe")) << o;
    EXPECT_THAT(attach.err, HasSubstr("[velmar: attached to session s, channel 1]"));
    EXPECT_THAT(attach.err, HasSubstr("[velmar: caught up]"));
    EXPECT_THAT(attach.err, HasSubstr("[velmar: detached from session s]"));
  }

  std::string out = sessionDir() + "/../out.log", err = sessionDir() + "/../err.log";
  Outcome pipe = run({"spawn", "s", "--pipe", "--stdout", out, "--stderr", err, "--stdin-pipe",
                      "--", "sh", "-c", "read line; echo \"got $line\"; echo oops >&2"});
  ASSERT_EQ(pipe.code, 0) << show(pipe);
  EXPECT_THAT(pipe.out, HasSubstr("channel 2: pid "));
  ASSERT_EQ(run({"send", "s", "2", "input\n"}).code, 0);
  ASSERT_TRUE(eventually([&] { return readFile(err) == "oops\n"; }));
  EXPECT_EQ(readFile(out), "got input\n");

  Outcome listed;
  EXPECT_TRUE(eventually([&] {
    listed = run({"ls", "s"});
    return listed.out.find("exited: code 0") != std::string::npos;
  })) << show(listed);
  EXPECT_THAT(listed.out, testing::ContainsRegex("1 +pty +[0-9]+ +100x30 +running"));
  EXPECT_THAT(listed.out, testing::ContainsRegex("2 +pipe +[0-9]+ +- +exited: code 0"));
  // Input for a channel that has ended is refused, not reported as sent.
  Outcome late = run({"send", "s", "2", "more\n"});
  EXPECT_EQ(late.code, 6) << show(late);
  EXPECT_THAT(late.err, HasSubstr("channel 2 has ended; the input was not sent"));

  Outcome killed = run({"kill", "s", "1"});
  ASSERT_EQ(killed.code, 0) << show(killed);
  EXPECT_THAT(killed.out,
              testing::ContainsRegex(
                  "channel 1 exited: code 129, ran [0-9.]+ s, killed: kill, descendants: no"));
  // kill also removes a channel that ended by itself.
  Outcome reaped = run({"kill", "s", "2"});
  ASSERT_EQ(reaped.code, 0) << show(reaped);
  EXPECT_THAT(reaped.out, HasSubstr("channel 2 exited: code 0"));
  EXPECT_THAT(reaped.out, HasSubstr("killed: no"));
  EXPECT_THAT(run({"ls", "s"}).out, HasSubstr("no channels"));

  // New channels take ids above every earlier one.
  Outcome third = run({"spawn", "s", "--", "sleep", "30"});
  ASSERT_EQ(third.code, 0) << show(third);
  EXPECT_THAT(third.out, HasSubstr("channel 3: pid "));

  Outcome all = run({"kill", "s", "all"});
  ASSERT_EQ(all.code, 0) << show(all);
  EXPECT_THAT(all.out, HasSubstr("session s ended"));
  EXPECT_EQ(run({"sessions"}).out, "no sessions\n");
}

// The main job: output produced while nobody is attached is replayed on the
// next attach, after what the last attach saw, nothing lost or repeated.
TEST_F(ClientTest, SingleChannelReplaysWhatRanWhileDetached) {
  Outcome started =
      start("d", {"--", "sh", "-c",
                  "i=0; while [ $i -lt 200 ]; do i=$((i+1)); echo line $i; sleep 0.02; "
                  "done; sleep 60"});
  ASSERT_EQ(started.code, 0) << show(started);
  EXPECT_THAT(started.out, HasSubstr("channel 1: pid "));

  std::string seen;
  {
    Client first({"attach", "d"});
    first.closeInput();
    ASSERT_TRUE(first.waitForOutput("line 5\r\n")) << first.out;
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0) << first.err;
    seen = first.out;
  }
  // Meanwhile `ls` takes the connection over; what it is sent is kept too.
  Outcome listed = run({"ls", "d"});
  ASSERT_EQ(listed.code, 0) << show(listed);
  {
    Client second({"attach", "d", "--detach-after", "30"});
    second.closeInput();
    ASSERT_TRUE(second.waitForOutput("line 200\r\n", 30s)) << second.out;
    second.signal(SIGHUP);
    EXPECT_EQ(second.wait(), 0) << second.err;
    EXPECT_THAT(second.err, HasSubstr("caught up"));
    seen += second.out;
  }
  std::string expected;
  for (int i = 1; i <= 200; ++i)
    expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(seen, expected);

  Outcome killed = run({"kill", "d", "all"});
  ASSERT_EQ(killed.code, 0) << show(killed);
  EXPECT_THAT(killed.out, HasSubstr("channel 1 exited: code 129"));  // hung up
  EXPECT_THAT(killed.out, HasSubstr("killed: kill"));
  EXPECT_THAT(killed.out, HasSubstr("session d ended"));
  ASSERT_EQ(holders_.size(), 1u);
  EXPECT_TRUE(eventually([&] { return ::kill(holders_[0], 0) != 0; }));
}

TEST_F(ClientTest, AttachSeesTheChannelEndAndTheSessionEnds) {
  ASSERT_EQ(start("e", {"--", "sh", "-c", "read x; echo bye $x; exit 3"}).code, 0);
  Client attach({"attach", "e"});
  attach.write("now\n");
  attach.closeInput();
  int code = attach.wait();
  EXPECT_EQ(code, 0) << attach.err;
  EXPECT_THAT(attach.out, HasSubstr("bye now"));
  EXPECT_THAT(attach.err, testing::ContainsRegex("channel 1 exited: code 3, ran [0-9.]+ s, "
                                                 "killed: no, descendants: no"));
  EXPECT_THAT(attach.out, HasSubstr("session e ended"));
  EXPECT_EQ(run({"sessions"}).out, "no sessions\n");
}

TEST_F(ClientTest, RawModeAttachInATerminal) {
  ASSERT_EQ(start("t", {"--", "sh"}).code, 0);
  Client attach({"attach", "t"}, /*terminal=*/true, 100, 30);
  ASSERT_TRUE(attach.waitForOutput("Ctrl-\\ detaches")) << attach.out;
  // The client is raw: the channel's own terminal echoes and edits.
  termios raw{};
  ASSERT_EQ(::tcgetattr(attach.master(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);

  attach.write("stty size\r");
  ASSERT_TRUE(attach.waitForOutput("30 100")) << attach.out;
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 40;
  ASSERT_EQ(::ioctl(attach.master(), TIOCSWINSZ, &ws), 0);  // the kernel sends SIGWINCH
  attach.write("stty size\r");
  ASSERT_TRUE(attach.waitForOutput("40 120")) << attach.out;

  attach.write("\x1c");
  ASSERT_TRUE(attach.waitForOutput("[velmar: detached from session t]")) << attach.out;
  termios restored{};
  ASSERT_EQ(::tcgetattr(attach.master(), &restored), 0);
  EXPECT_NE(restored.c_lflag & ICANON, 0u);
  EXPECT_NE(restored.c_lflag & ECHO, 0u);
  EXPECT_EQ(attach.wait(), 0);

  // The channel lives on.
  EXPECT_THAT(run({"ls", "t"}).out, testing::ContainsRegex("1 +pty .* running"));
}

TEST_F(ClientTest, RefusalsAreOneLineWithTheirExitCodes) {
  ASSERT_EQ(start("one", {"--", "sleep", "60"}).code, 0);
  ASSERT_EQ(start("shell").code, 0);

  // A session whose secret does not match its holder's, and one whose holder is gone.
  std::string dir = sessionDir();
  auto sessionFile = [&](const std::string& name, const std::string& socket) {
    std::ofstream(dir + "/" + name + ".session")
        << "{\"socket\":\"" + socket + "\",\"secret\":\"" + std::string(64, '0') + "\"}";
  };
  const std::string oneEntry = readFile(dir + "/one.session");
  const std::string key = "\"socket\":\"";
  const auto socketAt = oneEntry.find(key) + key.size();
  ASSERT_GT(socketAt, key.size()) << oneEntry;
  sessionFile("wrong", oneEntry.substr(socketAt, oneEntry.find('"', socketAt) - socketAt));
  sessionFile("gone", dir + "/gone.sock");

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"attach", "nosuch"}, 3, "no such session \"nosuch\""},
      {{"ls", "../x"}, 2, "invalid session name \"../x\""},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"ls", "wrong"}, 5, "the holder refused the connection (wrong secret"},
      {{"ls", "gone"}, 4, "holder not answering"},
      {{"start", "one"}, 1, "session \"one\" already exists"},
      {{"spawn", "one", "--", "sleep", "1"}, 6, "spawn failed: not a shell holder"},
      {{"spawn", "shell", "--", "no-such-program-here"},
       2,
       "program \"no-such-program-here\" not found in PATH"},
      {{"send", "one", "7", "x"}, 6, "session \"one\" has no channel 7"},
      {{"kill", "shell", "7"}, 6, "session \"shell\" has no channel 7"},
      {{"attach", "shell"}, 6, "session \"shell\" has no terminal channel"},
      {{"start", "x", "--holder", "/nonexistent/holder"}, 1, "is not an executable file"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << "\n" << show(r);
    EXPECT_THAT(r.err, HasSubstr(c.message)) << testing::PrintToString(c.args);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, testing::StartsWith("velmar-client: "));
  }
  // The refused requests changed nothing.
  EXPECT_THAT(run({"ls", "one"}).out, testing::ContainsRegex("1 +pty .* running"));

  Outcome sessions = run({"sessions"});
  EXPECT_THAT(sessions.out, testing::ContainsRegex("gone +not answering +- +"));
  EXPECT_THAT(sessions.out, testing::ContainsRegex("one +detached +1 +[0-9]{4}-"));
  EXPECT_THAT(sessions.out, testing::ContainsRegex("shell +detached +0 +[0-9]{4}-"));
}

// A channel whose program cannot run is reported, and nothing of it is left.
TEST_F(ClientTest, StartFailuresAreReportedAndCleanedUp) {
  std::string script = dir_ + "/bad-interpreter";
  std::ofstream(script) << "#!/nonexistent/interpreter\n";
  ::chmod(script.c_str(), 0755);

  Outcome single = start("bad", {"--", script});
  EXPECT_EQ(single.code, 6) << show(single);
  EXPECT_THAT(single.err, HasSubstr("velmar-client: channel 1 failed to start: "));
  EXPECT_THAT(single.out, HasSubstr("session bad ended"));
  EXPECT_EQ(run({"sessions"}).out, "no sessions\n");

  ASSERT_EQ(start("shell").code, 0);
  Outcome spawned = run({"spawn", "shell", "--", script});
  EXPECT_EQ(spawned.code, 6) << show(spawned);
  EXPECT_THAT(spawned.err, HasSubstr("velmar-client: spawn failed: "));
  EXPECT_THAT(run({"ls", "shell"}).out, HasSubstr("no channels"));  // its end was acknowledged
}

// A starter that ignores SIGCHLD (kept across exec) must not make the
// launcher's status unreadable: the session starts and answers.
TEST_F(ClientTest, StartWorksWhenTheStarterIgnoresChildSignals) {
  Outcome started = runPrepared([] { return ::signal(SIGCHLD, SIG_IGN) != SIG_ERR; },
                                {"start", "ignored", "--", "/bin/sh", "-c", "sleep 60"});
  started_.emplace_back("ignored");
  ASSERT_EQ(started.code, 0) << show(started);
  if (auto at = started.out.find("holder pid "); at != std::string::npos) {
    holders_.push_back(std::atoi(started.out.c_str() + at + 11));
  }
  EXPECT_THAT(run({"ls", "ignored"}).out, HasSubstr("sleep 60"));
}

// Output beyond the holder's buffer while nobody is attached is lost, and the
// next attach says where; `ls` before it keeps both the loss and the output.
TEST_F(ClientTest, LostOutputIsMarkedWhereItWasLost) {
  std::string go = dir_ + "/go", done = dir_ + "/done";
  ASSERT_EQ(start("g", {"--", "sh", "-c",
                        "while [ ! -e " + go +
                            " ]; do sleep 0.02; done; "
                            "yes 0123456789 | head -c 12000000; echo; echo end-of-output; : > " +
                            done + "; exec sleep 60"})
                .code,
            0);
  std::ofstream(go).close();  // the channel starts its output
  ASSERT_TRUE(eventually([&] { return ::access(done.c_str(), F_OK) == 0; }, 30s));
  Outcome listed = run({"ls", "g"});
  ASSERT_EQ(listed.code, 0) << show(listed);

  Client attach({"attach", "g"});
  attach.closeInput();
  ASSERT_TRUE(attach.waitForOutput("end-of-output", 30s)) << attach.out.size();
  attach.signal(SIGTERM);
  EXPECT_EQ(attach.wait(), 0);
  const std::string marker = "[velmar: output lost here]\n";
  EXPECT_EQ(attach.out.find(marker), 0u);
  EXPECT_EQ(attach.out.find(marker, 1), std::string::npos);
  EXPECT_LE(attach.out.size(), 8388608u + marker.size());
  EXPECT_GT(attach.out.size(), 7000000u);
}

// Short commands take the connection for a moment only: the attached client
// comes back by itself, and shows what they were sent once, in order. Only
// another attach takes the session away, and says so.
TEST_F(ClientTest, ShortCommandsLeaveTheAttachedClientAttached) {
  ASSERT_EQ(start("k", {"--", "sh", "-c", "echo up; exec cat"}).code, 0);
  Client attach({"attach", "k"});
  ASSERT_TRUE(attach.readUntil([&] { return attach.err.find("caught up") != std::string::npos; }));
  for (const char* text : {"one\n", "two\n", "three\n"}) {
    Outcome sent = run({"send", "k", "1", text});
    ASSERT_EQ(sent.code, 0) << show(sent);
    ASSERT_EQ(run({"ls", "k"}).code, 0);
  }
  attach.write("typed\n");
  ASSERT_TRUE(attach.waitForOutput("typed\r\ntyped\r\n")) << attach.out;
  // The terminal's echo and cat's copy of each line, each once.
  EXPECT_THAT(attach.out, HasSubstr("one\r\none\r\ntwo\r\ntwo\r\nthree\r\nthree\r\ntyped"));
  EXPECT_EQ(attach.err.find("[velmar: detached"), std::string::npos) << attach.err;

  Client other({"attach", "k"});
  EXPECT_EQ(attach.wait(), 0);
  EXPECT_THAT(attach.err,
              HasSubstr("[velmar: another client attached to session k; detached here]"));
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait(), 0) << other.err;
  // The new client showed what came after the old one left, not what it had shown.
  EXPECT_THAT(other.out, Not(HasSubstr("one")));
}

// capture prints the screen as an attach would paint it, from the kept
// screen, the kept output and the holder's buffer, and takes nothing away:
// an attached client stays, and the next attach still shows all of it.
TEST_F(ClientTest, CapturePrintsTheScreenAndLeavesTheOutput) {
  ASSERT_EQ(start("c", {"--", "sh", "-c",
                        "printf '\\033[31mred\\033[0m first\\n'; i=0; while [ $i -lt 30 ]; do "
                        "i=$((i+1)); echo line$i; done; exec cat"})
                .code,
            0);
  Outcome shown;
  ASSERT_TRUE(eventually([&] {
    shown = run({"capture", "c"});
    return shown.out.find("line30") != std::string::npos;
  })) << show(shown);
  EXPECT_EQ(shown.code, 0) << show(shown);
  // The 80 x 24 screen of a channel started without a terminal: the last 23
  // lines and the empty line the cursor is on.
  EXPECT_THAT(shown.out, testing::StartsWith("line8\nline9\n"));
  EXPECT_THAT(shown.out, HasSubstr("line30\n\n"));
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 24) << shown.out;
  Outcome history = run({"capture", "c", "1", "--history", "100"});
  EXPECT_THAT(history.out, testing::StartsWith("red first\nline1\nline2\n")) << history.out;

  Client attach({"attach", "c"});
  ASSERT_TRUE(attach.waitForOutput("line30\r\n")) << attach.out;
  EXPECT_THAT(attach.out, HasSubstr("\x1b[31mred\x1b[0m first\r\nline1\r\n"));
  attach.write("typed while attached\n");
  ASSERT_TRUE(attach.waitForOutput("typed while attached\r\ntyped while attached\r\n"));
  Outcome during = run({"capture", "c"});
  EXPECT_THAT(during.out, HasSubstr("typed while attached\ntyped while attached\n"))
      << show(during);
  attach.write("after capture\n");
  EXPECT_TRUE(attach.waitForOutput("after capture\r\nafter capture\r\n")) << attach.out;
  attach.signal(SIGTERM);
  EXPECT_EQ(attach.wait(), 0) << attach.err;

  Outcome refused = run({"capture", "c", "9"});
  EXPECT_EQ(refused.code, 6) << show(refused);
  EXPECT_THAT(refused.err, HasSubstr("session \"c\" has no channel 9"));
}

// Every channel knows its session; attaching to it from inside is refused,
// so that the outer client keeps its view.
TEST_F(ClientTest, AttachFromInsideTheSessionIsRefused) {
  const std::string inner = std::string(VELMAR_CLIENT_PATH) + " attach n";
  ASSERT_EQ(start("n", {"--", "sh", "-c",
                        "echo \"inside $VELMAR_SESSION $VELMAR_CHANNEL\"; read go; " + inner +
                            "; echo \"rc=$?\"; exec cat"})
                .code,
            0);
  Client attach({"attach", "n"});
  ASSERT_TRUE(attach.waitForOutput("inside n 1")) << attach.out;
  attach.write("go\n");
  ASSERT_TRUE(attach.waitForOutput("rc=2")) << attach.out;
  EXPECT_THAT(attach.out,
              HasSubstr("velmar-client: attach: this terminal is inside session \"n\"; "
                        "attaching to it here would show the session inside itself (use --force"));
  attach.write("still here\n");
  EXPECT_TRUE(attach.waitForOutput("still here\r\nstill here")) << attach.out;
  attach.signal(SIGTERM);
  EXPECT_EQ(attach.wait(), 0) << attach.err;

  ASSERT_EQ(start("shell").code, 0);
  const std::string out = dir_ + "/env.out";
  Outcome spawned =
      run({"spawn", "shell", "--pipe", "--stdout", out, "--stderr", out, "--env",
           "VELMAR_SESSION=forged", "--", "sh", "-c", "echo $VELMAR_SESSION $VELMAR_CHANNEL"});
  ASSERT_EQ(spawned.code, 0) << show(spawned);
  EXPECT_TRUE(eventually([&] { return readFile(out) == "shell 1\n"; })) << readFile(out);
}

// A flood on a channel that is not shown is kept within the spool's bound,
// on disk, with its loss marked; the client itself stays small.
TEST_F(ClientTest, AFloodOnAnotherChannelKeepsTheClientSmall) {
  ASSERT_EQ(start("f").code, 0);
  const std::string go = dir_ + "/go", done = dir_ + "/done";
  ASSERT_EQ(run({"spawn", "f", "--", "cat"}).code, 0);
  ASSERT_EQ(run({"spawn", "f", "--", "sh", "-c",
                 "while [ ! -e " + go +
                     " ]; do sleep 0.02; done; head -c 134217728 /dev/zero | "
                     "tr '\\0' x; : > " +
                     done + "; exec sleep 60"})
                .code,
            0);
  Client attach({"attach", "f", "1"});
  ASSERT_TRUE(attach.readUntil([&] { return attach.err.find("caught up") != std::string::npos; }));
  std::ofstream(go).close();
  long maxKiB = 0;
  ASSERT_TRUE(eventually(
      [&] {
        maxKiB = std::max(maxKiB, rssKiB(attach.pid()));
        return ::access(done.c_str(), F_OK) == 0;
      },
      60s));
  // The holder's buffer of the flood reaches the client too.
  EXPECT_TRUE(eventually([&] {
    maxKiB = std::max(maxKiB, rssKiB(attach.pid()));
    struct stat st {};
    return ::stat(spoolOf("f", 2).c_str(), &st) == 0 && st.st_size > 8000000;
  }));
  attach.signal(SIGTERM);
  EXPECT_EQ(attach.wait(), 0) << attach.err;
  // (The sanitizers' allocators keep freed memory in quarantine: no bound there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(maxKiB, 64 * 1024);
#endif
  std::string spool = readFile(spoolOf("f", 2));
  EXPECT_LE(spool.size(), 8388608u);
  ASSERT_FALSE(spool.empty());
  EXPECT_EQ(spool[0], '\x0d');  // a Gap frame: the oldest output gave way
}

// A reader that stops reading standard output does not keep the client
// from detaching: signals and the timer end it in time.
TEST_F(ClientTest, AStalledReaderDoesNotStopTheDetach) {
  // Long lines: the painting client's screen model scrolls once per line.
  ASSERT_EQ(start("w", {"--", "sh", "-c", "exec yes stalled-output-$(printf '%0300d' 0)"}).code, 0);
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> args;
  } cases[] = {
      {"SIGTERM", SIGTERM, {"attach", "w"}},
      {"SIGINT", SIGINT, {"attach", "w"}},
      {"SIGHUP", SIGHUP, {"attach", "w"}},
      {"--detach-after", 0, {"attach", "w", "--detach-after", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client attach(c.args, false, 80, 24, /*probeOutput=*/true);
    // Standard output is not read: the pipe fills and stays full.
    ASSERT_TRUE(eventually([&] { return attach.outputIsFull(); }));
    if (c.signal != 0) attach.signal(c.signal);
    EXPECT_EQ(attach.waitWithoutOutput(5s), 0);
    EXPECT_THAT(attach.err, HasSubstr("[velmar: detached from session w]"));
  }
  EXPECT_THAT(run({"ls", "w"}).out, testing::ContainsRegex("1 +pty .* running"));

  // The same on a terminal that is not read: the client paints there and
  // must not wait for the terminal to drain before it restores it. (A
  // session of its own: what the cases above kept would be parsed first.)
  ASSERT_EQ(start("wp", {"--", "sh", "-c", "exec yes stalled-output-$(printf '%0300d' 0)"}).code,
            0);
  Client painting({"attach", "wp"}, /*terminal=*/true);
  ASSERT_TRUE(eventually([&] {
    int queued = 0;
    return ::ioctl(painting.master(), FIONREAD, &queued) == 0 && queued >= 4095;
  }));
  painting.signal(SIGTERM);
  EXPECT_EQ(painting.waitWithoutOutput(5s), 0);

  // Nor does a replay that is nothing but mode changes.
  const std::string written = dir_ + "/written";
  ASSERT_EQ(start("wm", {"--", "sh", "-c",
                         "yes '\033[?25l\033[?25h' | head -c 4000000; : > " + written +
                             "; exec sleep 60"})
                .code,
            0);
  ASSERT_TRUE(eventually([&] { return ::access(written.c_str(), F_OK) == 0; }));
  Client modes({"attach", "wm"}, /*terminal=*/true);
  ASSERT_TRUE(modes.waitForOutput("[velmar: attached to session wm"));
  modes.signal(SIGTERM);
  EXPECT_EQ(modes.waitWithoutOutput(5s), 0);
}

// A short command that ends the channel shown, or the whole session, ends
// the attached view with that reason.
TEST_F(ClientTest, AKillElsewhereEndsTheViewWithItsReason) {
  ASSERT_EQ(start("m").code, 0);
  ASSERT_EQ(run({"spawn", "m", "--", "sh", "-c", "echo one; exec cat"}).code, 0);
  ASSERT_EQ(run({"spawn", "m", "--", "cat"}).code, 0);
  Client channel({"attach", "m", "1"});
  ASSERT_TRUE(channel.waitForOutput("one")) << channel.out;
  ASSERT_EQ(run({"kill", "m", "1", "--now"}).code, 0);
  EXPECT_EQ(channel.wait(), 0) << channel.err;
  EXPECT_THAT(channel.err,
              HasSubstr("[velmar: channel 1 was ended and removed by another command]"));

  ASSERT_EQ(start("single", {"--", "cat"}).code, 0);
  Client session({"attach", "single"});
  ASSERT_TRUE(
      session.readUntil([&] { return session.err.find("caught up") != std::string::npos; }));
  ASSERT_EQ(run({"kill", "single", "--now"}).code, 0);
  EXPECT_EQ(session.wait(), 0) << session.err;
  EXPECT_THAT(session.err, HasSubstr("[velmar: session single ended]"));
  // Neither client wrote back a file of what is gone.
  for (const auto& e : std::filesystem::directory_iterator(sessionDir())) {
    const std::string n = e.path().filename().string();
    EXPECT_NE(n.rfind("single.", 0), 0u) << n;
    EXPECT_FALSE(n.rfind("m.", 0) == 0 && n.find(".1.") != std::string::npos) << n;
  }
}

TEST_F(ClientTest, OrphanedSessionIsReportedAsEnded) {
  Outcome started = start("o", {"--orphan", "1", "--", "sleep", "60"});
  ASSERT_EQ(started.code, 0) << show(started);
  ASSERT_TRUE(eventually(
      [&] {
        return run({"sessions"}).out.find("o                        orphaned") != std::string::npos;
      },
      15s))
      << run({"sessions"}).out;
  Outcome attach = run({"attach", "o"});
  EXPECT_EQ(attach.code, 4) << show(attach);
  EXPECT_THAT(attach.err, HasSubstr("it ended its channels after no client came back in time"));
  // The name can be used again.
  EXPECT_EQ(start("o").code, 0);
}

TEST_F(ClientTest, SecretIsNeverPrinted) {
  Outcome started = start("q", {"--", "sleep", "60"});
  std::string file = readFile(sessionDir() + "/q.session");
  auto at = file.find("\"secret\":\"");
  ASSERT_NE(at, std::string::npos) << file;
  std::string hex = file.substr(at + 10, 64), raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  for (const Outcome& r : {started, run({"ls", "q"}), run({"sessions"}),
                           run({"attach", "q", "--detach-after", "0.2"})}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(hex.substr(0, 16))));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(raw.substr(0, 8))));
  }
}

// Several starts of one name at once: one wins, and its session stays
// reachable whatever the others do.
TEST_F(ClientTest, ConcurrentStartsLeaveOneReachableSession) {
  for (int round = 0; round < 4; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::vector<std::unique_ptr<Client>> starts;
    for (int i = 0; i < 4; ++i) {
      starts.push_back(
          std::make_unique<Client>(std::vector<std::string>{"start", name, "--", "sleep", "60"}));
      starts.back()->closeInput();
    }
    int won = 0;
    for (auto& c : starts) {
      int code = c->wait();
      if (code == 0) {
        ++won;
        holders_.push_back(holderOf({code, c->out, c->err}));
      } else {
        EXPECT_EQ(code, 1) << c->err;
        EXPECT_THAT(c->err, HasSubstr("session \"" + name + "\" already exists"));
      }
    }
    started_.push_back(name);
    EXPECT_EQ(won, 1) << "round " << round;
    Outcome listed = run({"ls", name});
    EXPECT_EQ(listed.code, 0) << show(listed);
    EXPECT_THAT(listed.out, testing::ContainsRegex("1 +pty .* running +sleep 60"));
  }
}

// A start killed at any early moment never takes the name away: either the
// next start succeeds, or the session it left is there and answers.
TEST_F(ClientTest, AStartKilledEarlyLeavesTheNameUsable) {
  int replaced = 0;
  for (auto delay : {0ms, 1ms, 2ms, 3ms, 5ms, 8ms, 13ms, 21ms}) {
    {
      Client early({"start", "k", "--", "sleep", "60"});
      std::this_thread::sleep_for(delay);  // where the start is killed, not a wait
      early.signal(SIGKILL);
      early.wait();
    }
    Outcome again = start("k", {"--", "sleep", "60"});
    if (again.code == 0) {
      ++replaced;
    } else {
      EXPECT_THAT(again.err, HasSubstr("already exists"))
          << delay.count() << " ms: " << show(again);
    }
    Outcome listed = run({"ls", "k"});
    EXPECT_EQ(listed.code, 0) << delay.count() << " ms: " << show(listed);
    ASSERT_EQ(run({"kill", "k", "--now"}).code, 0);
  }
  EXPECT_GT(replaced, 0);
}

// A holder that died leaves an entry that sessions reports and offers to
// remove, that kill removes, and that the next start replaces.
TEST_F(ClientTest, EntriesOfHoldersThatAreGoneAreCleanedUp) {
  auto startAndLose = [&](const std::string& name) {
    Outcome started = start(name, {"--", "sleep", "60"});
    ASSERT_EQ(started.code, 0) << show(started);
    pid_t holder = holderOf(started);
    ASSERT_GT(holder, 0);
    ::kill(holder, SIGKILL);
    ASSERT_TRUE(eventually([&] { return ::kill(holder, 0) != 0; }));
  };
  startAndLose("a");
  startAndLose("b");
  startAndLose("c");
  Outcome listed = run({"sessions"});
  EXPECT_THAT(listed.out,
              testing::ContainsRegex("a +not answering +- +[0-9]{4}-[0-9]{2}-[0-9]{2} "));
  EXPECT_THAT(listed.out, HasSubstr("velmar-client sessions --clean"));

  Outcome killed = run({"kill", "a"});
  EXPECT_EQ(killed.code, 0) << show(killed);
  EXPECT_THAT(killed.out, HasSubstr("session a: its holder is gone; entry removed"));

  Outcome replaced = start("b");
  EXPECT_EQ(replaced.code, 0) << show(replaced);

  Outcome cleaned = run({"sessions", "--clean"});
  EXPECT_EQ(cleaned.code, 0) << show(cleaned);
  EXPECT_THAT(cleaned.out, HasSubstr("removed c"));
  EXPECT_THAT(cleaned.out, testing::ContainsRegex("b +detached +0 "));
  EXPECT_THAT(run({"sessions"}).out, Not(HasSubstr("not answering")));
  // Nothing of the removed instances is left.
  for (const auto& e : std::filesystem::directory_iterator(sessionDir())) {
    std::string file = e.path().filename();
    EXPECT_EQ(file.rfind("b.", 0), 0u) << file;
  }
}

// Output a command cannot keep (a file size limit, a descriptor limit) is
// reported by that command and marked where it was lost; later output still
// comes through.
TEST_F(ClientTest, KeptOutputThatCannotBeWrittenIsReportedAndMarked) {
  std::string produced = dir_ + "/produced";
  // The output begins only once `start` has detached: output buffered by
  // then would go to `start`, and nothing would be left for the limited `ls`.
  const std::string go = dir_ + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(start("f", {"--", "sh", "-c",
                        "read x < " + go + "; seq 1 30000; : > " + produced + "; exec cat"})
                .code,
            0);
  int release = -1;  // opens once the child waits on the other end
  ASSERT_TRUE(eventually([&] {
    release = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return release >= 0;
  }));
  EXPECT_EQ(::write(release, "\n", 1), 1);
  ::close(release);
  ASSERT_TRUE(eventually([&] { return ::access(produced.c_str(), F_OK) == 0; }));
  Outcome limited = runLimited(RLIMIT_FSIZE, 60000, {"ls", "f"});
  EXPECT_EQ(limited.code, 1) << show(limited);
  EXPECT_THAT(limited.err, HasSubstr("output of channel 1 could not be kept"));
  EXPECT_THAT(limited.out, testing::ContainsRegex("1 +pty .* running"));  // the listing still comes

  // Under a descriptor limit a command either keeps everything or fails
  // before it takes anything.
  std::string sentAll;
  for (rlim_t limit = 3; limit <= 10; ++limit) {
    std::string word = "r" + std::to_string(limit);
    ASSERT_EQ(run({"send", "f", "1", word + "\n"}).code, 0);
    sentAll.append(word).append("\r\n").append(word).append(
        "\r\n");  // the terminal's echo, then cat's
    Outcome r = runLimited(RLIMIT_NOFILE, limit, {"ls", "f"});
    EXPECT_THAT(r.err, Not(HasSubstr("could not be kept"))) << limit << "\n" << show(r);
    if (r.code != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }

  Client attach({"attach", "f"});
  attach.closeInput();
  ASSERT_TRUE(attach.waitForOutput("r10\r\nr10\r\n")) << attach.out.substr(attach.out.size() - 200);
  attach.signal(SIGTERM);
  EXPECT_EQ(attach.wait(), 0);
  const std::string marker = "[velmar: output lost here]\n";
  const std::string& o = attach.out;
  auto at = o.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(o.find(marker, at + 1), std::string::npos);
  // Before the mark: the output up to where it was cut, in order (the mark
  // starts a line of its own); after it: all the rest.
  std::string before = o.substr(0, at);
  if (before.size() >= 2 && before.compare(before.size() - 2, 2, "\r\n") != 0) before.pop_back();
  std::string expected;
  for (int i = 1; i <= 30000; ++i)
    expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(before, expected.substr(0, before.size()));
  EXPECT_GT(before.size(), 50000u);
  // After it: the end of that output which the holder had not read yet when
  // the limited command ran (on a busy machine), if any, then all the rest.
  const std::string after = o.substr(at + marker.size());
  ASSERT_GE(after.size(), sentAll.size()) << after;
  EXPECT_EQ(after.substr(after.size() - sentAll.size()), sentAll);
  EXPECT_TRUE(expected.ends_with(after.substr(0, after.size() - sentAll.size()))) << after;
}

TEST_F(ClientTest, NamesByPrefixAndTheOnlySession) {
  ASSERT_EQ(start("work", {"--", "sh", "-c", "echo in-work; exec sleep 60"}).code, 0);
  Outcome only = run({"attach", "--detach-after", "0.5"});
  EXPECT_EQ(only.code, 0) << show(only);
  EXPECT_THAT(only.out, HasSubstr("in-work"));

  ASSERT_EQ(start("web", {"--", "sleep", "60"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"ls", "wo"}, 0, "session work: holder pid"},
      {{"ls", "web"}, 0, "session web: holder pid"},
      {{"ls", "w"}, 2, "session name \"w\" is ambiguous: web, work"},
      {{"ls", "x"}, 3, "no such session \"x\""},
      {{"attach"}, 2, "there are 2 sessions (web, work): name one"},
      {{"start", "wor"}, 0, "session wor started"},  // start names a new session exactly
  };
  for (const auto& c : cases) {
    Outcome r = c.args[0] == "start" ? start(c.args[1]) : run(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << "\n" << show(r);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.text)) << testing::PrintToString(c.args);
  }
}

// sessions says what each session is doing; ls what each channel runs.
TEST_F(ClientTest, SessionsAndChannelsDescribeThemselves) {
  ASSERT_EQ(start("quiet", {"--", "sh", "-c", "exec sleep 60"}).code, 0);
  ASSERT_EQ(start("over", {"--", "true"}).code, 0);
  ASSERT_EQ(start("watched", {"--", "sh", "-c", "echo up; exec sleep 60"}).code, 0);
  Client attach({"attach", "watched"});
  attach.closeInput();
  ASSERT_TRUE(attach.waitForOutput("up"));

  Outcome listed;
  ASSERT_TRUE(eventually([&] {
    listed = run({"sessions"});
    return listed.out.find("exited") != std::string::npos;
  })) << show(listed);
  EXPECT_THAT(listed.out, testing::StartsWith("NAME"));
  EXPECT_THAT(listed.out, testing::ContainsRegex("over +exited +1 +"));
  EXPECT_THAT(listed.out, testing::ContainsRegex("quiet +detached +1 +"));
  EXPECT_THAT(listed.out, testing::ContainsRegex("watched +attached +"));
  EXPECT_THAT(attach.err, Not(HasSubstr("connection closed")));  // sessions left it alone

  Outcome ls = run({"ls", "quiet"});
  EXPECT_THAT(ls.out, testing::ContainsRegex("CHANNEL +KIND +PID +SIZE +STATE +COMMAND"));
  EXPECT_THAT(ls.out, testing::ContainsRegex("1 +pty +[0-9]+ +[0-9]+x[0-9]+ +running +sh -c "
                                             "\"exec sleep 60\"\n"));
  Outcome over;
  EXPECT_TRUE(eventually([&] {
    over = run({"ls", "over"});
    return over.out.find("exited") != std::string::npos;
  }));
  EXPECT_THAT(over.out, testing::ContainsRegex("1 +pty +[0-9]+ .* exited: code 0 +true\n"));

  Outcome version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out,
              testing::MatchesRegex("velmar-client (v[0-9.]+|dev(-[0-9a-f]{7})?(-dirty)?)\n"));
  Outcome help = run({"help", "kill"});
  EXPECT_THAT(help.out, HasSubstr("--grace SECONDS"));
}

// A terminal that tmux drives, on a private server that ends with it.
class Tmux {
 public:
  explicit Tmux(const std::string& command) : socket_("vc-test-" + std::to_string(::getpid())) {
    tmux({"new-session", "-d", "-x", "120", "-y", "40", command});
  }
  ~Tmux() { tmux({"kill-server"}); }

  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // The screen and the lines above it.
  std::string screen() { return tmux({"capture-pane", "-p", "-S", "-", "-t", "0"}); }
  bool showsText(const std::string& text, Clock::duration limit = 10s) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
  }

 private:
  std::string tmux(const std::vector<std::string>& args) {
    std::string cmd = "tmux -L " + socket_ + " -f /dev/null";
    for (const auto& a : args)
      cmd += " '" + a + "'";
    std::string out;
    if (std::FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  std::string socket_;
};

// new creates the session and attaches at once, running the user's shell.
TEST_F(ClientTest, NewAttachesAtOnceInATerminal) {
  std::string env = "env XDG_RUNTIME_DIR=" + dir_ + " VELMAR_HOLDER=" + VELMAR_HOLDER_PATH +
                    " SHELL=/bin/sh PS1=prompt$ ";
  // The pane stays after the client exits, showing its exit code.
  Tmux term(env + " sh -c \"" + VELMAR_CLIENT_PATH +
            " new here; echo client-exit-\\$?; exec sleep 600\"");
  ASSERT_TRUE(term.showsText("[velmar: attached to session here, channel 1")) << term.screen();
  started_.emplace_back("here");
  term.keys({"echo in-$((6*7))-shell", "Enter"});
  ASSERT_TRUE(term.showsText("in-42-shell")) << term.screen();
  term.keys({"C-\\"});
  ASSERT_TRUE(term.showsText("[velmar: detached from session here]")) << term.screen();
  EXPECT_TRUE(term.showsText("client-exit-0")) << term.screen();
  Outcome listed = run({"ls", "here"});
  EXPECT_THAT(listed.out, testing::ContainsRegex("1 +pty +[0-9]+ +120x40 +running +/bin/sh"))
      << show(listed);
}

// kill hangs a terminal channel up and terminates a pipe channel, so that
// their handlers run; what ignores that is killed after the grace; --now
// kills at once.
TEST_F(ClientTest, KillEndsGentlyFirst) {
  ASSERT_EQ(start("g").code, 0);
  // Each program says it is ready (its handlers are set) in a file, and its
  // handler leaves a file behind.
  auto file = [&](const std::string& name) { return dir_ + "/" + name; };
  auto ready = [&](const std::string& name) {
    return eventually([&] { return ::access(file(name).c_str(), F_OK) == 0; });
  };
  auto loop = [&](const std::string& trap, const std::string& name) {
    return trap + "; : > " + file(name + ".ready") + "; while :; do sleep 0.05; done";
  };
  const std::string out = file("out.log"), err = file("err.log");
  struct Case {
    const char* what;
    std::vector<std::string> spawn;  // options before "--"
    std::string trap;
    std::vector<std::string> killOptions;
    const char* exit;  // the exit report
    bool handlerRan;
  } cases[] = {
      {"a terminal channel is hung up",
       {"--pty"},
       "trap 'echo hup > " + file("t1") + "; exit 7' HUP",
       {},
       "exited: code 7, ran [0-9.]+ s, killed: kill",
       true},
      {"a pipe channel is terminated",
       {"--pipe", "--stdout", out, "--stderr", err},
       "trap 'echo term > " + file("t2") + "; exit 3' TERM",
       {},
       "exited: code 3, ran [0-9.]+ s, killed: kill",
       true},
      {"what ignores the hang-up is killed after the grace",
       {"--pty"},
       "trap '' HUP TERM",
       {"--grace", "0.3"},
       "exited: code 137, ran [0-9.]+ s, killed: kill",
       false},
      {"--now kills at once",
       {"--pty"},
       "trap 'echo hup > " + file("t4") + "; exit 7' HUP",
       {"--now"},
       "exited: code 137, ran [0-9.]+ s, killed: kill",
       false},
  };
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::string name = "t" + std::to_string(id);
    std::vector<std::string> args = {"spawn", "g"};
    args.insert(args.end(), c.spawn.begin(), c.spawn.end());
    args.insert(args.end(), {"--", "bash", "-c", loop(c.trap, name)});
    Outcome spawned = run(args);
    ASSERT_EQ(spawned.code, 0) << show(spawned);
    ASSERT_TRUE(ready(name + ".ready"));
    std::vector<std::string> kill = {"kill", "g", std::to_string(id)};
    kill.insert(kill.end(), c.killOptions.begin(), c.killOptions.end());
    const auto before = Clock::now();
    Outcome killed = run(kill);
    const auto took = Clock::now() - before;
    EXPECT_EQ(killed.code, 0) << show(killed);
    EXPECT_THAT(killed.out, testing::ContainsRegex("channel " + std::to_string(id) + " " + c.exit))
        << killed.out;
    EXPECT_EQ(::access(file(name).c_str(), F_OK) == 0, c.handlerRan);
    if (!c.killOptions.empty() && c.killOptions[0] == "--grace") {
      EXPECT_GE(took, 300ms);  // not before the grace ended
    }
  }

  // The whole session: every channel is hung up, then the holder ends.
  ASSERT_EQ(run({"spawn", "g", "--pty", "--", "bash", "-c",
                 loop("trap 'echo hup > " + file("all") + "; exit 0' HUP", "all")})
                .code,
            0);
  ASSERT_TRUE(ready("all.ready"));
  Outcome all = run({"kill", "g"});
  EXPECT_EQ(all.code, 0) << show(all);
  // (Whether the holder sends the Exit before it ends is the kill-all's own
  // matter, tested with the holder.)
  EXPECT_THAT(all.out, HasSubstr("session g ended"));
  EXPECT_EQ(readFile(file("all")), "hup\n");
}

}  // namespace
