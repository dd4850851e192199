#include "internal/startup/startup.h"

#include <getopt.h>

#include <cstdio>
#include <string_view>

#include "internal/detach/detach.h"
#include "internal/platform/path.h"
#include "internal/platform/program.h"

namespace velmar::startup {
namespace {

constexpr std::string_view optionSetName = "velmar-startup";
constexpr std::string_view notAbsolute = "--velmar and --home must be absolute paths";

enum OptionCode : int { optionVelmar = 1, optionHome, optionHelp };

const option longOptions[] = {
    {"velmar", required_argument, nullptr, optionVelmar},
    {"home", required_argument, nullptr, optionHome},
    {"help", no_argument, nullptr, optionHelp},
    {"h", no_argument, nullptr, optionHelp},
    {nullptr, 0, nullptr, 0},
};

// The option name as written: without its one or two dashes and any "=value".
std::string_view writtenName(std::string_view arg) {
  arg.remove_prefix(arg.size() > 1 && arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

// The text of an argument as written up to any "=value", for error messages.
std::string writtenOption(std::string_view arg) {
  return std::string(arg.substr(0, arg.find('=')));
}

bool usableAbsolute(std::string_view path) {
  return platform::nativeIsAbsolutePath(path) &&
         path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// VELMAR_HOME or VELMAR_DAEMON_EXE, ignoring case. No character outside ASCII
// folds onto a letter of these two keys, so folding ASCII alone is exact.
bool isStartupKey(std::string_view key) {
  auto equalFold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != b[i]) return false;
    }
    return true;
  };
  return equalFold(key, "VELMAR_HOME") || equalFold(key, "VELMAR_DAEMON_EXE");
}

void printLine(const base::Error& err) {
  std::string line = err.text() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Steps from the output log on; `errorLog` stays open for the caller, which
// records the returned error in it.
LaunchResult launchWithErrorLog(const std::string& velmar, const std::string& home,
                                const std::string& logs, platform::File& errorLog) {
  base::Result<platform::File> outputLog =
      openLog(platform::nativeJoinPath(logs, "startup.stdout.log"));
  if (!outputLog) return {1, outputLog.error().wrap("open startup output log")};

  if (!isRegularFile(velmar))
    return {1, base::Error("Velmar executable is unavailable: " + velmar)};

  detach::Command command;
  command.program = velmar;
  command.args = {velmar, "machines", "startup", "run", "--home", home};
  command.env = startupEnvironment(platform::environment(), velmar, home);
  command.dir = home;
  command.stdoutFile = &outputLog.value();
  command.stderrFile = &errorLog;
  base::Result<detach::Child> child = detach::Start(command);
  if (!child) return {1, child.error().wrap("start Velmar")};

  base::Result<std::int64_t> code = child->wait();
  if (!code) return {1, code.error().wrap("wait for Velmar")};
  return {code.value(), {}};
}

}  // namespace

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  texts.emplace_back(optionSetName);
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& t : texts)
    argv.push_back(t.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(texts.size());

  // optind 0 makes both glibc and mingw-w64 start afresh; the parser's own
  // messages are silenced and the error texts built here. "+" stops at the
  // first non-option, ":" reports a missing value apart from unknown options.
  optind = 0;
  opterr = 0;
  Options options;
  for (;;) {
    const int at = optind > 0 ? optind : 1;
    int index = -1;
    const int code = getopt_long_only(argc, argv.data(), "+:", longOptions, &index);
    if (code == -1) break;
    const std::string_view arg = texts[static_cast<std::size_t>(at)];
    // Asking for help, also with a value, is an error of its own.
    if (writtenName(arg) == "help" || writtenName(arg) == "h") {
      return base::Error("help requested");
    }
    // getopt accepts unambiguous abbreviations; only whole names are options here.
    const bool exact = index >= 0 && writtenName(arg) == longOptions[index].name;
    switch (code) {
      case optionVelmar:
      case optionHome:
        if (!exact) return base::Error("unknown option: " + writtenOption(arg));
        (code == optionVelmar ? options.velmar : options.home) = optarg ? optarg : "";
        continue;
      case ':':
        return base::Error("option needs a value: " + writtenOption(arg));
      default:  // abbreviations of "help" too
        return base::Error("unknown option: " + writtenOption(arg));
    }
  }
  if (optind < argc) return base::Error("unexpected startup arguments");

  for (const std::string* path : {&options.velmar, &options.home}) {
    if (!usableAbsolute(*path)) return base::Error(std::string(notAbsolute));
  }
  options.velmar = platform::nativeCleanPath(options.velmar);
  options.home = platform::nativeCleanPath(options.home);
  return options;
}

std::vector<std::string> startupEnvironment(const std::vector<std::string>& environment,
                                            const std::string& velmar, const std::string& home) {
  std::vector<std::string> out;
  out.reserve(environment.size() + 2);
  for (const std::string& entry : environment) {
    std::string_view key = std::string_view(entry).substr(0, entry.find('='));
    if (!isStartupKey(key)) out.push_back(entry);
  }
  out.push_back("VELMAR_HOME=" + home);
  out.push_back("VELMAR_DAEMON_EXE=" + velmar);
  return out;
}

LaunchResult launch(const std::string& velmar, const std::string& home) {
  const std::string logs = platform::nativeJoinPath(home, "machines");
  if (base::Error err = makeDirectories(logs)) {
    return {1, err.wrap("create startup log directory")};
  }
  base::Result<platform::File> errorLog =
      openLog(platform::nativeJoinPath(logs, "startup.stderr.log"));
  if (!errorLog) return {1, errorLog.error().wrap("open startup error log")};

  // Every way out from here: the output log closed (inside), the error
  // recorded in the error log, the error log closed.
  LaunchResult result = launchWithErrorLog(velmar, home, logs, errorLog.value());
  if (result.error) (void)errorLog->writeAll(result.error.text() + "\n");
  (void)errorLog->close();
  return result;
}

int run(const std::vector<std::string>& args) {
  base::Result<Options> options = parseOptions(args);
  if (!options) {
    printLine(options.error());
    return 1;
  }
  LaunchResult result = launch(options->velmar, options->home);
  if (result.error) {
    printLine(result.error);
    return 1;
  }
  // Windows exit codes are 32-bit unsigned; the conversion keeps their bits.
  return static_cast<int>(result.exitCode);
}

}  // namespace velmar::startup
