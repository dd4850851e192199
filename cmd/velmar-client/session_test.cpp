#include "cmd/velmar-client/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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

SessionRecord recordFor(const SessionPaths& paths) {
  return SessionRecord{paths.instance, paths.socket, newSecret().value(), true, 1700000000};
}

// A socket bound and listening at `path` for as long as it lives.
class Listening {
 public:
  explicit Listening(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~Listening() { ::close(fd_); }

 private:
  int fd_;
};

TEST(SessionEntry, CreatedPrivatelyHeldUntilAnsweredAndNeverOverwritten) {
  TempDir tmp;
  auto instance = newInstance();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->size(), 8u);
  SessionPaths paths = sessionPaths(tmp.path(), "work", *instance);
  EXPECT_EQ(paths.socket, tmp.path() + "/work." + *instance + ".sock");
  SessionRecord record = recordFor(paths);

  auto created = NewSession::create(paths, record);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(modeOf(paths.file), 0400);
  auto back = readSessionFile(paths.file);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->socket, paths.socket);
  EXPECT_EQ(back->secret, record.secret);
  EXPECT_EQ(back->instance, *instance);
  EXPECT_EQ(back->created, 1700000000);
  EXPECT_TRUE(back->singleChannel);
  EXPECT_EQ(sessionPaths(tmp.path(), "work", *back).marker, paths.marker);

  // A start in progress is never taken for stale, whatever its socket says.
  EXPECT_EQ(inspectEntry(tmp.path(), "work").state, EntryState::starting);
  EXPECT_EQ(removeIfStale(tmp.path(), "work"), EntryState::starting);
  SessionPaths other = sessionPaths(tmp.path(), "work", newInstance().value());
  auto second = NewSession::create(other, recordFor(other));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().osCode(), EEXIST);
  EXPECT_EQ(readSessionFile(paths.file)->instance, *instance);

  {
    Listening holder(paths.socket);
    ASSERT_FALSE((*created)->answered());
    EXPECT_EQ(modeOf(paths.file), 0600);
    created->reset();  // the start is done: the holder stands for the session now
    EXPECT_EQ(inspectEntry(tmp.path(), "work").state, EntryState::listening);
    EXPECT_EQ(removeIfStale(tmp.path(), "work"), EntryState::listening);
    EXPECT_FALSE(NewSession::create(other, recordFor(other)));
  }
  // The holder is gone (its socket file may stay behind).
  EXPECT_EQ(inspectEntry(tmp.path(), "work").state, EntryState::gone);
  EXPECT_EQ(listSessions(tmp.path()), (std::vector<std::string>{"work"}));

  auto missing = readSessionFile(tmp.path() + "/none.session");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().osCode(), ENOENT);
  EXPECT_EQ(inspectEntry(tmp.path(), "none").state, EntryState::missing);
}

// What a start that died, a holder that is gone and a damaged file leave
// behind is replaced by the next start, and only the files of that instance go.
TEST(SessionEntry, StaleEntriesAreReplacedWithTheFilesOfTheirInstanceOnly) {
  TempDir tmp;
  auto fileOf = [&](const std::string& name) { return tmp.path() + "/" + name; };
  auto touch = [&](const std::string& name) { std::ofstream(fileOf(name)) << "x"; };

  struct Case {
    const char* what;
    std::function<void(const SessionPaths&)> leave;
    EntryState state;
  } cases[] = {
      {"a start that died before its holder answered",
       [](const SessionPaths& p) { ASSERT_TRUE(NewSession::create(p, recordFor(p))); },
       EntryState::abandoned},
      {"a holder that is gone",
       [](const SessionPaths& p) {
         auto s = NewSession::create(p, recordFor(p));
         ASSERT_TRUE(s);
         ASSERT_FALSE((*s)->answered());
       },
       EntryState::gone},
      {"a damaged entry",
       [&](const SessionPaths& p) {
         std::ofstream(p.file) << "{\"socket\":\"/x\",\"secret\":\"zz\"}";
       },
       EntryState::damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionPaths old = sessionPaths(tmp.path(), "s", newInstance().value());
    c.leave(old);
    const std::string sub = "s." + old.instance + ".";
    for (const char* kept : {"1.out", "1.out.lost", "2.cmd"})
      touch(sub + kept);
    touch("s.sessionless.1.out");             // not a file of that instance
    touch("s.x." + old.instance + ".1.out");  // another session's ("s.x")
    Entry e = inspectEntry(tmp.path(), "s");
    EXPECT_EQ(e.state, c.state);
    EXPECT_TRUE(isStale(e.state));

    SessionPaths fresh = sessionPaths(tmp.path(), "s", newInstance().value());
    auto created = NewSession::create(fresh, recordFor(fresh));
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(readSessionFile(fresh.file)->instance, fresh.instance);
    if (c.state != EntryState::damaged) {
      for (const char* kept : {"1.out", "1.out.lost", "2.cmd"})
        EXPECT_EQ(modeOf(fileOf(sub + kept)), -1) << kept;
    }
    EXPECT_NE(modeOf(fileOf("s.sessionless.1.out")), -1);
    EXPECT_NE(modeOf(fileOf("s.x." + old.instance + ".1.out")), -1);
    (*created)->abandon();
    EXPECT_EQ(inspectEntry(tmp.path(), "s").state, EntryState::missing);
  }
}

// Many starts of one name at once: exactly one creates the entry.
TEST(SessionEntry, ConcurrentCreatesLeaveExactlyOneWinner) {
  TempDir tmp;
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race" + std::to_string(round);
    if (round % 2 == 1) {  // half the rounds race over a stale entry
      SessionPaths dead = sessionPaths(tmp.path(), name, newInstance().value());
      ASSERT_TRUE(NewSession::create(dead, recordFor(dead)));
    }
    std::vector<std::unique_ptr<NewSession>> won(6);
    std::vector<int> codes(won.size(), 0);
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < won.size(); ++i) {
      starts.emplace_back([&, i] {
        SessionPaths p = sessionPaths(tmp.path(), name, newInstance().value());
        auto r = NewSession::create(p, recordFor(p));
        if (r) {
          won[i] = std::move(*r);
        } else {
          codes[i] = r.error().osCode();
        }
      });
    }
    for (auto& t : starts)
      t.join();
    EXPECT_EQ(std::count_if(won.begin(), won.end(), [](auto& w) { return w != nullptr; }), 1);
    for (std::size_t i = 0; i < won.size(); ++i) {
      if (!won[i]) {
        EXPECT_EQ(codes[i], EEXIST);
      }
    }
    EXPECT_EQ(inspectEntry(tmp.path(), name).state, EntryState::starting);
  }
  // Only the entries are left: no temporary ones, no files of the losers.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().extension(), ".session") << e.path();
    ++files;
  }
  EXPECT_EQ(files, 20u);
}

TEST(SessionEntry, AttachedWhileAnyClientHoldsTheMark) {
  TempDir tmp;
  SessionPaths paths = sessionPaths(tmp.path(), "a", newInstance().value());
  EXPECT_FALSE(isAttached(paths));
  {
    AttachedMark first(paths);
    EXPECT_TRUE(isAttached(paths));
    EXPECT_TRUE(isAttached(paths));  // looking takes nothing
    {
      AttachedMark second(paths);
      EXPECT_TRUE(isAttached(paths));
    }
    EXPECT_TRUE(isAttached(paths));
  }
  EXPECT_FALSE(isAttached(paths));
}

TEST(ChannelRecord, KeepsAnyArgumentsAndTellsWhetherTheProcessRuns) {
  TempDir tmp;
  SessionPaths paths = sessionPaths(tmp.path(), "c", "ab");
  std::string path = paths.command(3);
  EXPECT_EQ(path, tmp.path() + "/c.ab.3.cmd");
  EXPECT_TRUE(readChannelRecord(path).argv.empty());
  std::vector<std::string> argv = {"sh", "-c", "echo \"a b\"\n", std::string("\x01\0z", 3)};
  ASSERT_FALSE(writeChannelRecord(path, argv, ::getpid()));
  ChannelRecord back = readChannelRecord(path);
  EXPECT_EQ(back.argv, argv);
  EXPECT_EQ(back.pid, ::getpid());
  EXPECT_TRUE(channelProcessRuns(back));
  EXPECT_EQ(modeOf(path), 0600);

  // A process that has ended, and one whose pid now belongs to another.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_FALSE(writeChannelRecord(paths.command(4), {"true"}, child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(channelProcessRuns(readChannelRecord(paths.command(4))));
  ChannelRecord reused = back;
  reused.processStart += 1;
  EXPECT_FALSE(channelProcessRuns(reused));

  EXPECT_EQ(recordedChannels(paths), (std::vector<std::uint32_t>{3, 4}));
  removeChannelFiles(paths, 3);
  EXPECT_EQ(recordedChannels(paths), (std::vector<std::uint32_t>{4}));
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

  removeChannelFiles(paths, 2);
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

// The frames of a spool as the attach reads them: "<text>" per Output, "|"
// per Gap.
std::string readable(const Bytes& spool) {
  std::string out;
  std::size_t at = 0;
  while (at + holder::frameHeaderSize <= spool.size()) {
    auto type = static_cast<std::uint8_t>(spool[at]);
    std::size_t len = 0;
    for (int i = 5; i < 9; ++i)
      len = len << 8 | static_cast<unsigned char>(spool[at + i]);
    if (at + holder::frameHeaderSize + len > spool.size()) return out + "<broken>";
    if (type == holder::FrameGap) out += "|";
    if (type == holder::FrameOutput) out += spool.substr(at + holder::frameHeaderSize, len);
    at += holder::frameHeaderSize + len;
  }
  return at == spool.size() ? out : out + "<broken>";
}

// A file size limit (as a full disk) for as long as it lives; writes past it
// fail with EFBIG instead of ending the program.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved_;
    l.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

// A write that fails keeps the whole frames before it, records the loss
// after them, and later output follows the mark; the spool stays readable.
TEST(Spool, AFailedWriteIsMarkedWhereItHappened) {
  TempDir tmp;
  std::string path = sessionPaths(tmp.path(), "s", "ab").spool(1);
  ASSERT_FALSE(spoolAppend(path, outputFrame(1, "before ")));
  {
    FileSizeLimit limit(4096);
    auto err = spoolAppend(path, outputFrame(1, "fits ") + outputFrame(1, std::string(8000, 'x')));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.osCode(), EFBIG) << err.text();
    // Nothing at all fits any more: the loss is still recorded once.
    EXPECT_TRUE(spoolAppend(path, outputFrame(1, std::string(8000, 'y'))));
  }
  ASSERT_FALSE(spoolAppend(path, outputFrame(1, "after")));
  auto got = spoolTake(path);
  ASSERT_TRUE(got);
  // The output of the frame cut short is kept as far as it arrived.
  EXPECT_THAT(readable(*got), testing::MatchesRegex("before fits x+\\|after"));
  EXPECT_LE(got->size(), 4096u + 2 * holder::frameHeaderSize + 5);

  // A loss with nothing after it is shown by the next take.
  {
    FileSizeLimit limit(0);
    EXPECT_TRUE(spoolAppend(path, outputFrame(1, "lost")));
  }
  EXPECT_EQ(readable(spoolTake(path).value()), "|");
  EXPECT_EQ(readable(spoolTake(path).value()), "");

  // Over the bound, a failed rewrite keeps what it wrote whole.
  const std::string chunk(262144, 'c');
  for (std::size_t i = 0; i < maxSpoolBytes / chunk.size(); ++i)
    ASSERT_FALSE(spoolAppend(path, outputFrame(1, chunk)));
  {
    FileSizeLimit limit(1000000);
    EXPECT_TRUE(spoolAppend(path, outputFrame(1, chunk)));
  }
  std::string shown = readable(spoolTake(path).value());
  EXPECT_EQ(shown.front(), '|');
  EXPECT_EQ(shown.back(), '|');
  EXPECT_EQ(shown.find("<broken>"), std::string::npos);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '|'), 2);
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
