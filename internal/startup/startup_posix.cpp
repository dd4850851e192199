// POSIX half of the startup launcher's file operations.
#ifdef _WIN32
#error "startup_posix.cpp is for POSIX systems"
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/startup/startup.h"

namespace velmar::startup {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Error makeDirectories(const std::string& path) {
  if (isDirectory(path)) return {};
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};  // the root
  std::size_t slash = path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = makeDirectories(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int code = errno;
    if (code == EEXIST && isDirectory(path)) return {};  // created meanwhile
    return base::Error::os(code, "mkdir " + path);
  }
  return {};
}

base::Result<platform::File> openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return base::Error::os(errno, "open " + path);
  return platform::File(fd);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velmar::startup
