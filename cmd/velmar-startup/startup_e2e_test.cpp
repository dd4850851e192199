// velmar-startup end to end, with this test binary as the main executable:
// started with "machines startup run --home H" it records what it received
// on its standard output (the output log) and exits with the code in
// VELMAR_STANDIN_EXIT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/detach/detach.h"
#include "internal/platform/path.h"
#include "internal/platform/program.h"

namespace fs = std::filesystem;

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Tells the two roles of this binary apart. The count and the first four elements must match
// exactly, so options such as --gtest_filter fall through to the tests. The home value in args[4]
// is not judged here; runStandIn records it for the tests to compare.
bool isStandInCall(const std::vector<std::string>& args) {
  return args.size() == 5 && args[0] == "machines" && args[1] == "startup" && args[2] == "run" &&
         args[3] == "--home";
}

// Puts one "key=value" line per fact into a single string, which valuesOf later takes apart by
// prefix.
int runStandIn(const std::vector<std::string>& args) {
  std::string record;
  for (const std::string& a : args)
    record += "arg=" + a + "\n";
  record += "cwd=" + fs::current_path().string() + "\n";
  for (const std::string& e : platform::environment())
    record += "env=" + e + "\n";
  // Asking for one byte is enough to tell the cases apart: zero bytes read means end of file. A
  // failed read is recorded as "data", so it cannot pass for an empty input.
  platform::File in = platform::standardInput();
  char byte = 0;
  base::Result<std::size_t> got = in.read(&byte, 1);
  (void)in.release();
  record += std::string("stdin=") + (got.ok() && got.value() == 0 ? "empty" : "data") + "\n";
  std::fwrite(record.data(), 1, record.size(), stdout);
  std::fputs("stand-in error output\n", stderr);
  // The variable reaches this process only through the launcher's environment, so the exit code
  // also depends on that environment being handed on. Without it the code is 0.
  const char* code = std::getenv("VELMAR_STANDIN_EXIT");
  return code ? std::atoi(code) : 0;
}

// A path the program under test understands: under Wine the build's paths
// are Unix paths, reachable through drive Z:.
std::string nativePath(std::string path) {
  // A lone "/" is absolute on POSIX but not on Windows, where a drive is missing; the tests below
  // use the same call to tell the platforms apart. Off POSIX, "/b/velmar" becomes "Z:\b\velmar",
  // while a path that does not begin with a slash stays as it is.
  if (platform::nativeIsAbsolutePath("/") || path.empty() || path[0] != '/') return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

// A file that cannot be opened yields an empty string and no error, so a missing log shows up as a
// failed comparison in the caller.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Drops one carriage return per line, because text output on Windows ends lines with both
// characters. A final line feed adds no empty element: "a\r\nb\n" gives "a" and "b", and empty
// text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// rfind with position 0 is a starts-with test. For the prefix "arg=", the line "arg=run" gives
// "run", and "env=arg=x" is passed over.
std::vector<std::string> valuesOf(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// The entries the host adds to every child's environment on its own (Wine's).
bool isHostEntry(const std::string& entry) {
  // Names are compared in upper case because Windows ignores case in them. An entry without '=' is
  // taken whole as its key.
  std::string key = entry.substr(0, entry.find('='));
  for (char& c : key)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // On POSIX this is false for every entry, so nothing is filtered there.
  return !platform::nativeIsAbsolutePath("/") &&
         (key.rfind("WINE", 0) == 0 || key == "SYSTEMDRIVE" || key == "SYSTEMROOT");
}

// The exit code stays -1 when the launcher could not be started, which matches none of the codes
// the tests expect.
struct StartupRun {
  std::int64_t exitCode = -1;
  std::string errors;  // velmar-startup's standard error
};

// `starter` runs first and execs velmar-startup with the arguments after it.
StartupRun runStartup(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {},
                      const std::vector<std::string>& starter = {}) {
  detach::Command command;
  // The order matters: the starter's words, then the launcher's path, then its arguments. The
  // program is read from front() only after the path is added, since an empty starter would leave
  // nothing to read.
  command.args = starter;
  command.args.push_back(nativePath(VELMAR_STARTUP_EXE));
  command.program = command.args.front();
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = platform::environment();
  // Added after the inherited entries, so a test's own values come later in the list than any
  // inherited ones of the same name.
  command.env.insert(command.env.end(), extraEnv.begin(), extraEnv.end());
  base::Result<platform::Pipe> err = platform::makePipe();
  EXPECT_TRUE(err.ok());
  // The command holds a pointer into `err`, which therefore has to outlive the start.
  command.stderrFile = &err->writeEnd;
  // This process gives up its write end right after the start. While it still held that end, the
  // read loop below would never see the end of the input.
  base::Result<detach::Child> child = detach::Start(command);
  (void)err->writeEnd.close();
  EXPECT_TRUE(child.ok()) << child.error().text();
  StartupRun run;
  if (!child) return run;
  char buf[4096];
  // The pipe is drained before the wait. A launcher that filled the pipe would otherwise block on
  // writing while this side blocked on its exit.
  for (;;) {
    base::Result<std::size_t> n = err->readEnd.read(buf, sizeof buf);
    if (!n || n.value() == 0) break;
    run.errors.append(buf, n.value());
  }
  run.exitCode = child->wait().value();
  return run;
}

// Gives each test a directory of its own. Only root_ is created; home_ is just a name, so a test
// that wants it to exist beforehand has to create it.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The hash covers the executable's path, which keeps copies of this test from different build
    // directories apart. The name holds nothing unique to one run, so leftovers are removed before
    // use.
    root_ = fs::temp_directory_path() /
            ("velmar-startup-" + std::string(info->name()) + "-" +
             std::to_string(static_cast<long long>(
                 std::hash<std::string>{}(platform::ownExecutablePath().value() + info->name()))));
    fs::remove_all(root_);
    fs::create_directories(root_);
    home_ = root_ / "home";
    self_ = platform::ownExecutablePath().value();
  }
  // The error code overload does not throw on a file system error, so a failed cleanup does not
  // fail a test.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // The cleaned spelling the child is expected to receive, whatever spelling the test passed in.
  std::string home() const { return platform::nativeCleanPath(home_.string()); }
  fs::path logs() const { return home_ / "machines"; }

  fs::path root_;
  fs::path home_;
  std::string self_;
};

TEST_F(StartupTest, RunsTheExecutableInStartupModeAndPassesItsExitCodeThrough) {
  // The logs get content first, to show that the launcher appends and does not truncate.
  fs::create_directories(logs());
  std::ofstream(logs() / "startup.stdout.log", std::ios::binary) << "earlier output\n";
  std::ofstream(logs() / "startup.stderr.log", std::ios::binary) << "earlier errors\n";
  // Written with a "." element and a repeated separator; the child gets it cleaned.
  const fs::path selfPath(self_);
  const std::string written =
      selfPath.parent_path().string() + "/.//" + selfPath.filename().string();

  // Mixes both option forms, "--name value" and "-name=value", with a trailing slash on the home.
  // The stale variables differ from the real names in case only. Exit code 3 cannot be confused
  // with the launcher's own failure code 1.
  StartupRun run =
      runStartup({"--velmar", written, "-home=" + home_.string() + "/"},
                 {"Velmar_Home=stale", "velmar_daemon_exe=stale", "VELMAR_STANDIN_EXIT=3"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.errors, "");

  const std::string velmar = platform::nativeCleanPath(self_);
  const std::string output = readFile(logs() / "startup.stdout.log");
  EXPECT_THAT(output, StartsWith("earlier output\n"));
  EXPECT_THAT(valuesOf(output, "arg="),
              ElementsAre("machines", "startup", "run", "--home", home()));
  std::vector<std::string> cwd = valuesOf(output, "cwd=");
  ASSERT_EQ(cwd.size(), 1u);
  // Compares the directories themselves and not their spelling, so a temporary directory reached
  // through a link still matches.
  EXPECT_TRUE(fs::equivalent(cwd[0], home_)) << cwd[0];
  EXPECT_THAT(valuesOf(output, "stdin="), ElementsAre("empty"));

  std::vector<std::string> env = valuesOf(output, "env=");
  // Host entries have to go before positions are counted, as the next checks expect the launcher's
  // two entries at the very end.
  std::erase_if(env, isHostEntry);
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "VELMAR_HOME=" + home());
  EXPECT_EQ(env.back(), "VELMAR_DAEMON_EXE=" + velmar);
  // Covers all but the last two entries. Upper-casing the key means a surviving
  // "Velmar_Home=stale" is caught on every platform.
  for (std::size_t i = 0; i + 2 < env.size(); ++i) {
    std::string key = env[i].substr(0, env[i].find('='));
    for (char& c : key)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(key, "VELMAR_HOME") << env[i];
    EXPECT_NE(key, "VELMAR_DAEMON_EXE") << env[i];
  }
  EXPECT_THAT(env, ::testing::Contains("VELMAR_STANDIN_EXIT=3"));

  // The child's error output follows the earlier content; the launcher adds nothing.
  EXPECT_THAT(lines(readFile(logs() / "startup.stderr.log")),
              ElementsAre("earlier errors", "stand-in error output"));
}

// Linux keeps an ignored SIGCHLD across execve, and with it the kernel reaps
// the executable before its exit code can be collected.
TEST_F(StartupTest, PassesTheExitCodeThroughWhenStartedWithSigchldIgnored) {
  if (!platform::nativeIsAbsolutePath("/")) GTEST_SKIP() << "POSIX signal dispositions";
  // Bash takes the first word after the script as $0, here the launcher's path, and the rest as
  // "$@". Since exec keeps the process, the code collected is the launcher's own. Its main() calls
  // resetInheritedSignals before anything is started.
  StartupRun run =
      runStartup({"--velmar=" + self_, "--home=" + home_.string()}, {"VELMAR_STANDIN_EXIT=7"},
                 {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""});
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_EQ(run.errors, "");
}

// Neither home_ nor the log directory exists yet, so the launcher has to create both.
TEST_F(StartupTest, CreatesTheLogDirectoryAndLogsPrivately) {
  StartupRun run = runStartup({"--velmar=" + self_, "--home=" + home_.string()});
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_TRUE(fs::is_directory(logs()));
  ASSERT_TRUE(fs::is_regular_file(logs() / "startup.stdout.log"));
  ASSERT_TRUE(fs::is_regular_file(logs() / "startup.stderr.log"));
  if (platform::nativeIsAbsolutePath("/")) {  // permission bits exist on POSIX only
    // Each check masks out the allowed owner bits and expects nothing to remain. A directory with
    // mode 0750 leaves 0050 and fails; a log with 0700 leaves 0100 and fails, because logs may not
    // be executable.
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions(); };
    // The umask may take bits away, never add them.
    EXPECT_EQ(mode(home_) & ~fs::perms::owner_all, fs::perms::none);
    EXPECT_EQ(mode(logs()) & ~fs::perms::owner_all, fs::perms::none);
    EXPECT_EQ(
        mode(logs() / "startup.stdout.log") & ~(fs::perms::owner_read | fs::perms::owner_write),
        fs::perms::none);
    EXPECT_EQ(
        mode(logs() / "startup.stderr.log") & ~(fs::perms::owner_read | fs::perms::owner_write),
        fs::perms::none);
  }
}

// The executable is looked up through links, as installations often place it.
TEST_F(StartupTest, FollowsLinksToTheExecutable) {
  const fs::path link = root_ / "velmar-link";
  const fs::path toDirectory = root_ / "directory-link";
  std::error_code ec;
  fs::create_symlink(self_, link, ec);
  // Tried only if the first link worked, so `ec` still holds the first failure when the test is
  // skipped.
  if (!ec) fs::create_directory_symlink(root_, toDirectory, ec);
  if (ec) GTEST_SKIP() << "cannot create links here: " << ec.message();

  EXPECT_EQ(runStartup({"--velmar=" + link.string(), "--home=" + home_.string()}).exitCode, 0);
  EXPECT_EQ(valuesOf(readFile(logs() / "startup.stdout.log"), "arg=").size(), 5u);

  // The link's target decides: a link to a directory is refused, and the message names the link as
  // given, not the target.
  StartupRun run = runStartup({"--velmar=" + toDirectory.string(), "--home=" + home_.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(lines(run.errors),
            std::vector<std::string>{"Velmar executable is unavailable: " +
                                     platform::nativeCleanPath(toDirectory.string())});
}

// Every failure: exit code 1, its message as the one line on standard error,
// and from the output log on also as the last line of the error log.
TEST_F(StartupTest, FailuresAndTheirMessages) {
  const std::string h = home_.string();
  // An existing regular file gets past the lookup, so the failure comes only when it is started.
  // The plain file used as a home below leaves no place for a log directory under it.
  const fs::path notProgram = root_ / "not-a-program.exe";
  std::ofstream(notProgram) << "plain text\n";
  const fs::path fileAsHome = root_ / "file-home";
  std::ofstream(fileAsHome) << "x";

  struct Case {
    const char* name;
    // May be empty. It runs after home_ has been removed, so whatever it creates there is still
    // present when the launcher starts.
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string message;  // the whole message, or its start when `prefixOnly`
    // Set where the message ends in a cause that depends on the system.
    bool prefixOnly;
    bool logsCreated;
    bool inErrorLog;
  };
  const std::string missing = (root_ / "missing" / "velmar").string();
  // Follows the launcher's steps: arguments, log directory, error log, output log, executable,
  // start. The two log cases put a directory where the file belongs, so opening it fails. In the
  // "output log" case that directory is also what makes the later existence check true.
  const std::vector<Case> cases = {
      {"no arguments",
       nullptr,
       {},
       "--velmar and --home must be absolute paths",
       false,
       false,
       false},
      {"further argument",
       nullptr,
       {"--velmar=" + self_, "--home=" + h, "extra"},
       "unexpected startup arguments",
       false,
       false,
       false},
      {"relative home",
       nullptr,
       {"--velmar=" + self_, "--home=home"},
       "--velmar and --home must be absolute paths",
       false,
       false,
       false},
      {"line feed in home",
       nullptr,
       {"--velmar=" + self_, "--home=" + h + "\nx"},
       "--velmar and --home must be absolute paths",
       false,
       false,
       false},
      {"unknown option",
       nullptr,
       {"--colour=" + h},
       "unknown option: --colour",
       false,
       false,
       false},
      {"help", nullptr, {"-help"}, "help requested", false, false, false},
      {"log directory",
       nullptr,
       {"--velmar=" + self_, "--home=" + fileAsHome.string()},
       "create startup log directory: ",
       true,
       false,
       false},
      {"error log",
       [&] { fs::create_directories(logs() / "startup.stderr.log"); },
       {"--velmar=" + self_, "--home=" + h},
       "open startup error log: ",
       true,
       true,
       false},
      {"output log",
       [&] { fs::create_directories(logs() / "startup.stdout.log"); },
       {"--velmar=" + self_, "--home=" + h},
       "open startup output log: ",
       true,
       true,
       true},
      {"missing executable",
       nullptr,
       {"--velmar=" + missing, "--home=" + h},
       "Velmar executable is unavailable: " + platform::nativeCleanPath(missing),
       false,
       true,
       true},
      {"executable is a directory",
       nullptr,
       {"--velmar=" + root_.string(), "--home=" + h},
       "Velmar executable is unavailable: " + platform::nativeCleanPath(root_.string()),
       false,
       true,
       true},
      {"start fails",
       nullptr,
       {"--velmar=" + notProgram.string(), "--home=" + h},
       "start Velmar: ",
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without logs, so a message from an earlier case cannot satisfy this one.
    // The helper files lie in root_ and survive.
    fs::remove_all(home_);
    if (c.prepare) c.prepare();
    StartupRun run = runStartup(c.args);
    EXPECT_EQ(run.exitCode, 1);
    std::vector<std::string> printed = lines(run.errors);
    // An assertion, because printed[0] is read next; a failure here ends the whole test and not
    // just the case.
    ASSERT_EQ(printed.size(), 1u) << run.errors;
    if (c.prefixOnly) {
      EXPECT_THAT(printed[0], StartsWith(c.message));
      EXPECT_GT(printed[0].size(), c.message.size());  // the cause follows
    } else {
      EXPECT_EQ(printed[0], c.message);
    }
    // The output log is opened exactly when the error log records the failure.
    EXPECT_EQ(fs::exists(logs() / "startup.stdout.log"), c.inErrorLog);
    if (c.inErrorLog) {
      std::vector<std::string> logged = lines(readFile(logs() / "startup.stderr.log"));
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back(), printed[0]);
    } else if (!c.logsCreated) {
      EXPECT_FALSE(fs::exists(logs()));
    }
  }
}

}  // namespace
}  // namespace velmar

int main(int argc, char** argv) {
  std::vector<std::string> args = velmar::platform::programArguments(argc, argv);
  // Decided before GoogleTest starts, so the started copy writes nothing but its record. The
  // arguments come without the program name, which is why "machines" is element 0.
  if (velmar::isStandInCall(args)) return velmar::runStandIn(args);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
