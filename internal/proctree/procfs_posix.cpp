// Linux /proc readers for the process layer.
#ifdef _WIN32
#error "procfs_posix.cpp is for POSIX systems"
#endif

#include "internal/proctree/procfs_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/platform/file.h"

namespace velmar::proctree {
namespace {

// 1601-01-01 to 1970-01-01 in 100-ns ticks.
constexpr std::uint64_t unixEpochTicks = 116444736000000000ULL;
constexpr std::uint64_t ticksPerSecond = 10000000ULL;

base::Result<std::string> readSmallFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Error::os(errno, std::string("open ") + path);
  platform::File file(fd);
  std::string text;
  char buf[4096];
  for (;;) {
    auto got = file.read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return text;
    text.append(buf, *got);
  }
}

// The fields up to the start time fit in this: 22 numbers of at most 20
// digits and a command name of at most 64 bytes. Whatever follows is cut off.
constexpr std::size_t statPrefixSize = 1024;

// Reads the start of `name` (relative to `dir`, or absolute) into `buf`.
// Returns the bytes read, or -1 with errno set.
ssize_t readStatPrefix(int dir, const char* name, char (&buf)[statPrefixSize]) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  errno = err;
  return got;
}

template <class T>
bool parseNumber(std::string_view field, T& out) {
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

struct BootTime {
  std::uint64_t seconds = 0;
  long ticksPerSecond = 0;
  base::Error err;
};

// The boot time is read once per process: the kernel derives btime from the
// wall clock, so re-reading it after a clock change would move every
// creation time this process reports.
const BootTime& bootTime() {
  static const BootTime boot = [] {
    BootTime b;
    b.ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (b.ticksPerSecond <= 0) {
      b.err = base::Error("clock ticks per second unknown");
      return b;
    }
    auto text = readSmallFile("/proc/stat");
    if (!text) {
      b.err = text.error();
      return b;
    }
    std::string_view rest = *text;
    for (;;) {
      auto eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      if (line.substr(0, 6) == "btime " && parseNumber(line.substr(6), b.seconds)) return b;
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 1);
    }
    b.err = base::Error("no btime in /proc/stat");
    return b;
  }();
  return boot;
}

}  // namespace

base::Result<ProcStat> parseProcStat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Error("malformed process stat");
  }
  ProcStat st;
  std::string_view pidField = text.substr(0, open);
  while (!pidField.empty() && pidField.back() == ' ')
    pidField.remove_suffix(1);
  if (!parseNumber(pidField, st.pid)) return base::Error("malformed process stat");

  // Fields after the name, numbered as in proc(5): 3 state, 4 ppid, 5 pgrp,
  // 6 session, 8 tpgid, 22 starttime.
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  bool haveStart = false;
  while (!rest.empty() && !haveStart) {
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    auto end = rest.find_first_of(" \n");
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (value.empty()) break;
    ++field;
    bool ok = true;
    switch (field) {
      case 3:
        st.state = value.front();
        break;
      case 4:
        ok = parseNumber(value, st.parentPid);
        break;
      case 5:
        ok = parseNumber(value, st.group);
        break;
      case 6:
        ok = parseNumber(value, st.session);
        break;
      case 8:
        ok = parseNumber(value, st.terminalGroup);
        break;
      case 22:
        ok = parseNumber(value, st.startTicks);
        haveStart = true;
        break;
      default:
        break;
    }
    if (!ok) return base::Error("malformed process stat");
  }
  if (!haveStart) return base::Error("malformed process stat");
  return st;
}

base::Result<ProcStat> readProcStat(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char buf[statPrefixSize];
  const ssize_t got = readStatPrefix(AT_FDCWD, path, buf);
  if (got < 0) return base::Error::os(errno, std::string("open ") + path);
  return parseProcStat(std::string_view(buf, static_cast<std::size_t>(got)));
}

base::Error scanProcesses(const std::function<void(const ProcStat&)>& visit) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return base::Error::os(errno, "open /proc");
  const int dirFd = ::dirfd(dir);
  char name[32];
  char buf[statPrefixSize];
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* digits = entry->d_name;
    if (*digits < '1' || *digits > '9') continue;  // not a process: ".", "self", "sys", ...
    const std::size_t length = std::strlen(digits);
    if (length + sizeof "/stat" > sizeof name) continue;
    // The terminator comes with "/stat" on the next line.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(name, digits, length);
    std::memcpy(name + length, "/stat", sizeof "/stat");
    const ssize_t got = readStatPrefix(dirFd, name, buf);
    // A process that ended since the directory was read is simply absent.
    if (got > 0) {
      auto st = parseProcStat(std::string_view(buf, static_cast<std::size_t>(got)));
      if (st) visit(*st);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Error::os(err, "read /proc");
  return {};
}

base::Result<CreationTime> creationTime(std::uint64_t startTicks) {
  const BootTime& boot = bootTime();
  if (boot.err) return boot.err;
  const auto hz = static_cast<std::uint64_t>(boot.ticksPerSecond);
  return unixEpochTicks + boot.seconds * ticksPerSecond + startTicks / hz * ticksPerSecond +
         startTicks % hz * ticksPerSecond / hz;
}

std::optional<std::uint64_t> startTicksBetween(std::uint64_t bootNanosBefore,
                                               std::uint64_t bootNanosAfter) {
  const BootTime& boot = bootTime();
  // Exact only where a tick is a whole number of nanoseconds.
  if (boot.err || 1000000000 % boot.ticksPerSecond != 0) return std::nullopt;
  const auto tick = static_cast<std::uint64_t>(1000000000 / boot.ticksPerSecond);
  if (bootNanosBefore / tick != bootNanosAfter / tick) return std::nullopt;
  return bootNanosAfter / tick;
}

}  // namespace velmar::proctree
