// Test support: scaled timeouts, temporary directories, probes of the
// sockets (Wine has no Unix-domain sockets: test programs use a stand-in),
// and what a process holds.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmar::testing {

// `base` multiplied by VELMAR_TEST_TIMEOUT_SCALE (a positive number, 1 when
// unset or unreadable). Every wait of a test is bounded by such a value.
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// True when this program's sockets can be listened on and connected to
// here: AF_UNIX, or the test transport that stands in for it. Probed once
// per process.
bool unixSocketsWork();

// True when the system has no AF_UNIX sockets, so that the sockets of test
// programs, and of the holder's test build, are the loopback stand-in
// (Windows under Wine). Probed once per process.
bool unixSocketsMissing();

// `path` as a program of this build names it: on Windows, a path of the
// POSIX build host (a cross build run under Wine) becomes one on drive Z:,
// where Wine mounts the host's root. Unchanged everywhere else.
std::string nativePath(std::string path);

// Whether `err`, from a connect, says that nobody listens (yet) where the
// socket file is.
bool connectionRefused(const base::Error& err);

// What a running process holds, for leak checks: open descriptors (on
// Windows, handles), threads, and child processes (on POSIX, zombies
// included: an unreaped child is a leak).
struct ProcessUsage {
  int files = 0;
  int threads = 0;
  int children = 0;
  bool operator==(const ProcessUsage&) const = default;
};
ProcessUsage processUsage(long pid);

// The process's resident memory in KiB, now and at its peak; -1 when it
// cannot be read.
long residentKiB(long pid);
long peakResidentKiB(long pid);

// Ends the process `pid` at once; nothing when it has ended.
void killProcess(long pid);
// Whether the process `pid` runs (on POSIX, a zombie does not).
bool processRunning(long pid);

// A fresh, empty directory, removed with its contents by the destructor.
// Its path is short, so that socket paths inside it fit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path()/name as a string.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, replacing what was there.
void writeFile(const std::string& path, std::string_view content);
// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace velmar::testing
