#include "internal/platform/cmdline.h"

#include <gtest/gtest.h>

namespace velmar::platform {
namespace {

TEST(EscapeArg, StandardRule) {
  const struct {
    std::string arg, escaped;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a\\b", "a\\b"},  // a backslash before no quote stays single
      {"\\\\server\\share", "\\\\server\\share"},
      {"a\"b", "a\\\"b"},              // quotes alone do not enclose
      {"a\\\\\"b", "a\\\\\\\\\\\"b"},  // a run before a quote is doubled
      {"x y", "\"x y\""},
      {"tab\there", "\"tab\there\""},
      {"out dir\\", "\"out dir\\\\\""},  // trailing run doubled before the closing quote
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"  ", "\"  \""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escapeArg(c.arg), c.escaped) << c.arg;
}

TEST(CommandLine, ComposedFromTheArguments) {
  EXPECT_EQ(composeCommandLine({"C:\\p q\\x.exe", "a", ""}), "\"C:\\p q\\x.exe\" a \"\"");
  EXPECT_EQ(composeCommandLine({"C:\\x.exe"}), "C:\\x.exe");
  EXPECT_EQ(composeCommandLine({}), "");
}

// The program name is not escaped: quotes are left out of it and only
// what the system's own spawn would enclose is enclosed.
TEST(CommandLine, ConsoleSpawnWritesTheProgramNameAsItIs) {
  const struct {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"C:\\x\\tool.exe", "a b", "c\"d", ""}, "C:\\x\\tool.exe \"a b\" c\\\"d \"\""},
      {{"C:\\my dir\\tool.exe"}, "\"C:\\my dir\\tool.exe\""},
      {{"C:\\x\\a\\b\\"}, "C:\\x\\a\\b\\"},  // no blank: written unchanged
      {{"\"C:\\q\".exe", "x"}, "\"C:\\q.exe\" x"},
      {{"C:\\tab\there.exe"}, "\"C:\\tab\there.exe\""},
      {{"", "x"}, "\"\" x"},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(composeConsoleCommandLine(c.argv), c.line) << c.line;
}

}  // namespace
}  // namespace velmar::platform
