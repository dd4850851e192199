// The platform-neutral part of the child layer: the start options and the
// checks every start makes before a platform starter runs, outputSize and
// closeAll.
#include "internal/holder/child.h"

#include "internal/base/quote.h"
#include "internal/platform/path.h"

namespace velmar::holder {

TerminalSize terminalSize(std::int64_t cols, std::int64_t rows) {
  if (cols <= 0 || rows <= 0) return defaultTerminalSize;
  return {cols, rows};
}

base::Result<StartOptions> startOptions(const ChannelSpec& spec) {
  if (!spec.Argv || spec.Argv->empty()) return base::Error("argv is empty");
  const std::string& program = spec.Argv->front();
  if (!platform::nativeIsAbsolutePath(program)) {
    return base::Error("argv[0] " + base::quoteBounded(program) + " is not an absolute path");
  }
  StartOptions options;
  if (spec.Kind == "pty") {
    options.kind = ChildKind::terminal;
    options.size = terminalSize(spec.Cols, spec.Rows);
  } else if (spec.Kind == "pipe") {
    options.kind = ChildKind::pipe;
    if (!spec.Stdin.empty() && spec.Stdin != "pipe") {
      return base::Error("unknown stdin " + base::quoteBounded(spec.Stdin));
    }
    if (spec.StdoutPath.empty() || spec.StderrPath.empty()) {
      return base::Error("a pipe channel needs stdoutPath and stderrPath");
    }
    options.stdinPipe = spec.Stdin == "pipe";
    options.stdoutPath = spec.StdoutPath;
    options.stderrPath = spec.StderrPath;
  } else {
    return base::Error("unknown channel kind " + base::quoteBounded(spec.Kind));
  }
  options.argv = *spec.Argv;
  options.dir = spec.Dir;
  // The child never inherits the holder's environment.
  options.env = spec.Env.value_or(std::vector<std::string>{});
  return options;
}

base::Result<std::unique_ptr<process>> startProcess(const CancelProbe& cancel,
                                                    const StartOptions& options) {
  if (options.argv.empty()) return base::Error("argv is empty");
  if (options.kind == ChildKind::terminal) return startTerminal(cancel, options);
  return startPipe(cancel, options);
}

base::Result<pipeOutputs> openPipeOutputs(const StartOptions& options) {
  auto out = openOutput(options.stdoutPath);
  if (!out) return out.error().wrap("open stdout file");
  auto err = openOutput(options.stderrPath);
  if (!err) return err.error().wrap("open stderr file");
  return pipeOutputs{std::move(*out), std::move(*err)};
}

// A reader whose size cannot be queried adds 0; the size is the handle's
// file, whatever the client renamed since.
std::int64_t process::outputSize() const {
  std::int64_t total = 0;
  for (const platform::File& reader : readers) {
    if (!reader.valid()) continue;
    if (auto size = reader.size()) total += *size;
  }
  return total;
}

void closeAll(std::vector<platform::File>& files) {
  for (platform::File& f : files)
    (void)f.close();
}

}  // namespace velmar::holder
