#include "internal/startup/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/path.h"

namespace velmar::startup {
namespace {

using ::testing::ElementsAre;

// Every case runs in one process, each after the last: the option parser
// must start afresh on every call, also after an error halfway through.
TEST(ParseOptions, RulesAndMessages) {
  const bool posix = platform::nativeIsAbsolutePath("/a");
  const std::string a = posix ? "/a" : "C:\\a";
  const std::string h = posix ? "/h" : "C:\\h";
  constexpr const char* notAbsolute = "--velmar and --home must be absolute paths";
  struct Case {
    std::vector<std::string> args;
    std::string velmar;  // expected values when `error` is empty
    std::string home;
    std::string error;
  };
  const Case cases[] = {
      {{"--velmar=" + a, "--home=" + h}, a, h, ""},
      {{"-velmar", a, "-home", h}, a, h, ""},
      {{"--velmar", a, "-home=" + h}, a, h, ""},
      {{"--velmar=" + h, "--home=" + h, "--velmar", a}, a, h, ""},  // the last value counts
      {{"--velmar=" + a, "--home=" + h, "--"}, a, h, ""},
      {{"--velmar=" + a, "--home=" + h, "--", "x"}, "", "", "unexpected startup arguments"},
      {{"--velmar=" + a, "x", "--home=" + h}, "", "", "unexpected startup arguments"},
      {{"--velmar=" + a, "--home=" + h, "-"}, "", "", "unexpected startup arguments"},
      {{"--velmar=" + a, "--home"}, "", "", "option needs a value: --home"},
      {{"-velmar"}, "", "", "option needs a value: -velmar"},
      {{"--vel=" + a}, "", "", "unknown option: --vel"},
      {{"-ho", h}, "", "", "unknown option: -ho"},
      {{"---velmar=" + a}, "", "", "unknown option: ---velmar"},
      {{"-x", "--velmar=" + a}, "", "", "unknown option: -x"},
      {{"-h"}, "", "", "help requested"},
      {{"--help"}, "", "", "help requested"},
      {{"-help=1"}, "", "", "help requested"},
      {{}, "", "", notAbsolute},
      {{"--velmar=" + a}, "", "", notAbsolute},
      {{"--velmar", "--home=" + h}, "", "", notAbsolute},  // "--home=..." is the value
      {{"--velmar=", "--home=" + h}, "", "", notAbsolute},
      {{"--velmar=a", "--home=" + h}, "", "", notAbsolute},
      {{"--velmar=" + a, "--home=" + h + "\nx"}, "", "", notAbsolute},
      {{"--velmar=" + a + "\r", "--home=" + h}, "", "", notAbsolute},
      {{"--velmar=" + a, "--home=h"}, "", "", notAbsolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::Result<Options> got = parseOptions(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->velmar, c.velmar);
    EXPECT_EQ(got->home, c.home);
  }
}

TEST(ParseOptions, CleansBothPaths) {
  struct Case {
    std::string velmar, home, cleanVelmar, cleanHome;
  };
  const std::vector<Case> cases =
      platform::nativeIsAbsolutePath("/a")
          ? std::vector<Case>{{"/p/./velmar", "/h/", "/p/velmar", "/h"},
                              {"//p//q/../velmar", "/", "/p/velmar", "/"}}
          : std::vector<Case>{
                {"C:/p/./velmar.exe", "C:\\h\\", "C:\\p\\velmar.exe", "C:\\h"},
                {"\\\\host\\share\\x\\..\\v.exe", "C:/", "\\\\host\\share\\v.exe", "C:\\"}};
  for (const Case& c : cases) {
    base::Result<Options> got = parseOptions({"--velmar", c.velmar, "--home", c.home});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->velmar, c.cleanVelmar);
    EXPECT_EQ(got->home, c.cleanHome);
  }
}

TEST(StartupEnvironment, DropsBothKeysIgnoringCaseAndAppendsThem) {
  std::vector<std::string> env = {
      "PATH=/bin",       "Velmar_Home=/old",   "velmar_daemon_exe=/old/v",
      "VELMAR_HOME",     "=C:=C:\\",           "VELMAR_HOMEX=1",
      "A=VELMAR_HOME=x", "VELMAR_HOME=/older", "VELMAR_HOMÉ=kept",
  };
  EXPECT_THAT(startupEnvironment(env, "/v", "/h"),
              ElementsAre("PATH=/bin", "=C:=C:\\", "VELMAR_HOMEX=1", "A=VELMAR_HOME=x",
                          "VELMAR_HOMÉ=kept", "VELMAR_HOME=/h", "VELMAR_DAEMON_EXE=/v"));
  EXPECT_THAT(startupEnvironment({}, "/v", "/h"),
              ElementsAre("VELMAR_HOME=/h", "VELMAR_DAEMON_EXE=/v"));
}

}  // namespace
}  // namespace velmar::startup
