#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "internal/detach/detach_test.h"
#include "internal/platform/program.h"

namespace velmar::detach::helper {

int runHelper(int argc, char** argv) {
  std::vector<std::string> all = fullArguments(argc, argv);
  std::vector<std::string> args(all.begin() + 2, all.end());
  if (args.size() == 2 && args[0] == "exit") return std::atoi(args[1].c_str());
  if (args.empty() || args[0] != "report") return runPlatformHelper(args);

  std::string report;
  for (const std::string& a : all)
    report += "arg=" + a + "\n";
  for (const std::string& e : platform::environment())
    report += "env=" + e + "\n";
  report += "cwd=" + std::filesystem::current_path().string() + "\n";
  platform::File in = platform::standardInput();
  report += "stdin=" + readAll(in) + "\n";
  (void)in.release();
  bool wrote = std::fputs("written", stderr) >= 0 && std::fflush(stderr) == 0;
  report += std::string("stderr=") + (wrote ? "ok" : "failed") + "\n";
  for (const std::string& fact : platformFacts())
    report += fact + "\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

Command helperCommand(std::vector<std::string> args) {
  Command command;
  command.program = platform::ownExecutablePath().value();
  command.args = {command.program, std::string(helperFlag)};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = platform::environment();
  return command;
}

Captured runCaptured(Command& command, std::string_view input) {
  Captured captured;
  base::Result<platform::Pipe> in = platform::makePipe();
  base::Result<platform::Pipe> out = platform::makePipe();
  base::Result<platform::Pipe> err = platform::makePipe();
  if (!in || !out || !err) {
    captured.error = base::Error("pipe");
    return captured;
  }
  command.stdinFile = &in->readEnd;
  command.stdoutFile = &out->writeEnd;
  command.stderrFile = &err->writeEnd;
  base::Result<Child> child = Start(command);
  (void)in->readEnd.close();
  (void)out->writeEnd.close();
  (void)err->writeEnd.close();
  if (!child) {
    captured.error = child.error();
    return captured;
  }
  // The input is small, so writing it before reading cannot block.
  (void)in->writeEnd.writeAll(input);
  (void)in->writeEnd.close();
  std::thread errors([&] { captured.errors = readAll(err->readEnd); });
  captured.output = readAll(out->readEnd);
  errors.join();
  base::Result<std::int64_t> code = child->wait();
  if (!code) captured.error = code.error();
  captured.exitCode = code.ok() ? code.value() : -1;
  return captured;
}

std::string readAll(platform::File& file) {
  std::string out;
  char buf[4096];
  for (;;) {
    base::Result<std::size_t> n = file.read(buf, sizeof buf);
    if (!n || n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

std::vector<std::string> linesWith(const std::string& output, std::string_view prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, prefix.size()) == prefix) found.emplace_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return found;
}

}  // namespace velmar::detach::helper
