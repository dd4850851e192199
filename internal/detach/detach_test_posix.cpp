// POSIX facts of the detached child: its own session without a controlling
// terminal, exactly three descriptors, default signal handling.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "internal/detach/detach_test.h"

namespace velmar::detach::helper {

std::vector<std::string> fullArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> withoutHostEntries(std::vector<std::string> env) {
  return env;
}

int runPlatformHelper(const std::vector<std::string>&) {
  return -1;
}

std::vector<std::string> platformFacts() {
  std::vector<std::string> facts;
  facts.push_back(std::string("sessionLeader=") + (::getsid(0) == ::getpid() ? "yes" : "no"));
  facts.push_back(std::string("groupLeader=") + (::getpgid(0) == ::getpid() ? "yes" : "no"));
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  facts.push_back(std::string("controllingTerminal=") + (tty >= 0 ? "yes" : "none"));
  if (tty >= 0) ::close(tty);

  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
      fds += std::string(fds.empty() ? "" : ",") + entry->d_name;
    }
    ::closedir(dir);
  }
  facts.push_back("fds=" + fds);

  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      facts.push_back(line.substr(0, 6) + "=" + line.substr(line.find_first_not_of(" \t", 7)));
    }
  }
  char target[256] = {};
  if (::readlink("/proc/self/fd/0", target, sizeof target - 1) > 0) {
    facts.push_back(std::string("stdinTarget=") + target);
  }
  return facts;
}

namespace {

using ::testing::ElementsAre;

// The starter ignores SIGPIPE, blocks SIGUSR1 and holds a descriptor without
// close-on-exec; the child must see none of it.
TEST(DetachStartPosix, ChildHasItsOwnSessionAndNothingElseInherited) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);
  int leaked = ::dup(2);
  ASSERT_GE(leaked, 3);

  Command command = helperCommand({"report"});
  Captured run = runCaptured(command, "");

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);

  ASSERT_TRUE(run.error.ok()) << run.error.text();
  EXPECT_THAT(linesWith(run.output, "sessionLeader="), ElementsAre("yes"));
  EXPECT_THAT(linesWith(run.output, "groupLeader="), ElementsAre("yes"));
  EXPECT_THAT(linesWith(run.output, "controllingTerminal="), ElementsAre("none"));
  EXPECT_THAT(linesWith(run.output, "fds="), ElementsAre("0,1,2"));
  EXPECT_THAT(linesWith(run.output, "SigBlk="), ElementsAre("0000000000000000"));
  EXPECT_THAT(linesWith(run.output, "SigIgn="), ElementsAre("0000000000000000"));
}

TEST(DetachStartPosix, UnsetStandardInputIsDevNull) {
  Command command = helperCommand({"report"});
  base::Result<platform::Pipe> out = platform::makePipe();
  ASSERT_TRUE(out.ok());
  command.stdoutFile = &out->writeEnd;
  base::Result<Child> child = Start(command);
  ASSERT_TRUE(child.ok()) << child.error().text();
  (void)out->writeEnd.close();
  std::string output = readAll(out->readEnd);
  EXPECT_EQ(child->wait().value(), 0);
  EXPECT_THAT(linesWith(output, "stdinTarget="), ElementsAre("/dev/null"));
}

TEST(DetachStartPosix, SignalledChildReportsOneHundredTwentyEightPlusSignal) {
  Command command = helperCommand({"exit", "0"});
  command.program = "/bin/sh";
  command.args = {"/bin/sh", "-c", "kill -9 $$"};
  base::Result<Child> child = Start(command);
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_EQ(child->wait().value(), 137);
  EXPECT_FALSE(child->wait().ok());  // reaped once
}

}  // namespace
}  // namespace velmar::detach::helper
