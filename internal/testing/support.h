// Test support: scaled timeouts, temporary directories and a probe whether
// this machine runs Unix-domain sockets at all (Wine does not).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmar::testing {

// `base` multiplied by VELMAR_TEST_TIMEOUT_SCALE (a positive number, 1 when
// unset or unreadable). Every wait of a test is bounded by such a value.
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// True when AF_UNIX stream sockets can be listened on and connected to here.
// Probed once per process.
bool unixSocketsWork();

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
