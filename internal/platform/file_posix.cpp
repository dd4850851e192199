// POSIX half of file.h: file descriptors.
#ifdef _WIN32
#error "file_posix.cpp is for POSIX systems"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/file.h"

namespace velmar::platform {

base::Result<std::size_t> File::read(char* dst, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(native_), dst, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return base::Error::os(errno, "read");
  }
}

base::Error File::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(static_cast<int>(native_), data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::Error::os(errno, "write");
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

base::Result<std::int64_t> File::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(native_), &st) != 0) return base::Error::os(errno, "fstat");
  return static_cast<std::int64_t>(st.st_size);
}

base::Error File::close() {
  if (native_ == invalid) return {};
  int fd = static_cast<int>(release());
  // After close() the descriptor is gone even on EINTR (Linux); never retry.
  if (::close(fd) != 0 && errno != EINTR) return base::Error::os(errno, "close");
  return {};
}

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::os(errno, "pipe");
  return Pipe{File(fds[0]), File(fds[1])};
}

base::Error touchFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error::os(errno, "open " + path);
  ::close(fd);
  return {};
}

base::Result<File> openNullDevice(bool forWriting) {
  int fd = ::open("/dev/null", (forWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return base::Error::os(errno, "open /dev/null");
  return File(fd);
}

}  // namespace velmar::platform
