#include "cmd/velmar-client/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/quote.h"

namespace velmar::client {
namespace {

using base::Error;
using base::quote;

struct OptionInfo {
  const char* name;
  const char* value;  // what its value is called; nullptr for a flag
  const char* help;
};

struct VerbInfo {
  Verb verb;
  const char* usage;  // after "velmar-client "
  const char* help;   // what the command does, lines of at most 72 columns
  std::vector<OptionInfo> options;
  bool takesProgram;  // PROGRAM ARGS after "--"
};

const OptionInfo orphanOption{"--orphan", "SECONDS",
                              "end every channel after this many seconds without a client "
                              "(default 0: never)"};
const OptionInfo holderOption{"--holder", "PATH",
                              "the velmar-holder to start (default: $VELMAR_HOLDER, else the "
                              "one beside velmar-client)"};
const OptionInfo detachKeyOption{"--detach-key", "KEY",
                                 "the key that detaches: ^X or C-x for a control key, \"none\" "
                                 "for none (default ^\\, Ctrl-\\)"};
const OptionInfo detachAfterOption{"--detach-after", "SECONDS", "detach after this long"};
const OptionInfo forceOption{"--force", nullptr,
                             "attach even to the session this terminal runs in"};

// In the order the help lists them.
const std::vector<std::pair<std::string, VerbInfo>>& verbList() {
  static const std::vector<std::pair<std::string, VerbInfo>> list = {
      {"new",
       {Verb::newSession,
        "new NAME [options] [-- PROGRAM ARGS...]",
        "Start a session of one terminal channel running PROGRAM (default: $SHELL,\n"
        "else /bin/sh) and attach to it at once.",
        {orphanOption, holderOption, detachKeyOption, detachAfterOption},
        true}},
      {"start",
       {Verb::start,
        "start NAME [options] [-- PROGRAM ARGS...]",
        "Start a holder. With a program: a session of one terminal channel running\n"
        "it (channel 1, started when the holder is first greeted). Without: a\n"
        "session to which channels are added with spawn.",
        {orphanOption, holderOption},
        true}},
      {"attach",
       {Verb::attach,
        "attach [NAME] [CHANNEL] [options]",
        "Show a terminal channel (default: the lowest terminal channel) and type\n"
        "into it; NAME may be left out when there is only one session. On a\n"
        "terminal the screen is painted as the program left it, with the lines\n"
        "that scrolled off meanwhile in the terminal's history, and a detach\n"
        "leaves the terminal as it was. The detach key detaches and leaves the\n"
        "channel running; so do SIGINT, SIGTERM and SIGHUP. Other commands run\n"
        "meanwhile leave the view alone; another attach takes it over. Refused\n"
        "inside the session itself. When standard output is not a terminal, the\n"
        "output is printed as it arrives, output produced while nobody was\n"
        "attached first; when standard input is not a terminal, it is sent to\n"
        "the channel as it is, until the channel ends, the timer runs out or a\n"
        "signal detaches; \"[velmar: caught up]\" on standard error then tells\n"
        "where the replay ended.",
        {detachKeyOption, detachAfterOption, forceOption},
        false}},
      {"ls",
       {Verb::ls,
        "ls NAME",
        "List the session's channels: id, kind, pid, size, state and command.",
        {},
        false}},
      {"capture",
       {Verb::capture,
        "capture [NAME] [CHANNEL] [--history LINES]",
        "Print the screen of a terminal channel (default: the lowest terminal\n"
        "channel) as text, one line per row, as an attach would paint it now.",
        {{"--history", "LINES", "print up to LINES lines that scrolled off above it first"}},
        false}},
      {"spawn",
       {Verb::spawn,
        "spawn NAME [options] -- PROGRAM ARGS...",
        "Add a channel (sessions started without a program): a terminal channel,\n"
        "or with --pipe one that writes to two files (created when missing). The\n"
        "program is looked up in PATH; it runs in the current directory with this\n"
        "environment.",
        {{"--pty", nullptr, "a terminal channel (the default)"},
         {"--size", "COLSxROWS", "the terminal's size (default: this terminal's)"},
         {"--pipe", nullptr, "a channel whose output goes to files"},
         {"--stdout", "FILE", "the file for a pipe channel's standard output"},
         {"--stderr", "FILE", "the file for a pipe channel's standard error"},
         {"--stdin-pipe", nullptr, "let send feed a pipe channel's standard input"},
         {"--max-output", "BYTES", "kill a pipe channel once its two files exceed BYTES"},
         {"--dir", "DIR", "the directory it runs in"},
         {"--env", "K=V", "an environment entry to add or replace (repeatable)"}},
        true}},
      {"send",
       {Verb::send,
        "send NAME CHANNEL TEXT",
        "Send TEXT to a channel's input, as it is (add a line end yourself,\n"
        "e.g. $'make\\n').",
        {},
        false}},
      {"kill",
       {Verb::kill,
        "kill NAME [CHANNEL|all] [options]",
        "End a channel, print how it ended and remove it (also removes a channel\n"
        "that has already ended). Without a channel, or with \"all\": every channel,\n"
        "then the session. A terminal channel is hung up first (its program gets\n"
        "SIGHUP, as when a terminal closes), a pipe channel gets SIGTERM; what is\n"
        "left after the grace period is killed. A session whose holder is gone is\n"
        "removed.",
        {{"--grace", "SECONDS", "how long to wait before killing (default 2)"},
         {"--now", nullptr, "kill at once, without a hang-up"}},
        false}},
      {"sessions",
       {Verb::sessions,
        "sessions [--clean]",
        "List the known sessions: name, state (attached, detached, exited, not\n"
        "answering, orphaned, starting), channels and when each was created,\n"
        "without disturbing them.",
        {{"--clean", nullptr,
          "remove the entries of sessions whose holder is gone or never answered"}},
        false}},
      {"help", {Verb::help, "help [COMMAND]", "Describe every command, or one.", {}, false}},
  };
  return list;
}

const VerbInfo* findVerb(std::string_view word) {
  for (const auto& [name, info] : verbList()) {
    if (name == word) return &info;
  }
  return nullptr;
}

const OptionInfo* findOption(const VerbInfo& info, std::string_view name) {
  for (const auto& opt : info.options) {
    if (name == opt.name) return &opt;
  }
  return nullptr;
}

base::Result<std::int64_t> parseInt(std::string_view what, const std::string& text,
                                    std::int64_t min, std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return Error(std::string(what) + ": " + quote(text) + " is not a number from " +
                 std::to_string(min) + " to " + std::to_string(max));
  }
  return v;
}

base::Result<std::uint32_t> parseChannel(const std::string& text) {
  auto v = parseInt("channel", text, 1, std::numeric_limits<std::uint32_t>::max());
  if (!v) return v.error();
  return static_cast<std::uint32_t>(*v);
}

Error parseSize(const std::string& text, Options& o) {
  auto x = text.find('x');
  Error bad("--size: " + quote(text) + " is not COLSxROWS, e.g. 120x40");
  if (x == std::string::npos) return bad;
  auto cols = parseInt("--size", text.substr(0, x), 1, 65535);
  auto rows = parseInt("--size", text.substr(x + 1), 1, 65535);
  if (!cols || !rows) return bad;
  o.cols = *cols;
  o.rows = *rows;
  return {};
}

// A kill's grace is bounded, so that every wait for its end is.
constexpr double maxGraceSeconds = 3600;

Error applyOption(Options& o, const std::string& opt, const std::string& value) {
  if (opt == "--orphan") {
    auto v = parseInt(opt, value, 0, std::numeric_limits<std::int64_t>::max() / 1000000000);
    if (!v) return v.error();
    o.orphanSeconds = *v;
  } else if (opt == "--holder") {
    o.holderPath = value;
  } else if (opt == "--detach-key") {
    auto k = parseDetachKey(value);
    if (!k) return k.error();
    o.detachKey = *k;
  } else if (opt == "--history") {
    auto v = parseInt(opt, value, 0, 1000000);
    if (!v) return v.error();
    o.historyLines = *v;
  } else if (opt == "--force") {
    o.force = true;
  } else if (opt == "--detach-after") {
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(v) || v <= 0 ||
        v > 1e9) {
      return Error("--detach-after: " + quote(value) + " is not a positive number of seconds");
    }
    o.detachAfterSeconds = v;
  } else if (opt == "--pipe") {
    o.pipe = true;
  } else if (opt == "--pty") {
    o.pipe = false;
  } else if (opt == "--stdout") {
    o.stdoutPath = value;
  } else if (opt == "--stderr") {
    o.stderrPath = value;
  } else if (opt == "--stdin-pipe") {
    o.stdinPipe = true;
  } else if (opt == "--max-output") {
    auto v = parseInt(opt, value, 0, std::numeric_limits<std::int64_t>::max());
    if (!v) return v.error();
    o.maxOutputBytes = *v;
  } else if (opt == "--size") {
    return parseSize(value, o);
  } else if (opt == "--dir") {
    if (value.empty()) return Error("--dir needs a directory");
    o.dir = value;
  } else if (opt == "--grace") {
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(v) || v < 0 ||
        v > maxGraceSeconds) {
      return Error("--grace: " + quote(value) + " is not a number of seconds from 0 to " +
                   std::to_string(static_cast<int>(maxGraceSeconds)));
    }
    o.graceSeconds = v;
  } else if (opt == "--now") {
    o.graceSeconds = 0;
  } else if (opt == "--clean") {
    o.clean = true;
  } else if (opt == "--env") {
    auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Error("--env: " + quote(value) + " is not KEY=VALUE");
    }
    o.env.push_back(value);
  }
  return {};
}

}  // namespace

base::Result<Options> parseArguments(const std::vector<std::string>& args) {
  Options o;
  if (args.empty()) return Error("no command given (try: velmar-client help)");
  const std::string& word = args[0];
  if (word == "-h" || word == "--help") return o;
  if (word == "-V" || word == "--version") {
    if (args.size() > 1) return Error(word + ": unexpected argument " + quote(args[1]));
    o.verb = Verb::version;
    return o;
  }
  const VerbInfo* found = findVerb(word);
  if (!found) return Error("unknown command " + quote(word) + " (try: velmar-client help)");
  const VerbInfo& info = *found;
  o.verb = info.verb;

  std::vector<std::string> operands;
  bool sawPipe = false, sawPty = false, sawGrace = false, sawNow = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (info.takesProgram) {
        o.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        if (o.program.empty()) return Error(word + ": no program after --");
      } else {
        operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      }
      break;
    }
    if (a == "-h" || a == "--help") {
      o.verb = Verb::help;
      o.helpVerb = word == "help" ? "" : word;
      return o;
    }
    if (a.size() > 1 && a[0] == '-' && !(o.verb == Verb::send && operands.size() == 2)) {
      std::string opt = a, value;
      bool inlineValue = false;
      if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
        opt = a.substr(0, eq);
        value = a.substr(eq + 1);
        inlineValue = true;
      }
      const OptionInfo* known = findOption(info, opt);
      if (!known) {
        std::string message = word;
        message.append(": unknown option ").append(quote(opt));
        message.append(" (try: velmar-client help ").append(word).append(")");
        return Error(message);
      }
      const bool takesValue = known->value != nullptr;
      if (takesValue && !inlineValue) {
        if (i + 1 >= args.size())
          return Error(std::string(word).append(": ").append(opt).append(" needs a value"));
        value = args[++i];
      } else if (!takesValue && inlineValue) {
        return Error(std::string(word).append(": ").append(opt).append(" takes no value"));
      }
      sawPipe = sawPipe || opt == "--pipe";
      sawPty = sawPty || opt == "--pty";
      sawGrace = sawGrace || opt == "--grace";
      sawNow = sawNow || opt == "--now";
      if (auto err = applyOption(o, opt, value)) return err;
      continue;
    }
    operands.push_back(a);
  }

  const std::string usage = info.usage;
  auto wantOperands = [&](std::size_t min, std::size_t max) -> Error {
    if (operands.size() < min) return Error(word + ": missing arguments (usage: " + usage + ")");
    if (operands.size() > max) {
      std::string extra = quote(operands[max]);
      if (info.takesProgram)
        return Error(word + ": unexpected argument " + extra + " (put the program after --)");
      return Error(word + ": unexpected argument " + extra + " (usage: " + usage + ")");
    }
    return {};
  };
  auto channelOperand = [&](const std::string& text) -> Error {
    auto ch = parseChannel(text);
    if (!ch) return Error(word + ": " + ch.error().text());
    o.channel = *ch;
    return {};
  };

  Error err;
  switch (o.verb) {
    case Verb::help:
      err = wantOperands(0, 1);
      if (!err && !operands.empty()) {
        if (!findVerb(operands[0])) {
          return Error("help: unknown command " + quote(operands[0]) +
                       " (try: velmar-client help)");
        }
        o.helpVerb = operands[0];
      }
      return err ? base::Result<Options>(err) : base::Result<Options>(o);
    case Verb::version:
    case Verb::sessions:
      err = wantOperands(0, 0);
      break;
    case Verb::start:
    case Verb::newSession:
      err = wantOperands(1, 1);
      break;
    case Verb::attach:
      err = wantOperands(0, 2);
      if (!err && operands.size() == 2) err = channelOperand(operands[1]);
      break;
    case Verb::ls:
      err = wantOperands(1, 1);
      break;
    case Verb::capture:
      err = wantOperands(0, 2);
      if (!err && operands.size() == 2) err = channelOperand(operands[1]);
      break;
    case Verb::spawn:
      err = wantOperands(1, 1);
      if (err) break;
      if (o.program.empty()) return Error("spawn: no program (usage: " + usage + ")");
      if (sawPipe && sawPty) return Error("spawn: --pipe and --pty exclude each other");
      if (o.pipe) {
        if (o.stdoutPath.empty() || o.stderrPath.empty()) {
          return Error("spawn: --pipe needs --stdout FILE and --stderr FILE");
        }
        if (o.cols != 0) return Error("spawn: --size applies to --pty channels only");
      } else if (!o.stdoutPath.empty() || !o.stderrPath.empty() || o.stdinPipe ||
                 o.maxOutputBytes != 0) {
        return Error("spawn: --stdout, --stderr, --stdin-pipe and --max-output need --pipe");
      }
      break;
    case Verb::send:
      err = wantOperands(3, 3);
      if (!err) err = channelOperand(operands[1]);
      if (!err) o.text = operands[2];
      break;
    case Verb::kill:
      err = wantOperands(1, 2);
      if (!err && sawGrace && sawNow) return Error("kill: --grace and --now exclude each other");
      if (!err) {
        if (operands.size() == 1 || operands[1] == "all") {
          o.killAll = true;
        } else {
          err = channelOperand(operands[1]);
        }
      }
      break;
  }
  if (err) return err;
  if (!operands.empty()) o.name = operands[0];
  return o;
}

base::Result<int> parseDetachKey(const std::string& text) {
  if (text == "none") return noDetachKey;
  std::string_view letter;
  if (text.size() == 2 && text[0] == '^') letter = std::string_view(text).substr(1);
  if (text.size() == 3 && (text[0] == 'C' || text[0] == 'c') && text[1] == '-') {
    letter = std::string_view(text).substr(2);
  }
  if (letter.size() == 1) {
    char c = letter[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= '@' && c <= '_') return c - '@';  // ^@ .. ^_
  }
  return Error("--detach-key: " + quote(text) + " is not a control key like ^\\ or ^A, or none");
}

std::string describeDetachKey(int key) {
  if (key == noDetachKey) return "none";
  return std::string("Ctrl-") + static_cast<char>(key + '@');
}

namespace {

std::string indent(std::string_view text, std::string_view prefix) {
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? nl : nl - from);
    out.append(prefix).append(line).append("\n");
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

// "  --name VALUE   help", the help wrapped to stay within 79 columns.
std::string optionLines(const VerbInfo& info, std::string_view prefix) {
  constexpr std::size_t nameWidth = 24, width = 79;
  std::string out;
  for (const auto& opt : info.options) {
    std::string line(prefix);
    line.append(opt.name);
    if (opt.value) line.append(" ").append(opt.value);
    const std::size_t helpColumn = prefix.size() + nameWidth;
    line.append(line.size() < helpColumn ? helpColumn - line.size() : 1, ' ');
    std::string_view help = opt.help;
    bool first = true;
    while (!help.empty()) {
      std::size_t space = help.find(' ');
      std::string_view word = help.substr(0, space);
      if (!first && line.size() + 1 + word.size() > width) {
        out.append(line).append("\n");
        line.assign(helpColumn, ' ');
        first = true;
      }
      if (!first) line += ' ';
      line.append(word);
      first = false;
      help = space == std::string_view::npos ? std::string_view() : help.substr(space + 1);
    }
    out.append(line).append("\n");
  }
  return out;
}

}  // namespace

std::string helpText() {
  std::string out = "velmar-client: start, attach and control velmar-holder sessions.\n\nUsage:\n";
  for (const auto& [word, info] : verbList()) {
    out += "  velmar-client " + std::string(info.usage) + "\n";
    out += indent(info.help, "      ");
    out += optionLines(info, "        ");
  }
  out += R"(  velmar-client --version | -V
      Print the version.

NAME may be any unambiguous beginning of a session's name, except for new
and start. Every command that talks to a holder takes over its connection.
Output that a command receives but does not show is kept for the next attach.

Sessions live in $XDG_RUNTIME_DIR/velmar (else ~/.velmar), one file per
session holding its socket path and secret, readable only by you.
Environment: VELMAR_HOLDER names the velmar-holder program to start; new
runs $SHELL when no program is given.

Exit codes:
  0  success
  1  other failure (I/O error, the holder did not start, ...)
  2  bad arguments
  3  no such session
  4  the holder is not answering
  5  the holder refused the connection (wrong secret, or it is ending)
  6  the holder refused or failed the request (spawn error, no such channel)
)";
  return out;
}

std::string commandHelp(const std::string& command) {
  const VerbInfo* info = findVerb(command);
  if (!info) return {};
  std::string out = "Usage: velmar-client " + std::string(info->usage) + "\n\n";
  out += indent(info->help, "");
  if (!info->options.empty()) out += "\nOptions:\n" + optionLines(*info, "  ");
  return out;
}

}  // namespace velmar::client
