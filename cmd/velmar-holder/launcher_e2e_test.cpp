// Launcher mode end to end: velmar-holder with a trailing "launch" starts a
// detached copy of itself that reads the launch document from the same
// standard input and answers clients after the launcher has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/detach/detach.h"
#include "internal/holder/protocol.h"
#include "internal/platform/path.h"
#include "internal/platform/program.h"
#include "internal/testing/gtest_support.h"
#include "internal/testing/holder_process.h"
#include "internal/testing/test_client.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace velmar {
namespace {

using namespace std::chrono_literals;
using testing::HolderProcess;
using testing::scaled;
using testing::TestClient;

const std::string holderPath = VELMAR_HOLDER_PATH;
constexpr std::string_view secret = "launcher-secret-0123456789";

void setEnv(const char* key, const std::string& value) {
#ifdef _WIN32
  _putenv_s(key, value.c_str());
#else
  ::setenv(key, value.c_str(), 1);
#endif
}

#ifdef _WIN32
constexpr const char* homeKey = "USERPROFILE";
#else
constexpr const char* homeKey = "HOME";
#endif

// The home directory for the programs a test starts, put back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv(homeKey)) old_ = old;
    setEnv(homeKey, home);
  }
  ~ScopedHome() {
    if (old_) {
      setEnv(homeKey, *old_);
    } else {
#ifdef _WIN32
      _putenv_s(homeKey, "");
#else
      ::unsetenv(homeKey);
#endif
    }
  }

 private:
  std::optional<std::string> old_;
};

// What /proc tells about a process: session, terminal, parent, directory,
// standard streams, arguments.
struct ProcessFacts {
  long parent = 0;
  long session = 0;
  long terminal = -1;
  fs::path cwd;
  fs::path stdoutTarget;
  fs::path stderrTarget;
  std::vector<std::string> args;
};

[[maybe_unused]] std::optional<ProcessFacts> processFacts(long pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // Read through the stream operator, which does not throw should the
  // process end while it is read.
  std::ifstream stat(proc / "stat");
  std::ostringstream content;
  content << stat.rdbuf();
  const std::string text = content.str();
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessFacts facts;
  std::istringstream fields(text.substr(close + 2));
  char state = 0;
  long group = 0;
  fields >> state >> facts.parent >> group >> facts.session >> facts.terminal;
  std::error_code ec;
  facts.cwd = fs::read_symlink(proc / "cwd", ec);
  facts.stdoutTarget = fs::read_symlink(proc / "fd" / "1", ec);
  facts.stderrTarget = fs::read_symlink(proc / "fd" / "2", ec);
  std::ifstream cmdline(proc / "cmdline", std::ios::binary);
  for (std::string arg; std::getline(cmdline, arg, '\0');)
    facts.args.push_back(arg);
  return facts;
}

// Connects once the holder listens, within a bounded time.
std::unique_ptr<TestClient> connectWhenListening(const std::string& socket) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
  auto pause = 1ms;
  for (;;) {
    auto c = TestClient::connect(socket);
    if (c) return std::move(c.value());
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "connect: " << c.error().text();
      return nullptr;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 20ms);
  }
}

// Ends a holder through the protocol: a kill-all makes a shell holder exit.
void endHolder(TestClient& client) {
  ASSERT_FALSE(client.send(holder::FrameKill, 0));
  auto rest = client.readToEnd(scaled(10s));
  EXPECT_TRUE(rest.ok()) << rest.error().text();
}

class LauncherE2E : public ::testing::Test {
 protected:
  // A one-second orphan limit: a holder left behind by a failed test ends
  // itself a second after its client went away.
  std::string document() const { return testing::launchDocument(secret, socket, {}, 1); }

  testing::TempDir dir;
  const std::string socket = dir.file("h.sock");
};

TEST_F(LauncherE2E, LaunchedHolderReadsTheSameInputAndOutlivesTheLauncher) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  ScopedHome scopedHome(home.string());

  // The document is written only after the launcher has exited: the
  // launcher reads nothing, the detached copy reads it all.
  auto launcher = HolderProcess::start(holderPath, "", {"x", "launch"}, /*keepInputOpen=*/true);
  ASSERT_TRUE(launcher.ok()) << launcher.error().text();
  auto code = (*launcher)->wait(scaled(10s));
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ((*launcher)->errorOutput(), "");
  const std::string doc = document();
  ASSERT_FALSE((*launcher)->writeInput(doc.substr(0, doc.size() / 2)));
  ASSERT_FALSE((*launcher)->writeInput(doc.substr(doc.size() / 2)));
  (*launcher)->closeInput();

  auto client = connectWhenListening(socket);
  ASSERT_TRUE(client);
  auto welcome = client->greet(secret, scaled(10s));
  ASSERT_TRUE(welcome.ok()) << welcome.error().text();
  const long holderPid = static_cast<long>(welcome->HolderPid);
  EXPECT_NE(holderPid, (*launcher)->pid());

#ifdef __linux__
  if (auto facts = processFacts(holderPid)) {
    EXPECT_EQ(facts->session, holderPid);  // its own session and process group
    EXPECT_EQ(facts->terminal, 0);         // no controlling terminal
    EXPECT_NE(facts->parent, (*launcher)->pid());
    EXPECT_NE(facts->parent, static_cast<long>(::getpid()));  // nobody here must reap it
    EXPECT_TRUE(fs::equivalent(facts->cwd, home)) << facts->cwd;
    EXPECT_EQ(facts->stdoutTarget, "/dev/null");
    EXPECT_EQ(facts->stderrTarget, "/dev/null");
    ASSERT_EQ(facts->args.size(), 2u);
    EXPECT_TRUE(fs::equivalent(facts->args[0], holderPath));
    EXPECT_EQ(facts->args[1], "x");  // the same arguments minus "launch"
  }
#endif
  endHolder(*client);
}

TEST_F(LauncherE2E, LaunchNotLastIsHolderMode) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  auto holder = HolderProcess::start(holderPath, document(), {"launch", "x"});
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  auto client = connectWhenListening(socket);
  ASSERT_TRUE(client);
  auto welcome = client->greet(secret, scaled(10s));
  ASSERT_TRUE(welcome.ok()) << welcome.error().text();
  EXPECT_EQ(welcome->HolderPid, (*holder)->pid());  // not re-run: this very process
  endHolder(*client);
  auto code = (*holder)->wait(scaled(10s));
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 0);
}

// Runs the program to its end: exit code and standard error. Started
// through the detached start, which works on every platform's test runner.
struct Finished {
  std::int64_t code = -1;
  std::string errors;
};
Finished runToEnd(std::vector<std::string> args, platform::File* input = nullptr) {
  std::string program = holderPath;
  if (!platform::nativeIsAbsolutePath("/") && program.front() == '/') {
    std::replace(program.begin(), program.end(), '/', '\\');
    program = "Z:" + program;  // the build's Unix path, as Wine sees it
  }
  detach::Command command;
  command.program = program;
  command.args = {program};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = platform::environment();
  auto err = platform::makePipe();
  EXPECT_TRUE(err.ok());
  command.stderrFile = &err->writeEnd;
  command.stdinFile = input;
  auto child = detach::Start(command);
  (void)err->writeEnd.close();
  if (input) (void)input->close();
  EXPECT_TRUE(child.ok()) << child.error().text();
  Finished finished;
  if (!child) return finished;
  char buf[4096];
  for (;;) {
    auto n = err->readEnd.read(buf, sizeof buf);
    if (!n || n.value() == 0) break;
    finished.errors.append(buf, n.value());
  }
  finished.code = child->wait().value();
  return finished;
}

// Without a client: after the launcher has exited, a
// megabyte written to its standard input, far more than a pipe holds, goes
// through only because the detached copy reads it. The copy then finds no
// launch document in it and ends.
TEST_F(LauncherE2E, DetachedCopyReadsTheInputTheLauncherLeftUnread) {
#ifndef _WIN32
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);  // no reader: an error, not a signal
#endif
  auto in = platform::makePipe();
  ASSERT_TRUE(in.ok());
  Finished launcher = runToEnd({"launch"}, &in->readEnd);
  EXPECT_EQ(launcher.code, 0);
  EXPECT_EQ(launcher.errors, "");
  base::Error written = in->writeEnd.writeAll(std::string(1 << 20, ' '));
  EXPECT_TRUE(written.ok()) << written.text();
#ifndef _WIN32
  ::sigaction(SIGPIPE, &previous, nullptr);
#endif
}

TEST_F(LauncherE2E, StartFailureIsReportedWithExitCodeOne) {
  // A home directory that does not exist cannot become the working directory.
  ScopedHome scopedHome((dir.path() / "no-such-home").string());
  Finished launcher = runToEnd({"launch"});
  EXPECT_EQ(launcher.code, 1);
  const std::string& err = launcher.errors;
  EXPECT_EQ(err.rfind("holder launcher: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.back(), '\n');
}

}  // namespace
}  // namespace velmar
