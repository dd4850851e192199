#include "internal/holder/launcher.h"

#include <cstdio>

#include "internal/detach/detach.h"
#include "internal/platform/program.h"

namespace velmar::holder {
namespace {

int fail(const base::Error& err) {
  std::string line = "holder launcher: " + err.text() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

int runLauncher(const std::vector<std::string>& args, platform::File& input) {
  base::Result<std::string> self = platform::ownExecutablePath();
  if (!self) return fail(self.error());

  detach::Command command;
  command.program = self.value();
  command.args.reserve(args.size() + 1);
  command.args.push_back(self.value());
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = platform::environment();
  command.dir = platform::homeDirectory();  // unknown: the launcher's own directory
  // The launch document stays unread in `input` for the holder copy to read;
  // standard output and error go to the null device.
  command.stdinFile = &input;

  base::Result<detach::Child> child = detach::Start(command);
  if (!child) return fail(child.error());
  return 0;  // the child's handle is released without waiting for it
}

}  // namespace velmar::holder
