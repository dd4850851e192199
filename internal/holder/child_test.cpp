// The child layer's contract, the same on every platform: what a started
// child receives, that nothing of it runs before its adoption, how it ends
// and is killed, what outlives it, and its terminal. Children are this test
// binary in a helper mode; child_test_posix.cpp and child_test_windows.cpp
// hold the platform halves and the cases only one platform has.
#include "internal/holder/child_test.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/platform/program.h"

namespace velmar::holder::childtest {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::readFile;
using testing::writeFile;

// ---------------------------------------------------------------------------
// Child side.

namespace {

// Sleeps long enough for any test; ends by itself should a test not clean up.
int sleepUntilKilled() {
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}

int consoleHelper() {
  HelperConsole console;
  if (!console.ok()) return 91;
  console.write("ready " + console.size() + "\r\n");
  for (const std::string& fact : console.facts())
    console.write(fact + "\r\n");
  std::string input;
  while (console.read(input)) {
    std::size_t end;
    while ((end = input.find_first_of("\r\n")) != std::string::npos) {
      const std::string line = input.substr(0, end);
      input.erase(0, std::min(input.size(), input.find_first_not_of("\r\n", end)));
      if (line.empty()) continue;
      if (line == "exit") {
        console.write("bye\r\n");
        return 5;
      }
      console.write(line == "size" ? "size " + console.size() + "\r\n" : "got " + line + "\r\n");
    }
  }
  return 92;
}

}  // namespace

int runHelper(const std::vector<std::string>& args) {
  if (args.empty()) return 120;
  const std::string& name = args[0];
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (name == "exit") return static_cast<int>(std::strtoul(arg(1).c_str(), nullptr, 10));
  if (name == "write") {
    writeOut("out\n");
    writeErr("err\n");
    return 0;
  }
  if (name == "cat") {
    writeOut(readInput());
    return 0;
  }
  if (name == "args") {
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i)
      text += std::to_string(args[i].size()) + ":" + args[i] + "\n";
    writeOut(text);
    return 0;
  }
  if (name == "report") {
    std::string text = "cwd=" + std::filesystem::current_path().string() + "\n";
    for (const std::string& entry : platform::environment())
      text += "env=" + entry + "\n";
    for (const std::string& fact : platformFacts())
      text += fact + "\n";
    if (!arg(1).empty())
      text += std::string("leaked=") + (leakedInto(arg(1)) ? "yes" : "no") + "\n";
    writeOut(text);
    return 0;
  }
  if (name == "touch") {
    writeFile(arg(1), "");
    return 0;
  }
  if (name == "sleep") return sleepUntilKilled();
  if (name == "background") {
    const std::int64_t grandchild = startGrandchild(arg(1));
    if (grandchild < 0) return 121;
    writeOut("grandchild " + std::to_string(grandchild) + "\n");
    return arg(2) == "wait" ? sleepUntilKilled() : 0;
  }
  if (name == "console") return consoleHelper();
  const int code = runPlatformHelper(args);
  return code < 0 ? 120 : code;
}

// ---------------------------------------------------------------------------
// Test side.

std::chrono::milliseconds testTimeout() {
  return testing::scaled(std::chrono::seconds(10));
}

std::string selfPath() {
  auto path = platform::ownExecutablePath();
  return path ? *path : std::string();
}

std::vector<std::string> helperArgv(std::vector<std::string> args) {
  args.insert(args.begin(), {selfPath(), "helper"});
  return args;
}

base::Result<std::unique_ptr<process>> startSpec(const CancelProbe& cancel,
                                                 const ChannelSpec& spec) {
  auto options = startOptions(spec);
  if (!options) return options.error();
  return startProcess(cancel, *options);
}

ChildTest::ChildTest() : dir(tmp.path().string()), out(tmp.file("out")), err(tmp.file("err")) {
  writeFile(out, "");
  writeFile(err, "");
}

ChannelSpec ChildTest::pipeSpec(std::vector<std::string> args) const {
  ChannelSpec spec;
  spec.Kind = "pipe";
  spec.Argv = helperArgv(std::move(args));
  spec.StdoutPath = out;
  spec.StderrPath = err;
  return spec;
}

ChannelSpec ChildTest::terminalSpec(std::vector<std::string> args, std::int64_t cols,
                                    std::int64_t rows) const {
  ChannelSpec spec;
  spec.Kind = "pty";
  spec.Argv = helperArgv(std::move(args));
  spec.Cols = cols;
  spec.Rows = rows;
  return spec;
}

std::unique_ptr<process> ChildTest::start(const ChannelSpec& spec, const CancelProbe& cancel) {
  auto proc = startSpec(cancel, spec);
  EXPECT_TRUE(proc.ok()) << proc.error().text();
  return proc.ok() ? std::move(proc).value() : nullptr;
}

std::int64_t ChildTest::grandchildPid() const {
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = readFile(out);
    return text.find('\n', text.find("grandchild ")) != std::string::npos;
  })) << text;
  const std::size_t at = text.find("grandchild ");
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 11);
}

struct ConsoleReader::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string raw;
  bool ended = false;
  base::Error end;
};

ConsoleReader::ConsoleReader(PseudoConsole& console)
    : console_(console), state_(std::make_shared<State>()) {
  // The task shares the state, so that it may outlive a failed test.
  std::thread([state = state_, &console] {
    char buf[4096];
    for (;;) {
      auto got = console.read(buf, sizeof buf);
      std::lock_guard lock(state->mu);
      if (!got) {
        state->end = got.error();
        state->ended = true;
        state->changed.notify_all();
        return;
      }
      state->raw.append(buf, *got);
      state->changed.notify_all();
    }
  }).detach();
}

ConsoleReader::~ConsoleReader() {
  (void)console_.close();
  (void)waitForEnd();
}

namespace {

// `raw` without the terminal's escape sequences (CSI, OSC and two-byte ones).
std::string withoutEscapes(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\x1b') {
      out += raw[i];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == ']') {  // OSC: up to BEL or ST
      while (i < raw.size() && raw[i] != '\a' && !(raw[i] == '\\' && raw[i - 1] == '\x1b'))
        ++i;
      continue;
    }
    ++i;  // CSI and the two-byte escapes: up to the final byte
    if (i < raw.size() && raw[i] == '[') {
      while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e))
        ++i;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ConsoleReader::text() const {
  std::lock_guard lock(state_->mu);
  return withoutEscapes(state_->raw);
}

bool ConsoleReader::waitForText(const std::string& want) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, testTimeout(), [&] {
    return withoutEscapes(state_->raw).find(want) != std::string::npos;
  });
}

bool ConsoleReader::waitForEnd() const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, testTimeout(), [&] { return state_->ended; });
}

base::Error ConsoleReader::end() const {
  std::lock_guard lock(state_->mu);
  return state_->end;
}

std::vector<std::string> linesWith(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

namespace {

// -- start checks -------------------------------------------------------------

TEST_F(ChildTest, StartErrorsInTheirOrder) {
  ChannelSpec noArgv = pipeSpec({});
  noArgv.Argv.reset();
  noArgv.Kind = "bogus";
  ChannelSpec emptyArgv = noArgv;
  emptyArgv.Argv = std::vector<std::string>{};
  ChannelSpec relative = pipeSpec({});
  relative.Argv = {"bin\\tool.exe"};
  relative.Kind = "bogus";
  ChannelSpec capsKind = pipeSpec({"exit", "0"});
  capsKind.Kind = "PTY";
  ChannelSpec capsStdin = pipeSpec({"exit", "0"});
  capsStdin.Stdin = "PIPE";
  capsStdin.StdoutPath = "";
  ChannelSpec noPaths = pipeSpec({"exit", "0"});
  noPaths.StderrPath = "";
  const std::string missingOut = tmp.file("missing-out");
  const std::string missingErr = tmp.file("missing-err");
  ChannelSpec noOutFile = pipeSpec({"exit", "0"});
  noOutFile.StdoutPath = missingOut;
  noOutFile.StderrPath = missingErr;
  ChannelSpec noErrFile = pipeSpec({"exit", "0"});
  noErrFile.StderrPath = missingErr;

  const struct {
    const char* name;
    const ChannelSpec& spec;
    std::string text;
  } cases[] = {
      {"absent argv", noArgv, "argv is empty"},
      {"empty argv", emptyArgv, "argv is empty"},
      {"relative program", relative, "argv[0] \"bin\\\\tool.exe\" is not an absolute path"},
      {"kind in capitals", capsKind, "unknown channel kind \"PTY\""},
      {"stdin in capitals", capsStdin, "unknown stdin \"PIPE\""},
      {"no stderr path", noPaths, "a pipe channel needs stdoutPath and stderrPath"},
      {"missing stdout file", noOutFile,
       "open stdout file: open " + missingOut + ": " + notFoundText()},
      {"missing stderr file", noErrFile,
       "open stderr file: open " + missingErr + ": " + notFoundText()},
  };
  const std::size_t handlesBefore = openHandleCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = startSpec([] { return false; }, c.spec);
    ASSERT_FALSE(proc.ok());
    EXPECT_EQ(proc.error().text(), c.text);
  }
  EXPECT_FALSE(std::filesystem::exists(missingOut)) << "an output file was created";
  EXPECT_FALSE(std::filesystem::exists(missingErr));
  EXPECT_EQ(openHandleCount(), handlesBefore) << "a failed start left a handle open";
}

TEST_F(ChildTest, FailedStartsLeaveNothingBehind) {
  ChannelSpec pipe = pipeSpec({});
  pipe.Argv = {tmp.file("no-such-program")};
  ChannelSpec terminal = pipe;
  terminal.Kind = "pty";
  ChannelSpec badDir = pipeSpec({"exit", "0"});
  badDir.Dir = tmp.file("no-such-dir");

  const std::size_t handlesBefore = openHandleCount();
  for (const ChannelSpec* spec : {&pipe, &terminal, &badDir}) {
    auto proc = startSpec([] { return false; }, *spec);
    EXPECT_FALSE(proc.ok());
  }
  EXPECT_EQ(openHandleCount(), handlesBefore);
  EXPECT_TRUE(noChildLeft());
}

// -- what the child gets ------------------------------------------------------

TEST_F(ChildTest, ChildGetsOnlyItsStandardHandlesTheSpecsEnvironmentAndDirectory) {
  LeakProbe leak;
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> want;
  } cases[] = {
      {"absent", std::nullopt, {}},
      {"empty", std::vector<std::string>{}, {}},
      // Of several entries with one key the last stays, where it stands.
      {"repeated key",
       std::vector<std::string>{"A=1", "B=2", "A=3", "C=x=y"},
       {"B=2", "A=3", "C=x=y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(out, "");
    ChannelSpec spec = pipeSpec({"report", leak.token()});
    spec.Env = c.env;
    spec.Dir = dir;
    auto proc = start(spec);
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->wait(), 0);
    proc->release();
    const std::string report = readFile(out);
    EXPECT_THAT(withoutSystemEntries(linesWith(report, "env=")), ElementsAreArray(c.want));
    const auto cwd = linesWith(report, "cwd=");
    ASSERT_EQ(cwd.size(), 1u) << report;
    EXPECT_TRUE(std::filesystem::equivalent(cwd[0], dir)) << cwd[0];
    EXPECT_THAT(linesWith(report, "leaked="), ElementsAre("no"));
  }
}

TEST_F(ChildTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> tricky = {"",
                                           " ",
                                           "   ",
                                           "a b",
                                           "a\"b",
                                           "\"",
                                           "\"\"",
                                           "a\\",
                                           "a\\\\",
                                           "a b\\",
                                           "a b\\\\",
                                           "\\\"",
                                           "a\\\"b",
                                           "a\\\\\"b",
                                           "\\\\server\\share\\",
                                           "C:\\out dir\\",
                                           "a\tb",
                                           "\"quoted\"",
                                           "x \"y\" z",
                                           "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
                                           "*.exe",
                                           "?",
                                           "a&b",
                                           "%PATH%",
                                           "$HOME",
                                           "!x!",
                                           "-",
                                           "'single'",
                                           "trail ",
                                           " lead"};
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  auto proc = start(pipeSpec(args));
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  std::string want;
  for (const std::string& a : tricky)
    want += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(readFile(out), want);
}

TEST_F(ChildTest, PipeOutputIsAppendedToTheExistingFiles) {
  for (bool oneFile : {false, true}) {
    SCOPED_TRACE(oneFile ? "one file for both streams" : "two files");
    writeFile(out, "EXISTING\n");
    writeFile(err, "");
    ChannelSpec spec = pipeSpec({"write"});
    if (oneFile) spec.StderrPath = out;
    auto proc = start(spec);
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->readers.size(), 2u);
    EXPECT_EQ(proc->wait(), 0);
    proc->release();
    EXPECT_EQ(readFile(out), oneFile ? "EXISTING\nout\nerr\n" : "EXISTING\nout\n");
    EXPECT_EQ(readFile(err), oneFile ? "" : "err\n");
  }
}

TEST_F(ChildTest, StdinPipeDeliversAndEmptyStdinIsEndOfFile) {
  ChannelSpec spec = pipeSpec({"cat"});
  spec.Stdin = "pipe";
  auto proc = start(spec);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->stdinPipe);
  ASSERT_TRUE(proc->stdinPipe->writeAll("hello ").ok());
  ASSERT_TRUE(proc->stdinPipe->writeAll("world\n").ok());
  // The child sees the end only if no copy of the write end reached it.
  (void)proc->stdinPipe->close();
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  EXPECT_EQ(readFile(out), "hello world\n");

  writeFile(out, "");
  auto nullStdin = start(pipeSpec({"cat"}));
  ASSERT_TRUE(nullStdin);
  EXPECT_FALSE(nullStdin->stdinPipe);
  EXPECT_EQ(nullStdin->wait(), 0);  // "cat" ends at once on end of file
  nullStdin->release();
  EXPECT_EQ(readFile(out), "");
}

TEST_F(ChildTest, OutputSizeFollowsTheFilesNotTheNames) {
  writeFile(out, "0123456789");
  writeFile(err, "01234");
  auto proc = start(pipeSpec({"exit", "0"}));
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->wait(), 0);
  proc->release();
  EXPECT_EQ(proc->outputSize(), 15);
  const std::string moved = tmp.file("moved");
  std::filesystem::rename(out, moved);
  std::ofstream(moved, std::ios::app | std::ios::binary) << "abc";
  EXPECT_EQ(proc->outputSize(), 18);
  closeAll(proc->readers);
  EXPECT_EQ(proc->outputSize(), 0);
}

TEST_F(ChildTest, StartAndEndCyclesLeaveNothingBehind) {
  const std::size_t handlesBefore = openHandleCount();
  for (int i = 0; i < 100; ++i) {
    ChannelSpec spec = pipeSpec({"exit", "0"});
    if (i % 2 == 1) spec.Kind = "pty";
    if (i % 4 == 0) spec.Stdin = "pipe";
    auto proc = start(spec);
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->wait(), 0);
    EXPECT_FALSE(proc->descendants());
    proc->release();
  }
  EXPECT_EQ(openHandleCount(), handlesBefore);
  EXPECT_TRUE(noChildLeft());
}

// -- adoption and control -----------------------------------------------------

TEST_F(ChildTest, NothingRunsBeforeTheResumeAndACancelEndsIt) {
  const std::string marker = tmp.file("ran");
  for (const char* kind : {"pipe", "pty"}) {
    for (bool cancel : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (cancel ? " cancelled" : " resumed"));
      std::filesystem::remove(marker);
      ChannelSpec spec = pipeSpec({"touch", marker});
      spec.Kind = kind;
      bool held = false;
      std::unique_ptr<Watched> child;
      auto proc = startSpec(
          [&] {
            const std::int64_t pid = onlyHelperChild();
            child = std::make_unique<Watched>(pid);
            held = pid != 0 && heldBeforeItRuns(pid) && !std::filesystem::exists(marker);
            return cancel;
          },
          spec);
      EXPECT_TRUE(held);
      ASSERT_TRUE(child);
      if (cancel) {
        ASSERT_FALSE(proc.ok());
        EXPECT_EQ(proc.error().text(), "start cancelled by kill");
        EXPECT_TRUE(child->ends());
        if (auto code = child->exitCode()) {
          EXPECT_EQ(*code, killedExitCode());
        }
        EXPECT_TRUE(noChildLeft());
        EXPECT_FALSE(std::filesystem::exists(marker));
      } else {
        ASSERT_TRUE(proc.ok()) << proc.error().text();
        EXPECT_EQ(proc.value()->wait(), 0);
        proc.value()->release();
        EXPECT_TRUE(std::filesystem::exists(marker));
      }
    }
  }
}

TEST_F(ChildTest, ExitCodes) {
  const struct {
    std::vector<std::string> args;
    bool kill;
    std::int64_t code;
  } cases[] = {
      {{"exit", "0"}, false, 0},
      {{"exit", "3"}, false, 3},
      {{"exit", "255"}, false, 255},
      {{"sleep"}, true, killedExitCode()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto proc = start(pipeSpec(c.args));
    ASSERT_TRUE(proc);
    EXPECT_GT(proc->pid, 0);
    EXPECT_GT(proc->pidStart, 0u);
    if (c.kill) proc->kill();
    EXPECT_EQ(proc->wait(), c.code);
    EXPECT_EQ(proc->wait(), c.code) << "a second wait";
    proc->release();
    proc->release();  // idempotent
    proc->kill();     // after release: reaches nothing, the id may name another process
  }
  EXPECT_TRUE(noChildLeft());
}

TEST_F(ChildTest, DescendantsAreWhatOutlivesTheChildInItsJob) {
  const struct {
    std::vector<std::string> args;
    bool descendants;
  } cases[] = {
      {{"background", "stay"}, true},    // still running in the child's job
      {{"background", "done"}, false},   // it ended before the child
      {{"background", "leave"}, false},  // it left the job
      {{"exit", "0"}, false},            // none started
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    writeFile(out, "");
    auto proc = start(pipeSpec(c.args));
    ASSERT_TRUE(proc);
    std::unique_ptr<Watched> grandchild;
    if (c.args[0] == "background") grandchild = std::make_unique<Watched>(grandchildPid());
    EXPECT_EQ(proc->wait(), 0);
    EXPECT_EQ(proc->descendants(), c.descendants);
    proc->release();
  }
}

TEST_F(ChildTest, KillReachesTheJobButNotWhatLeftIt) {
  auto inJob = start(pipeSpec({"background", "stay", "wait"}));
  ASSERT_TRUE(inJob);
  Watched stayed(grandchildPid());
  writeFile(out, "");
  auto leaving = start(pipeSpec({"background", "leave", "wait"}));
  ASSERT_TRUE(leaving);
  Watched left(grandchildPid());
  ASSERT_TRUE(stayed.running());
  ASSERT_TRUE(left.running());

  inJob->kill();
  leaving->kill();
  EXPECT_EQ(inJob->wait(), killedExitCode());
  EXPECT_EQ(leaving->wait(), killedExitCode());
  EXPECT_TRUE(stayed.ends());
  if (auto code = stayed.exitCode()) {
    EXPECT_EQ(*code, killedExitCode());
  }
  EXPECT_TRUE(left.running()) << "the kill reached a process that had left the job";
  EXPECT_FALSE(leaving->descendants());
  inJob->release();
  leaving->release();
}

// -- terminals ------------------------------------------------------------------

TEST_F(ChildTest, TerminalSizeInputOutputResizeAndEnd) {
  const struct {
    std::int64_t cols, rows;
    std::string size;
  } cases[] = {{100, 30, "100x30"}, {0, 50, "80x24"}, {120, -1, "80x24"}, {120, 40, "120x40"}};
  // Each size once on a console made for the start, once on one made ahead
  // of it at the default size.
  for (const bool ahead : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size + (ahead ? ", console made ahead" : ""));
      if (ahead) prepareNextTerminal();
      auto proc = start(terminalSpec({"console"}, c.cols, c.rows));
      ASSERT_TRUE(proc && proc->pty);
      EXPECT_TRUE(proc->conpty);
      EXPECT_TRUE(proc->readers.empty());
      EXPECT_FALSE(proc->stdinPipe);
      ConsoleReader reader(*proc->pty);
      ASSERT_TRUE(reader.waitForText("ready " + c.size)) << reader.text();
      proc->kill();
      EXPECT_EQ(proc->wait(), killedExitCode());
      proc->release();
    }
  }

  auto proc = start(terminalSpec({"console"}));
  ASSERT_TRUE(proc);
  ConsoleReader reader(*proc->pty);
  ASSERT_TRUE(reader.waitForText("ready 100x30")) << reader.text();
  ASSERT_TRUE(proc->pty->write("hello\r").ok());
  ASSERT_TRUE(reader.waitForText("got hello")) << reader.text();
  const base::Error resized = proc->pty->resize(132, 43);
  if (resized.ok()) {
    ASSERT_TRUE(proc->pty->write("size\r").ok());
    EXPECT_TRUE(reader.waitForText("size 132x43")) << reader.text();
  }
  ASSERT_TRUE(proc->pty->write("exit\r").ok());
  EXPECT_EQ(proc->wait(), 5);
  proc->release();
  // The last output arrives, then the end: at the child's exit, or where the
  // system ends the output only then, at the console's close.
  if (!outputEndsAtExit()) {
    EXPECT_TRUE(proc->pty->close().ok());
  }
  const bool ended = reader.waitForEnd();
  if (ended) {
    EXPECT_TRUE(reader.end().is(base::ErrorKind::endOfStream)) << reader.end().text();
    EXPECT_NE(reader.text().find("bye"), std::string::npos) << reader.text();
  }
  EXPECT_TRUE(proc->pty->close().ok());
  EXPECT_TRUE(proc->pty->close().ok());  // idempotent
  if (!resized.ok()) GTEST_SKIP() << "this system's console cannot resize: " << resized.text();
  if (!ended) {
    // Seen under Wine: a process the system started meanwhile holds the
    // console's output pipe open after the close.
    GTEST_SKIP() << "this system's console did not end its output after the close";
  }
}

TEST(ProcessStart, CreationTimesOrderProcesses) {
  auto self = processStart(currentProcessId());
  ASSERT_TRUE(self.ok()) << self.error().text();
  // 100-ns ticks since 1601: after 2020-01-01.
  EXPECT_GT(*self, 132223104000000000ULL);
  EXPECT_FALSE(processStart(0).ok());

  testing::TempDir tmp;
  ChannelSpec spec;
  spec.Kind = "pipe";
  spec.Argv = helperArgv({"sleep"});
  spec.StdoutPath = spec.StderrPath = tmp.file("out");
  writeFile(spec.StdoutPath, "");
  // Several starts, so that a start time taken at the clone and one read
  // from the system are compared more than once.
  for (int i = 0; i < 10; ++i) {
    auto child = startSpec([] { return false; }, spec);
    ASSERT_TRUE(child.ok()) << child.error().text();
    process& proc = **child;
    EXPECT_GE(proc.pidStart, *self);
    auto again = processStart(proc.pid);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, proc.pidStart);
    EXPECT_TRUE(hasChildren(currentProcessId(), *self));
    // A process created before the given time is no child of that process.
    EXPECT_FALSE(hasChildren(currentProcessId(), UINT64_MAX));
    proc.kill();
    (void)proc.wait();
    proc.release();
  }
}

}  // namespace
}  // namespace velmar::holder::childtest

int main(int argc, char** argv) {
  const std::vector<std::string> args = velmar::platform::programArguments(argc, argv);
  if (!args.empty() && args[0] == "helper") {
    return velmar::holder::childtest::runHelper({args.begin() + 1, args.end()});
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
