// POSIX half of the platform parts of support.h: processes through /proc.
#ifdef _WIN32
#error "support_posix.cpp is for POSIX systems"
#endif

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "internal/testing/support.h"

namespace velmar::testing {

namespace {

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Processes whose parent is `pid`, zombies included.
int children(long pid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) ++n;
  }
  ::closedir(d);
  return n;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when unreadable.
long statusKiB(long pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace

bool unixSocketsMissing() {
  return false;
}

std::string nativePath(std::string path) {
  return path;
}

bool connectionRefused(const base::Error& err) {
  return err.osCode() == ECONNREFUSED;
}

ProcessUsage processUsage(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {countEntries(proc + "/fd"), countEntries(proc + "/task"), children(pid)};
}

long residentKiB(long pid) {
  return statusKiB(pid, "VmRSS");
}

long peakResidentKiB(long pid) {
  return statusKiB(pid, "VmHWM");
}

void killProcess(long pid) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool processRunning(long pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace velmar::testing
