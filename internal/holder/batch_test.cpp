#include "internal/holder/batch.h"

#include <gtest/gtest.h>

namespace velmar::holder {
namespace {

const SystemDirectory systemDir = []() -> base::Result<std::string> {
  return std::string("C:\\Windows\\system32");
};

std::string interpreterLine(const std::string& joined) {
  return "cmd.exe /d /s /v:off /c \"" + joined + "\"";
}

TEST(BatchLaunch, AcceptedLines) {
  const std::string bat = "C:\\tools\\build.bat";
  const struct {
    std::vector<std::string> argv;
    std::string joined;
  } cases[] = {
      {{bat, "release", "x y"}, bat + " release \"x y\""},
      {{bat, "a&b"}, bat + " \"a&b\""},
      {{bat, "x^"}, bat + " \"x^\""},
      {{bat, "(dir)\\"}, bat + " \"(dir)\\\\\""},
      {{bat, "C:\\out dir\\"}, bat + " \"C:\\out dir\\\\\""},
      {{bat, ""}, bat + " \"\""},
      {{bat, "a\\b"}, bat + " a\\b"},
      {{bat, "say \"hi\" & bye"}, bat + " \"say \\\"hi\\\" & bye\""},
      {{bat, "hi!"}, bat + " hi!"},  // delayed expansion is off
      {{bat, "  "}, bat + " \"  \""},
      {{"C:\\My Tools\\run.bat", "go"}, "\"C:\\My Tools\\run.bat\" go"},
      {{"C:\\a&b\\run.bat"}, "\"C:\\a&b\\run.bat\""},
      {{"C:\\x\\BUILD.BAT"}, "C:\\x\\BUILD.BAT"},
      {{"C:\\x\\make.Cmd"}, "C:\\x\\make.Cmd"},
      {{"/opt/x/run.cmd"}, "/opt/x/run.cmd"},
      // Enclosed for its specials, an element keeps its quotes escaped: a raw
      // pair of them would be read as quoting by the program the batch file
      // hands its arguments to.
      {{bat, "a\"b\"(c)"}, bat + " \"a\\\"b\\\"(c)\""},
      {{bat, "x\\\"y\"&"}, bat + " \"x\\\\\\\"y\\\"&\""},
  };
  for (const auto& c : cases) {
    auto cmd = batchLaunch(c.argv, systemDir);
    ASSERT_TRUE(cmd.ok()) << c.joined << ": " << cmd.error().text();
    EXPECT_EQ(cmd->program, "C:\\Windows\\system32\\cmd.exe");
    EXPECT_EQ(cmd->commandLine, interpreterLine(c.joined));
  }
}

TEST(BatchLaunch, NotABatchFileIsLeftAlone) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"C:\\x\\tool.exe", "a&b", "50%"},
      {"C:\\x.bat\\tool"},
      {"C:\\x\\tool.bat.exe"},
      {"C:\\x\\bat"},
  };
  const SystemDirectory unreadable = []() -> base::Result<std::string> {
    return base::Error("no system directory");
  };
  for (const auto& argv : cases) {
    auto cmd = batchLaunch(argv, unreadable);
    ASSERT_TRUE(cmd.ok()) << (argv.empty() ? "" : argv[0]);
    EXPECT_EQ(cmd->program, "");
    EXPECT_EQ(cmd->commandLine, "");
  }
}

TEST(BatchLaunch, Rejections) {
  const std::string bat = "C:\\tools\\build.bat";
  const std::string changes = "build.bat is a batch file, and cmd.exe would change its argument ";
  const std::string changesEnd = "; install the program's .exe or remove the argument";
  const std::string reads = "build.bat is a batch file, and cmd.exe would read ";
  const std::string readsEnd =
      " in its arguments as a command; install the program's .exe or change the argument";
  const struct {
    std::vector<std::string> argv;
    std::string text;
  } cases[] = {
      {{bat, "a\"&b"}, reads + "\"&\"" + readsEnd},
      {{bat, "50%"}, changes + "\"50%\"" + changesEnd},
      {{bat, "two\nlines"}, changes + "\"two\\nlines\"" + changesEnd},
      {{bat, "cr\r"}, changes + "\"cr\\r\"" + changesEnd},
      {{bat, std::string("nul\0x", 5)}, changes + "\"nul\\x00x\"" + changesEnd},
      // A percent sign anywhere is reported before any special character.
      {{bat, "a\"|b", "x%y%"}, changes + "\"x%y%\"" + changesEnd},
      {{"C:\\100%\\build.bat", "a"}, changes + "\"C:\\\\100%\\\\build.bat\"" + changesEnd},
      {{bat, "a\"b", "c>d"}, reads + "\">\"" + readsEnd},
  };
  for (const auto& c : cases) {
    auto cmd = batchLaunch(c.argv, systemDir);
    ASSERT_FALSE(cmd.ok()) << c.text;
    EXPECT_EQ(cmd.error().text(), c.text);
  }
}

TEST(BatchLaunch, SystemDirectoryErrorPassesUnchanged) {
  auto cmd = batchLaunch({"C:\\x\\run.bat"}, []() -> base::Result<std::string> {
    return base::Error("GetSystemDirectoryW failed");
  });
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().text(), "GetSystemDirectoryW failed");
}

}  // namespace
}  // namespace velmar::holder
