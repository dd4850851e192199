#include "internal/testing/support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "internal/platform/socket.h"

namespace velmar::testing {

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
  static const double factor = [] {
    const char* text = std::getenv("VELMAR_TEST_TIMEOUT_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    return (end != text && value > 0) ? value : 1.0;
  }();
  return std::chrono::milliseconds(static_cast<std::int64_t>(base.count() * factor));
}

bool unixSocketsWork() {
  static const bool works = [] {
    TempDir dir;
    auto listener = platform::Listener::listen(dir.file("probe.sock"));
    if (!listener) return false;
    auto client = platform::Stream::connect(dir.file("probe.sock"));
    (*listener)->close();
    return client.ok();
  }();
  return works;
}

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "velmar-" << std::hex << (random() & 0xffffffffu);
    auto candidate = (ec ? std::filesystem::path(".") : base) / name.str();
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  std::abort();  // no temporary directory: nothing a test can do
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return (path_ / name).string();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace velmar::testing
