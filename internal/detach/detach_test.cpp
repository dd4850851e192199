// Detached start against the test binary itself, re-run in a helper mode that
// reports what the child received.
#include "internal/detach/detach_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "internal/platform/program.h"

namespace velmar::detach {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(DetachStart, ChildGetsItsArgumentsEnvironmentDirectoryAndStreams) {
  auto dir = std::filesystem::temp_directory_path() / "velmar-detach-dir";
  std::filesystem::create_directories(dir);
  const std::string dirText = dir.string();

  Command command = helper::helperCommand({"report", "two words", "", "é中"});
  command.env = {"ONE=1", "TWO=a=b"};
  command.dir = dirText;
  helper::Captured run = helper::runCaptured(command, "input for the child");
  ASSERT_TRUE(run.error.ok()) << run.error.text();
  EXPECT_EQ(run.exitCode, 0);

  std::vector<std::string> args = helper::linesWith(run.output, "arg=");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], command.program);  // argument 0 is the program path
  EXPECT_THAT(std::vector<std::string>(args.begin() + 3, args.end()),
              ElementsAre("two words", "", "é中"));
  EXPECT_THAT(helper::withoutHostEntries(helper::linesWith(run.output, "env=")),
              ElementsAre("ONE=1", "TWO=a=b"));
  std::vector<std::string> cwd = helper::linesWith(run.output, "cwd=");
  ASSERT_EQ(cwd.size(), 1u);
  EXPECT_TRUE(std::filesystem::equivalent(cwd[0], dir)) << cwd[0];
  EXPECT_THAT(helper::linesWith(run.output, "stdin="), ElementsAre("input for the child"));
  EXPECT_EQ(run.errors, "written");
}

TEST(DetachStart, UnsetStreamsAreTheNullDevice) {
  Command command = helper::helperCommand({"report"});
  base::Result<platform::Pipe> out = platform::makePipe();
  ASSERT_TRUE(out.ok());
  command.stdoutFile = &out->writeEnd;  // stdin and stderr unset
  base::Result<Child> child = Start(command);
  ASSERT_TRUE(child.ok()) << child.error().text();
  (void)out->writeEnd.close();
  std::string output = helper::readAll(out->readEnd);
  ASSERT_EQ(child->wait().value(), 0);
  EXPECT_THAT(helper::linesWith(output, "stdin="), ElementsAre(""));  // at once end of file
  EXPECT_THAT(helper::linesWith(output, "stderr="), ElementsAre("ok"));
}

// The flags Start adds to those already set; the breakaway request follows
// the job's BREAKAWAY_OK bit alone, and a failed job query permits it.
TEST(DetachStart, CreationFlagsFollowTheJobQuery) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::optional<std::uint32_t> jobLimits;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0x09000200},  // query failed
      {std::nullopt, 0x00000800, 0x09000200},
      {std::nullopt, 0x00001800, 0x09000200},
      {std::nullopt, 0x00000000, 0x08000200},
      {std::nullopt, 0x00001000, 0x08000200},  // silent breakaway only: no request
      {0x00000010, 0x00000000, 0x08000210},    // flags already set are kept
      {0x08000000, 0x00000800, 0x09000200},
  };
  for (const Case& c : cases) {
    Command command = helper::helperCommand({"exit", "0"});
    command.creationFlags = c.given;
    base::Result<Child> child = Start(command, [&] { return c.jobLimits; });
    if (child.ok()) {
      EXPECT_EQ(child->wait().value(), 0);
    } else {
      // Only a job that refuses breakaway (a Windows test runner's) may fail the start.
      EXPECT_NE(c.expected & createBreakawayFromJob, 0u) << child.error().text();
    }
    EXPECT_EQ(command.creationFlags.value_or(0), c.expected)
        << "given " << c.given.value_or(0) << ", job limits " << c.jobLimits.value_or(0);
  }
  EXPECT_TRUE(breakawayPermittedBy(std::nullopt));
  EXPECT_TRUE(breakawayPermittedBy(0x800));
  EXPECT_FALSE(breakawayPermittedBy(0x1000));
  EXPECT_FALSE(breakawayPermittedBy(0));
}

TEST(DetachStart, WaitReportsTheExitCode) {
  for (int code : {0, 1, 3, 255}) {
    Command command = helper::helperCommand({"exit", std::to_string(code)});
    base::Result<Child> child = Start(command);
    ASSERT_TRUE(child.ok()) << child.error().text();
    EXPECT_GT(child->pid(), 0);
    base::Result<std::int64_t> got = child->wait();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), code);
  }
}

TEST(DetachStart, FailuresAreErrors) {
  Command missing = helper::helperCommand({"exit", "0"});
  missing.program = (std::filesystem::temp_directory_path() / "velmar-no-such-program").string();
  missing.args[0] = missing.program;
  base::Result<Child> child = Start(missing);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().osCode(), 0);
  EXPECT_THAT(child.error().text(), HasSubstr("velmar-no-such-program"));

  Command badDir = helper::helperCommand({"exit", "0"});
  badDir.dir = (std::filesystem::temp_directory_path() / "velmar-no-such-dir").string();
  child = Start(badDir);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().osCode(), 0);
}

}  // namespace
}  // namespace velmar::detach

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == velmar::detach::helper::helperFlag) {
    return velmar::detach::helper::runHelper(argc, argv);
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
