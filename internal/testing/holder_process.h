// Runs a real velmar-holder (or any program) for end-to-end tests: its
// standard input is fed from the test, its standard error captured, its exit
// code collected. The destructor kills and reaps a program still running.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmar::testing {

class HolderProcess {
 public:
  struct Impl;

  // Starts `program` with `args`; `input` is written to its standard input,
  // which is then closed (unless `keepInputOpen`). Standard output goes to the
  // null device.
  static base::Result<std::unique_ptr<HolderProcess>> start(
      const std::string& program, std::string_view input, const std::vector<std::string>& args = {},
      bool keepInputOpen = false);
  // Whether this platform's tests can start programs this way.
  static bool supported();

  explicit HolderProcess(std::unique_ptr<Impl> impl);
  ~HolderProcess();
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  // Writes more input (only with keepInputOpen) and closes the input.
  base::Error writeInput(std::string_view data);
  void closeInput();

  // The exit code (128 + N after signal N), waiting at most `timeout`;
  // ErrorKind::timeout when it is still running then.
  base::Result<int> wait(std::chrono::milliseconds timeout);
  // Whether the program is still running (it is not reaped by this call).
  bool running();
  // Everything the program wrote to standard error; complete after wait().
  std::string errorOutput();
  long pid() const;
  // Lowers the running program's limit on open descriptors to `count`.
  base::Error limitOpenFiles(int count);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::testing
