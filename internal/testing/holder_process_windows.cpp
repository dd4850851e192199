// Windows half of holder_process.h: not provided; end-to-end tests of the
// holder need AF_UNIX sockets, which the Windows test environment lacks.
#ifndef _WIN32
#error "holder_process_windows.cpp is for Windows"
#endif

#include "internal/testing/holder_process.h"

namespace velmar::testing {

struct HolderProcess::Impl {};

bool HolderProcess::supported() {
  return false;
}

base::Result<std::unique_ptr<HolderProcess>> HolderProcess::start(const std::string&,
                                                                  std::string_view,
                                                                  std::vector<std::string>, bool) {
  return base::Error("starting programs from tests is not supported on this platform");
}

HolderProcess::HolderProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HolderProcess::~HolderProcess() = default;
base::Error HolderProcess::writeInput(std::string_view) {
  return base::Error("not supported");
}
void HolderProcess::closeInput() {}
base::Result<int> HolderProcess::wait(std::chrono::milliseconds) {
  return base::Error("not supported");
}
bool HolderProcess::running() {
  return false;
}
std::string HolderProcess::errorOutput() {
  return {};
}
long HolderProcess::pid() const {
  return 0;
}
base::Error HolderProcess::limitOpenFiles(int) {
  return base::Error("not supported");
}

}  // namespace velmar::testing
