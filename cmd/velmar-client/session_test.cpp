#include "cmd/velmar-client/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "cmd/velmar-client/launch.h"

namespace velmar::client {
namespace {

using ::testing::HasSubstr;

// A private temporary directory, removed with its files.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmar-client-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

TEST(SessionName, AcceptsFileSafeNamesOnly) {
  for (const char* good : {"a", "work", "my-session_2.0", "A1"}) {
    EXPECT_FALSE(checkSessionName(good)) << good;
  }
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "../x", "a b", "x\n",
                          "0123456789012345678901234567890123456789012345678901234567890123456"}) {
    auto err = checkSessionName(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_THAT(err.text(), HasSubstr("invalid session name"));
  }
}

TEST(RuntimeDirectory, CreatedPrivateAndCheckedWhenItExists) {
  TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto missing = runtimeDirectory(false);  // looking only: no sessions, no directory made
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(modeOf(*missing), -1);

  auto dir = runtimeDirectory(true);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, tmp.path() + "/velmar");
  EXPECT_EQ(modeOf(*dir), 0700);

  ::chmod(dir->c_str(), 0755);
  auto open = runtimeDirectory(true);
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().text(), HasSubstr("is open to other users"));
  ::chmod(dir->c_str(), 0700);

  ::unsetenv("XDG_RUNTIME_DIR");
  std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  auto fallback = runtimeDirectory(true);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(*fallback, tmp.path() + "/.velmar");
  ::setenv("HOME", home.c_str(), 1);
}

TEST(SessionFile, RoundTripsPrivatelyAndRefusesToOverwrite) {
  TempDir tmp;
  SessionPaths paths = sessionPaths(tmp.path(), "work");
  EXPECT_EQ(paths.socket, tmp.path() + "/work.sock");
  auto secret = newSecret();
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), secretSize);
  EXPECT_NE(*secret, newSecret().value());

  SessionRecord record{paths.socket, *secret, true};
  ASSERT_FALSE(writeSessionFile(paths.file, record));
  EXPECT_EQ(modeOf(paths.file), 0600);
  auto back = readSessionFile(paths.file);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->socket, paths.socket);
  EXPECT_EQ(back->secret, *secret);
  EXPECT_TRUE(back->singleChannel);

  auto again = writeSessionFile(paths.file, record);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.osCode(), EEXIST);

  auto missing = readSessionFile(tmp.path() + "/none.session");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().osCode(), ENOENT);

  std::ofstream(tmp.path() + "/bad.session") << "{\"socket\":\"/x\",\"secret\":\"zz\"}";
  auto bad = readSessionFile(tmp.path() + "/bad.session");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("is damaged"));

  EXPECT_EQ(listSessions(tmp.path()), (std::vector<std::string>{"bad", "work"}));
  removeSessionFiles(paths);
  EXPECT_EQ(listSessions(tmp.path()), (std::vector<std::string>{"bad"}));
}

Bytes outputFrame(std::uint32_t channel, std::string_view payload) {
  Bytes out;
  holder::appendFrame(out, holder::FrameOutput, channel, payload);
  return out;
}

TEST(Spool, AppendsTakesAndEmpties) {
  TempDir tmp;
  SessionPaths paths = sessionPaths(tmp.path(), "s");
  std::string path = paths.spool(2);
  auto none = spoolTake(path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(spoolAppend(path, outputFrame(2, "one ")));
  ASSERT_FALSE(spoolAppend(path, outputFrame(2, "two")));
  EXPECT_EQ(modeOf(path), 0600);
  auto got = spoolTake(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, outputFrame(2, "one ") + outputFrame(2, "two"));
  EXPECT_TRUE(spoolTake(path)->empty());

  removeSessionFiles(paths);
  EXPECT_EQ(modeOf(path), -1);
}

TEST(Spool, OverTheBoundKeepsTheNewestBehindOneGap) {
  TempDir tmp;
  std::string path = sessionPaths(tmp.path(), "s").spool(1);
  const std::size_t chunk = 262144;
  const std::size_t count = maxSpoolBytes / chunk + 3;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_FALSE(spoolAppend(path, outputFrame(1, std::string(chunk, static_cast<char>('a' + i)))));
  }
  auto got = spoolTake(path);
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), maxSpoolBytes);
  // One Gap frame, then whole Output frames ending with the newest.
  Bytes gap;
  holder::appendFrame(gap, holder::FrameGap, 1, {});
  ASSERT_EQ(got->substr(0, gap.size()), gap);
  EXPECT_EQ(static_cast<std::uint8_t>((*got)[gap.size()]), holder::FrameOutput);
  EXPECT_EQ((got->size() - gap.size()) % (chunk + holder::frameHeaderSize), 0u);
  EXPECT_EQ(got->back(), static_cast<char>('a' + count - 1));
}

TEST(Program, ResolvedThroughPathOrAgainstTheDirectory) {
  TempDir tmp;
  std::string bin = tmp.path() + "/bin";
  ::mkdir(bin.c_str(), 0700);
  std::ofstream(bin + "/tool") << "#!/bin/sh\n";
  ::chmod((bin + "/tool").c_str(), 0755);
  std::ofstream(bin + "/plain") << "data\n";

  auto found = resolveProgram("tool", "/nonexistent:" + bin, "/");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, bin + "/tool");
  auto relative = resolveProgram("./bin/../bin/tool", "", tmp.path());
  ASSERT_TRUE(relative) << relative.error().text();
  EXPECT_EQ(*relative, bin + "/tool");
  auto emptyEntry = resolveProgram("tool", ":/nonexistent", bin);  // an empty entry is the cwd
  ASSERT_TRUE(emptyEntry);

  auto notExecutable = resolveProgram("plain", bin, "/");
  ASSERT_FALSE(notExecutable);
  EXPECT_THAT(notExecutable.error().text(), HasSubstr("program \"plain\" not found in PATH"));
  auto missing = resolveProgram(bin + "/none", "", "/");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("is not an executable file"));
}

TEST(Program, EnvironmentOverridesReplaceByKey) {
  auto env = channelEnvironment({"PATH=/bin", "HOME=/h", "A=1"}, {"A=2", "NEW=x"}, true);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/h", "A=2", "NEW=x",
                                           "TERM=xterm-256color"}));
  auto keepTerm = channelEnvironment({"TERM=screen"}, {}, true);
  EXPECT_EQ(keepTerm, (std::vector<std::string>{"TERM=screen"}));
  EXPECT_TRUE(channelEnvironment({}, {}, false).empty());
}

}  // namespace
}  // namespace velmar::client
