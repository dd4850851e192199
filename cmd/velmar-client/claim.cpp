/*
 * Arbitrates between client processes through small files whose paths all derive from one base
 * name. Locks are non-blocking flock() attempts, and the waiting variant repeats them until a
 * deadline. Ownership of a session is a random token: claiming writes it through the atomic file
 * replacement, and later checks read the file back and compare it with the copy in memory.
 */
#include "cmd/velmar-client/claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velmar::client {
namespace {

using namespace std::chrono_literals;
using base::Error;

base::Result<platform::File> openLockFile(const std::string& path, bool create) {
  // Close-on-exec matters for the lock: flock() belongs to the open file description, so a program
  // inheriting the descriptor would keep the lock held.
  int fd = ::open(path.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                  0600);
  if (fd < 0) return Error::os(errno, "open " + path);
  return platform::File(fd);
}

std::string readToken(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  platform::File f(fd);
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // One read is enough, as a token is a pid, a space, 16 hex digits and a newline, well under 128
  // bytes. Failure and an empty file both give "".
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string instanceBase(const SessionPaths& paths) {
  return paths.dir + "/" + paths.name + (paths.instance.empty() ? "" : "." + paths.instance);
}

std::string connectionLockPath(const SessionPaths& paths) {
  return instanceBase(paths) + ".lock";
}

std::string attachTokenPath(const SessionPaths& paths) {
  return instanceBase(paths) + ".token";
}

std::string liveLockPath(const SessionPaths& paths) {
  return instanceBase(paths) + ".live";
}

base::Result<std::optional<FileLock>> FileLock::tryTake(const std::string& path, Mode mode,
                                                        bool create) {
  auto file = openLockFile(path, create);
  if (!file) return file.error();
  const int op = (mode == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(static_cast<int>(file->get()), op) == 0) {
      return std::optional<FileLock>(FileLock(std::move(*file)));
    }
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return Error::os(errno, "lock " + path);
  }
}

base::Result<FileLock> FileLock::take(const std::string& path, Mode mode,
                                      LockClock::time_point deadline, bool create) {
  // flock() has no timeout: attempts with a pause that grows to 20 ms.
  for (auto pause = 1ms;; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    // Trying before looking at the clock gives even an expired deadline one attempt. Pauses run 1,
    // 2, 4, 8, 16, then 20 ms.
    auto lock = tryTake(path, mode, create);
    if (!lock) return lock.error();
    if (*lock) return std::move(**lock);
    if (LockClock::now() >= deadline) {
      return Error("another velmar-client holds " + path, base::ErrorKind::timeout);
    }
    std::this_thread::sleep_for(pause);
  }
}

base::Result<AttachToken> AttachToken::claim(const SessionPaths& paths) {
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return Error::os(errno, "read random bytes");
  }
  AttachToken t;
  t.path_ = attachTokenPath(paths);
  // The random part tells apart two claims by processes that got the same pid.
  t.token_ = std::to_string(::getpid()) + " ";
  for (unsigned char b : random) {
    constexpr char hex[] = "0123456789abcdef";
    t.token_ += hex[b >> 4];
    t.token_ += hex[b & 15];
  }
  t.token_ += "\n";
  if (auto err = replaceFile(t.path_, t.token_)) return err;
  return t;
}

bool AttachToken::current() const {
  // Without the empty check, an unclaimed or withdrawn token would match a missing file, which
  // also reads as "".
  return !token_.empty() && readToken(path_) == token_;
}

void AttachToken::withdraw() {
  // Check and unlink are separate steps; the lock keeps a new claim from landing between them and
  // being deleted.
  if (current()) ::unlink(path_.c_str());
  token_.clear();
}

Error replaceFile(const std::string& path, std::string_view data) {
  const std::string temp = path + "." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::os(errno, "create " + temp);
  platform::File f(fd);
  Error err = f.writeAll(data);
  // Closing before the rename lets an error reported only at close leave the old file in place.
  if (!err) err = f.close();
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = Error::os(errno, "rename");
  if (err) {
    ::unlink(temp.c_str());
    return err.wrap("write " + path);
  }
  return {};
}

}  // namespace velmar::client
