#include "cmd/velmar-client/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/quote.h"
#include "internal/platform/file.h"
#include "internal/platform/program.h"
#include "internal/proctree/procfs_posix.h"

namespace velmar::client {
namespace {

using base::Error;
using base::quote;
using platform::File;

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kEntrySuffix = ".session";
constexpr std::string_view kNewSuffix = ".new";
constexpr std::string_view kLostSuffix = ".lost";
constexpr std::size_t kInstanceBytes = 4;  // 8 hex digits: the socket path stays short

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool fromHex(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Instance tokens become parts of file names: lower-case hex digits only.
bool validInstance(std::string_view s) {
  return !s.empty() && s.size() <= 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return hexDigit(c) >= 0; });
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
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

// Writes `data` at `offset`; `written` tells how much of it arrived, also on failure.
Error writeAt(int fd, off_t offset, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + written, data.size() - written,
                         offset + static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno, "write");
    written += static_cast<std::size_t>(n);
  }
  return {};
}

bool sameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// ---------------------------------------------------------------------------
// Entry locks. An owner (the start that created an entry, or a command
// removing a stale one) holds flock's exclusive lock; a look that must not
// disturb anyone tries a shared lock and lets it go at once.

enum class Grab { locked, held, missing, failed };

// The entry at `path`, locked exclusively by this process, when nobody else
// holds it; a brief look by another command is waited out.
Grab grabEntry(const std::string& path, File& out, int& openErrno) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(2ms);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      openErrno = errno;
      return errno == ENOENT ? Grab::missing : Grab::failed;
    }
    File f(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return Grab::failed;
      continue;
    }
    if (!sameFile(fd, path)) continue;  // replaced while we opened it
    out = std::move(f);
    return Grab::locked;
  }
  return Grab::held;
}

// Whether an owner holds the entry now, without taking it from anyone.
bool entryHeld(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  return false;
}

Error parseRecord(const Bytes& text, SessionRecord& r) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  bool ok = doc.is_object() && doc.contains("socket") && doc["socket"].is_string() &&
            doc.contains("secret") && doc["secret"].is_string();
  if (ok) {
    r.socket = doc["socket"].get<std::string>();
    ok = !r.socket.empty() && fromHex(doc["secret"].get<std::string>(), r.secret) &&
         !r.secret.empty();
    if (doc.contains("singleChannel") && doc["singleChannel"].is_boolean()) {
      r.singleChannel = doc["singleChannel"].get<bool>();
    }
    if (doc.contains("instance")) {
      ok = ok && doc["instance"].is_string() && validInstance(doc["instance"].get<std::string>());
      if (ok) r.instance = doc["instance"].get<std::string>();
    }
    if (doc.contains("created") && doc["created"].is_number_integer()) {
      r.created = doc["created"].get<std::int64_t>();
    }
  }
  return ok ? Error() : Error("is damaged");
}

Error readRecord(int fd, const std::string& path, SessionRecord& r) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::os(errno, "stat session file " + path);
  if (!S_ISREG(st.st_mode)) return Error("session file " + path + " is not a regular file");
  Bytes text;
  if (auto err = readAll(fd, text)) return err.wrap("read session file " + path);
  if (auto err = parseRecord(text, r)) return Error("session file " + path + " " + err.message());
  if (r.created == 0) r.created = st.st_mtime;
  return {};
}

// Whether a holder accepts connections at `socket`: only a refusal or a
// missing socket file count as no; a full backlog or anything unclear is yes.
bool listening(const std::string& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return false;  // nothing can listen there
  socket.copy(addr.sun_path, socket.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return !(err == ECONNREFUSED || err == ENOENT);
}

// The state of an entry that this process holds (or that nobody else held a
// moment ago).
EntryState classify(int fd, const std::string& path, SessionRecord& record, Error& error) {
  if (auto err = readRecord(fd, path, record)) {
    error = err;
    return EntryState::damaged;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0) return EntryState::abandoned;
  return listening(record.socket) ? EntryState::listening : EntryState::gone;
}

// Every file of an instance but the entry. Only names this client makes are
// removed: nothing the entry says is used as a path.
void removeInstanceFiles(const SessionPaths& paths) {
  for (const std::string* p : {&paths.socket, &paths.marker, &paths.attached}) {
    ::unlink(p->c_str());
  }
  std::string prefix = paths.name + "." + (paths.instance.empty() ? "" : paths.instance + ".");
  DIR* d = ::opendir(paths.dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.substr(0, std::min(n.size(), prefix.size())) != prefix) continue;
    std::string_view rest = n.substr(prefix.size());
    // The attach's claim on the connection (see claim.h).
    if (rest == "lock" || rest == "token" || rest == "live") {
      ::unlinkat(::dirfd(d), std::string(n).c_str(), 0);
      continue;
    }
    for (std::string_view suffix : {".out", ".out.lost", ".cmd", ".screen"}) {
      if (endsWith(rest, suffix) && allDigits(rest.substr(0, rest.size() - suffix.size()))) {
        ::unlinkat(::dirfd(d), std::string(n).c_str(), 0);
        break;
      }
    }
  }
  ::closedir(d);
}

// Temporary entries of starts that died before they linked theirs (nobody
// holds them). One that a start is still writing is locked.
void removeLeftoverNewEntries(const std::string& dir, const std::string& name,
                              const std::string& own) {
  std::string prefix = name + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() <= prefix.size() + kNewSuffix.size() || n.substr(0, prefix.size()) != prefix ||
        !endsWith(n, kNewSuffix) || dir + "/" + std::string(n) == own) {
      continue;
    }
    if (!validInstance(n.substr(prefix.size(), n.size() - prefix.size() - kNewSuffix.size()))) {
      continue;
    }
    std::string path = dir + "/" + std::string(n);
    File f;
    int ignored = 0;
    if (grabEntry(path, f, ignored) == Grab::locked) ::unlink(path.c_str());
  }
  ::closedir(d);
}

std::uint32_t be32(const char* p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The length of the longest run of whole frames at the start of `data` that
// fits in `limit` bytes.
std::size_t wholeFrames(std::string_view data, std::size_t limit) {
  std::size_t end = 0;
  while (end + holder::frameHeaderSize <= data.size()) {
    std::size_t next = end + holder::frameHeaderSize + be32(data.data() + end + 5);
    if (next > limit || next > data.size()) break;
    end = next;
  }
  return end;
}

// An open spool, locked against the other commands of the same user.
base::Result<File> openLocked(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0),
                  0600);
  if (fd < 0) return Error::os(errno, "open " + path);
  File f(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Error::os(errno, "lock " + path);
  }
  return f;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Records that output was lost after what the spool holds now. A file of no
// size: making it takes no data space and no descriptor.
Error markLost(const std::string& spool) {
  std::string flag = spool + std::string(kLostSuffix);
  if (::mknod(flag.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) {
    return Error::os(errno, "record the loss in " + flag);
  }
  return {};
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
  return dir + "/" + name + "." + (instance.empty() ? "" : instance + ".") +
         std::to_string(channel) + ".out";
}

std::string SessionPaths::command(std::uint32_t channel) const {
  return dir + "/" + name + "." + (instance.empty() ? "" : instance + ".") +
         std::to_string(channel) + ".cmd";
}

SessionPaths sessionPaths(const std::string& dir, const std::string& name,
                          const std::string& instance) {
  std::string entry = dir + "/" + name;
  std::string base = instance.empty() ? entry : entry + "." + instance;
  return SessionPaths{dir,
                      name,
                      entry + std::string(kEntrySuffix),
                      instance,
                      base + ".sock",
                      base + ".ended",
                      base + ".attached"};
}

SessionPaths sessionPaths(const std::string& dir, const std::string& name,
                          const SessionRecord& record) {
  return sessionPaths(dir, name, record.instance);
}

base::Result<SessionRecord> readSessionFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::os(errno, "open session file " + path);
  File f(fd);
  SessionRecord r;
  if (auto err = readRecord(fd, path, r)) return err;
  return r;
}

base::Result<std::string> newInstance() {
  auto bytes = newSecret();
  if (!bytes) return bytes.error();
  return toHex(std::string_view(*bytes).substr(0, kInstanceBytes));
}

base::Result<std::unique_ptr<NewSession>> NewSession::create(const SessionPaths& paths,
                                                             const SessionRecord& record) {
  nlohmann::json doc = {{"socket", record.socket},
                        {"secret", toHex(record.secret)},
                        {"singleChannel", record.singleChannel},
                        {"instance", record.instance},
                        {"created", record.created}};
  const std::string text = doc.dump() + "\n";
  const std::string temp =
      paths.dir + "/" + paths.name + "." + record.instance + std::string(kNewSuffix);
  removeLeftoverNewEntries(paths.dir, paths.name, temp);

  // Written and locked under a name of its own, then linked into place: the
  // entry appears complete and held, and a link never replaces anything.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0400);
    if (fd < 0) return Error::os(errno, "create session file " + temp);
    File f(fd);
    std::size_t written = 0;
    Error err;
    if (::flock(fd, LOCK_EX) != 0) {
      err = Error::os(errno, "lock");
    } else {
      err = writeAt(fd, 0, text, written);
    }
    if (err) {
      ::unlink(temp.c_str());
      return err.wrap("write session file " + temp);
    }
    for (int tries = 0; tries < 5; ++tries) {
      if (::link(temp.c_str(), paths.file.c_str()) == 0) {
        ::unlink(temp.c_str());
        return std::unique_ptr<NewSession>(new NewSession(paths, static_cast<int>(f.release())));
      }
      if (errno == ENOENT) break;  // our temporary entry was taken for a leftover: write it again
      if (errno != EEXIST) {
        int e = errno;
        ::unlink(temp.c_str());
        return Error::os(e, "create session file " + paths.file);
      }
      EntryState found = removeIfStale(paths.dir, paths.name);
      if (found != EntryState::missing && !isStale(found)) {
        ::unlink(temp.c_str());
        return Error::os(EEXIST, "session " + quote(paths.name) + " exists");
      }
    }
    if (::access(temp.c_str(), F_OK) == 0) break;  // stale entries that keep coming back
  }
  ::unlink(temp.c_str());
  return Error::os(EEXIST, "session " + quote(paths.name) + " exists");
}

NewSession::~NewSession() {
  if (fd_ >= 0) ::close(fd_);
}

Error NewSession::answered() {
  if (::fchmod(fd_, 0600) != 0) return Error::os(errno, "mark session file " + paths_.file);
  return {};
}

void NewSession::abandon() {
  if (sameFile(fd_, paths_.file)) ::unlink(paths_.file.c_str());
  removeInstanceFiles(paths_);
}

Entry inspectEntry(const std::string& dir, const std::string& name) {
  Entry e;
  std::string path = sessionPaths(dir, name).file;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return e;
    e.state = EntryState::damaged;
    e.error = Error::os(errno, "open session file " + path);
    return e;
  }
  File f(fd);
  if (entryHeld(fd)) {
    e.state = EntryState::starting;
    (void)readRecord(fd, path, e.record);  // complete from the start: it was linked so
    return e;
  }
  e.state = classify(fd, path, e.record, e.error);
  return e;
}

EntryState removeIfStale(const std::string& dir, const std::string& name) {
  SessionPaths named = sessionPaths(dir, name);
  File f;
  int openErrno = 0;
  switch (grabEntry(named.file, f, openErrno)) {
    case Grab::missing:
      return EntryState::missing;
    case Grab::held:
      return EntryState::starting;
    case Grab::failed:
      return EntryState::listening;  // not ours to judge: leave it
    case Grab::locked:
      break;
  }
  int fd = static_cast<int>(f.get());
  SessionRecord record;
  Error error;
  EntryState state = classify(fd, named.file, record, error);
  if (!isStale(state)) return state;
  // Held by this process and still the entry of that name: nobody else
  // removes or replaces it meanwhile.
  ::unlink(named.file.c_str());
  if (state != EntryState::damaged) removeInstanceFiles(sessionPaths(dir, name, record));
  return state;
}

void removeSessionFiles(const SessionPaths& paths) {
  File f;
  int openErrno = 0;
  if (grabEntry(paths.file, f, openErrno) == Grab::locked) {
    SessionRecord record;
    if (!readRecord(static_cast<int>(f.get()), paths.file, record) &&
        record.instance == paths.instance) {
      ::unlink(paths.file.c_str());
    }
  }
  removeInstanceFiles(paths);
}

void removeChannelFiles(const SessionPaths& paths, std::uint32_t channel) {
  ::unlink(paths.spool(channel).c_str());
  ::unlink((paths.spool(channel) + std::string(kLostSuffix)).c_str());
  ::unlink(paths.command(channel).c_str());
}

std::vector<std::string> listSessions(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() > kEntrySuffix.size() && endsWith(n, kEntrySuffix)) {
        std::string name(n.substr(0, n.size() - kEntrySuffix.size()));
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

// Open file description locks: a look at them takes nothing, so two looks
// never see each other as an attached client.
AttachedMark::AttachedMark(const SessionPaths& paths) {
  fd_ = ::open(paths.attached.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd_ < 0) return;
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  while (::fcntl(fd_, F_OFD_SETLKW, &l) != 0 && errno == EINTR) {
  }
}

AttachedMark::~AttachedMark() {
  if (fd_ >= 0) ::close(fd_);
}

bool isAttached(const SessionPaths& paths) {
  int fd = ::open(paths.attached.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  bool attached = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return attached;
}

Error spoolAppend(const std::string& path, std::string_view frames) {
  if (frames.empty()) return {};
  auto file = openLocked(path, true);
  if (!file) {
    // Nothing of it is kept; say so where the next take looks.
    Error err = file.error();
    if (auto mark = markLost(path)) return err.wrap(mark.text());
    return err;
  }
  int fd = static_cast<int>(file->get());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::os(errno, "stat " + path);
  auto size = static_cast<std::size_t>(st.st_size);

  // A loss recorded by an earlier failure goes in front of what follows it.
  const std::string flag = path + std::string(kLostSuffix);
  const bool lostBefore = exists(flag);
  Bytes data;
  if (lostBefore) holder::appendFrame(data, holder::FrameGap, be32(frames.data() + 1), {});
  data.append(frames);

  off_t at = static_cast<off_t>(size);
  if (size + data.size() > maxSpoolBytes) {
    // Over the bound: keep the newest whole frames behind one Gap, written
    // over the old content from the start (the file shrinks or grows at its end).
    Bytes all;
    if (auto err = readAll(fd, all)) return err.wrap("spool " + path);
    all.resize(wholeFrames(all, all.size()));  // a damaged tail is not kept
    all.append(data);
    std::size_t keepFrom = all.size();
    for (std::size_t s = 0; s + holder::frameHeaderSize <= all.size();
         s += holder::frameHeaderSize + be32(all.data() + s + 5)) {
      if (all.size() - s + holder::frameHeaderSize <= maxSpoolBytes) {
        keepFrom = s;
        break;
      }
    }
    keepFrom = std::min(keepFrom, all.size());
    data.clear();
    if (keepFrom == all.size() || static_cast<std::uint8_t>(all[keepFrom]) != holder::FrameGap) {
      holder::appendFrame(data, holder::FrameGap, be32(frames.data() + 1), {});
    }
    data.append(all, keepFrom);
    at = 0;
  }

  std::size_t written = 0;
  Error err = writeAt(fd, at, data, written);
  if (!err && at == 0 && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    err = Error::os(errno, "truncate");
  }
  if (!err) {
    if (lostBefore) ::unlink(flag.c_str());
    return {};
  }
  // Keep what arrived whole and mark the loss after it (an earlier loss that
  // did not make it into the file is still marked by the same flag).
  std::size_t kept = wholeFrames(data, written);
  if (written > kept + holder::frameHeaderSize &&
      static_cast<std::uint8_t>(data[kept]) == holder::FrameOutput) {
    // The output that did arrive of a frame cut short is kept as a shorter
    // frame: its length is rewritten in place, which needs no space.
    std::uint32_t arrived = static_cast<std::uint32_t>(written - kept - holder::frameHeaderSize);
    const char length[4] = {static_cast<char>(arrived >> 24), static_cast<char>(arrived >> 16),
                            static_cast<char>(arrived >> 8), static_cast<char>(arrived)};
    std::size_t put = 0;
    if (!writeAt(fd, at + static_cast<off_t>(kept + 5), std::string_view(length, 4), put)) {
      kept = written;
    }
  }
  if (lostBefore && kept == holder::frameHeaderSize) kept = 0;  // only that Gap: the flag stays
  (void)::ftruncate(fd, at + static_cast<off_t>(kept));
  err = err.wrap("spool " + path);
  if (auto mark = markLost(path)) return err.wrap(mark.text());
  return err;
}

base::Result<Bytes> spoolTake(const std::string& path) {
  const std::string flag = path + std::string(kLostSuffix);
  auto file = openLocked(path, false);
  if (!file) {
    if (file.error().osCode() != ENOENT) return file.error();
    Bytes none;
    if (::unlink(flag.c_str()) == 0) holder::appendFrame(none, holder::FrameGap, 0, {});
    return none;
  }
  int fd = static_cast<int>(file->get());
  Bytes all;
  if (auto err = readAll(fd, all)) return err.wrap("read spool " + path);
  if (::ftruncate(fd, 0) != 0) return Error::os(errno, "truncate " + path);
  std::size_t whole = wholeFrames(all, all.size());
  bool lost = whole < all.size();
  all.resize(whole);
  lost = ::unlink(flag.c_str()) == 0 || lost;
  if (lost) {
    std::uint32_t channel = all.size() >= holder::frameHeaderSize ? be32(all.data() + 1) : 0;
    holder::appendFrame(all, holder::FrameGap, channel, {});
  }
  return all;
}

namespace {

// The start time of a process in clock ticks since boot; 0 when it is not
// running or cannot be read.
std::uint64_t processStartTime(std::int64_t pid) {
  if (pid <= 0) return 0;
  auto st = proctree::readProcStat(static_cast<pid_t>(pid));
  return st && !st->ended() ? st->startTicks : 0;
}

}  // namespace

Error writeChannelRecord(const std::string& path, const std::vector<std::string>& argv,
                         std::int64_t pid) {
  nlohmann::json doc = {{"argv", argv}, {"pid", pid}, {"processStart", processStartTime(pid)}};
  std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::os(errno, "create " + path);
  File f(fd);
  if (auto err = f.writeAll(text)) return err.wrap("write " + path);
  return f.close().wrap("write " + path);
}

ChannelRecord readChannelRecord(const std::string& path) {
  ChannelRecord r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return r;
  File f(fd);
  Bytes text;
  if (readAll(fd, text)) return r;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return r;
  if (doc.contains("argv") && doc["argv"].is_array()) {
    for (const auto& a : doc["argv"]) {
      if (a.is_string()) r.argv.push_back(a.get<std::string>());
    }
  }
  if (doc.contains("pid") && doc["pid"].is_number_integer()) r.pid = doc["pid"].get<std::int64_t>();
  if (doc.contains("processStart") && doc["processStart"].is_number_unsigned()) {
    r.processStart = doc["processStart"].get<std::uint64_t>();
  }
  return r;
}

bool channelProcessRuns(const ChannelRecord& record) {
  return record.processStart != 0 && processStartTime(record.pid) == record.processStart;
}

std::vector<std::uint32_t> recordedChannels(const SessionPaths& paths) {
  std::vector<std::uint32_t> ids;
  std::string prefix = paths.name + "." + (paths.instance.empty() ? "" : paths.instance + ".");
  constexpr std::string_view suffix = ".cmd";
  if (DIR* d = ::opendir(paths.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() <= prefix.size() + suffix.size() || n.substr(0, prefix.size()) != prefix ||
          !endsWith(n, suffix)) {
        continue;
      }
      std::string_view id = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
      if (allDigits(id) && id.size() <= 10)
        ids.push_back(static_cast<std::uint32_t>(std::stoul(std::string(id))));
    }
    ::closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace velmar::client
