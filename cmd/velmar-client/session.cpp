#include "cmd/velmar-client/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/quote.h"
#include "internal/platform/file.h"
#include "internal/platform/program.h"

namespace velmar::client {
namespace {

using base::Error;
using base::quote;
using platform::File;

constexpr char kHex[] = "0123456789abcdef";

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

bool fromHex(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

Error checkPrivateDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::os(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode)) return Error("runtime directory " + quote(dir) + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    return Error("runtime directory " + quote(dir) + " belongs to another user");
  }
  if ((st.st_mode & 077) != 0) {
    return Error("runtime directory " + quote(dir) +
                 " is open to other users (make it mode 0700: chmod 700 " + dir + ")");
  }
  return {};
}

Error readAll(int fd, Bytes& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno, "read");
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error writeAt(int fd, off_t offset, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno, "write");
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

// An open spool, locked against the other commands of the same user.
base::Result<File> openLocked(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return Error::os(errno, "open " + path);
  File f(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Error::os(errno, "lock " + path);
  }
  return f;
}

std::uint32_t be32(const char* p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

base::Result<std::string> runtimeDirectory(bool create) {
  std::string dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    dir = std::string(xdg) + "/velmar";
  } else {
    std::string home = platform::homeDirectory();
    if (home.empty()) return Error("no runtime directory: neither XDG_RUNTIME_DIR nor HOME is set");
    dir = home + "/.velmar";
  }
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::os(errno, "create runtime directory " + dir);
  }
  if (!create) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return dir;  // no sessions yet
  }
  if (auto err = checkPrivateDirectory(dir)) return err;
  return dir;
}

Error checkSessionName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64 && name[0] != '.';
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-');
  }
  if (ok) return {};
  return Error("invalid session name " + quote(name) +
               ": use up to 64 letters, digits, '.', '_' and '-', not starting with '.'");
}

std::string SessionPaths::spool(std::uint32_t channel) const {
  return dir + "/" + name + "." + std::to_string(channel) + ".out";
}

SessionPaths sessionPaths(const std::string& dir, const std::string& name) {
  std::string base = dir + "/" + name;
  return SessionPaths{dir, name, base + ".session", base + ".sock", base + ".ended"};
}

Error writeSessionFile(const std::string& path, const SessionRecord& record) {
  nlohmann::json doc = {{"socket", record.socket},
                        {"secret", toHex(record.secret)},
                        {"singleChannel", record.singleChannel}};
  std::string text = doc.dump() + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::os(errno, "create session file " + path);
  File f(fd);
  if (auto err = f.writeAll(text)) {
    ::unlink(path.c_str());
    return err.wrap("write session file " + path);
  }
  if (auto err = f.close()) {
    ::unlink(path.c_str());
    return err.wrap("write session file " + path);
  }
  return {};
}

base::Result<SessionRecord> readSessionFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::os(errno, "open session file " + path);
  File f(fd);
  Bytes text;
  if (auto err = readAll(fd, text)) return err.wrap("read session file " + path);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  SessionRecord r;
  bool ok = doc.is_object() && doc.contains("socket") && doc["socket"].is_string() &&
            doc.contains("secret") && doc["secret"].is_string();
  if (ok) {
    r.socket = doc["socket"].get<std::string>();
    ok = !r.socket.empty() && fromHex(doc["secret"].get<std::string>(), r.secret) &&
         !r.secret.empty();
    if (doc.contains("singleChannel") && doc["singleChannel"].is_boolean()) {
      r.singleChannel = doc["singleChannel"].get<bool>();
    }
  }
  if (!ok) return Error("session file " + path + " is damaged");
  return r;
}

void removeSessionFiles(const SessionPaths& paths) {
  ::unlink(paths.file.c_str());
  ::unlink(paths.socket.c_str());
  ::unlink(paths.marker.c_str());
  std::string prefix = paths.name + ".";
  if (DIR* d = ::opendir(paths.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() > prefix.size() + 4 && n.substr(0, prefix.size()) == prefix &&
          n.substr(n.size() - 4) == ".out") {
        std::string_view mid = n.substr(prefix.size(), n.size() - prefix.size() - 4);
        if (std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          ::unlink((paths.dir + "/" + std::string(n)).c_str());
        }
      }
    }
    ::closedir(d);
  }
}

std::vector<std::string> listSessions(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      constexpr std::string_view suffix = ".session";
      if (n.size() > suffix.size() && n.substr(n.size() - suffix.size()) == suffix) {
        std::string name(n.substr(0, n.size() - suffix.size()));
        if (!checkSessionName(name)) names.push_back(name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<Bytes> newSecret() {
  Bytes secret(secretSize, '\0');
  std::size_t got = 0;
  while (got < secret.size()) {
    ssize_t n = ::getrandom(secret.data() + got, secret.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno, "read random bytes");
    got += static_cast<std::size_t>(n);
  }
  return secret;
}

Error spoolAppend(const std::string& path, std::string_view frames) {
  if (frames.empty()) return {};
  auto file = openLocked(path, true);
  if (!file) return file.error();
  int fd = static_cast<int>(file->get());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::os(errno, "stat " + path);
  auto size = static_cast<std::size_t>(st.st_size);
  if (size + frames.size() <= maxSpoolBytes) {
    return writeAt(fd, static_cast<off_t>(size), frames).wrap("spool " + path);
  }

  // Over the bound: keep the newest whole frames and put a Gap in front.
  Bytes all;
  if (auto err = readAll(fd, all)) return err.wrap("spool " + path);
  all.append(frames);
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + holder::frameHeaderSize <= all.size();) {
    starts.push_back(at);
    at += holder::frameHeaderSize + be32(all.data() + at + 5);
  }
  std::size_t keepFrom = all.size();
  for (std::size_t s : starts) {
    if (all.size() - s + holder::frameHeaderSize <= maxSpoolBytes) {
      keepFrom = s;
      break;
    }
  }
  std::uint32_t channel = starts.empty() ? 0 : be32(all.data() + 1);
  Bytes kept;
  keepFrom = std::min(keepFrom, all.size());
  if (keepFrom == all.size() || static_cast<std::uint8_t>(all[keepFrom]) != holder::FrameGap) {
    holder::appendFrame(kept, holder::FrameGap, channel, {});
  }
  kept.append(all, keepFrom);
  if (::ftruncate(fd, 0) != 0) return Error::os(errno, "truncate " + path);
  return writeAt(fd, 0, kept).wrap("spool " + path);
}

base::Result<Bytes> spoolTake(const std::string& path) {
  auto file = openLocked(path, false);
  if (!file) {
    if (file.error().osCode() == ENOENT) return Bytes();
    return file.error();
  }
  int fd = static_cast<int>(file->get());
  Bytes all;
  if (auto err = readAll(fd, all)) return err.wrap("read spool " + path);
  if (::ftruncate(fd, 0) != 0) return Error::os(errno, "truncate " + path);
  return all;
}

}  // namespace velmar::client
