#include "cmd/velmar-client/options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "internal/base/quote.h"

namespace velmar::client {
namespace {

using base::Error;
using base::quote;

struct VerbInfo {
  Verb verb;
  // Options this command takes; true when the option takes a value.
  std::map<std::string, bool, std::less<>> options;
  bool takesProgram;  // PROGRAM ARGS after "--"
};

const std::map<std::string, VerbInfo, std::less<>>& verbs() {
  static const std::map<std::string, VerbInfo, std::less<>> table = {
      {"help", {Verb::help, {}, false}},
      {"start", {Verb::start, {{"--orphan", true}, {"--holder", true}}, true}},
      {"attach", {Verb::attach, {{"--detach-key", true}, {"--detach-after", true}}, false}},
      {"ls", {Verb::ls, {}, false}},
      {"spawn",
       {Verb::spawn,
        {{"--pipe", false},
         {"--pty", false},
         {"--stdout", true},
         {"--stderr", true},
         {"--stdin-pipe", false},
         {"--max-output", true},
         {"--size", true},
         {"--dir", true},
         {"--env", true}},
        true}},
      {"send", {Verb::send, {}, false}},
      {"kill", {Verb::kill, {}, false}},
      {"sessions", {Verb::sessions, {}, false}},
  };
  return table;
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
  auto it = verbs().find(word);
  if (it == verbs().end())
    return Error("unknown command " + quote(word) + " (try: velmar-client help)");
  const VerbInfo& info = it->second;
  o.verb = info.verb;

  std::vector<std::string> operands;
  bool sawSpawnMode = false, sawPty = false;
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
      auto known = info.options.find(opt);
      if (known == info.options.end()) {
        return Error(word + ": unknown option " + quote(opt));
      }
      if (known->second && !inlineValue) {
        if (i + 1 >= args.size())
          return Error(std::string(word).append(": ").append(opt).append(" needs a value"));
        value = args[++i];
      } else if (!known->second && inlineValue) {
        return Error(std::string(word).append(": ").append(opt).append(" takes no value"));
      }
      if (opt == "--pipe") sawSpawnMode = true;
      if (opt == "--pty") sawPty = true;
      if (auto err = applyOption(o, opt, value)) return err;
      continue;
    }
    operands.push_back(a);
  }

  auto wantOperands = [&](std::size_t min, std::size_t max, const char* usage) -> Error {
    if (operands.size() < min) return Error(word + ": missing arguments (usage: " + usage + ")");
    if (operands.size() > max) {
      std::string extra = quote(operands[max]);
      if (info.takesProgram)
        return Error(word + ": unexpected argument " + extra + " (put the program after --)");
      return Error(word + ": unexpected argument " + extra + " (usage: " + usage + ")");
    }
    return {};
  };

  Error err;
  switch (o.verb) {
    case Verb::help:
    case Verb::sessions:
      err = wantOperands(0, 0, o.verb == Verb::help ? "help" : "sessions");
      break;
    case Verb::start:
      err = wantOperands(1, 1, "start NAME [--orphan SECONDS] [-- PROGRAM ARGS...]");
      break;
    case Verb::attach:
      err = wantOperands(1, 2, "attach NAME [CHANNEL]");
      if (!err && operands.size() == 2) {
        auto ch = parseChannel(operands[1]);
        if (!ch) return Error(word + ": " + ch.error().text());
        o.channel = *ch;
      }
      break;
    case Verb::ls:
      err = wantOperands(1, 1, "ls NAME");
      break;
    case Verb::spawn:
      err = wantOperands(1, 1, "spawn NAME [options] -- PROGRAM ARGS...");
      if (err) break;
      if (o.program.empty())
        return Error("spawn: no program (usage: spawn NAME [options] -- PROGRAM ARGS...)");
      if (sawSpawnMode && sawPty) return Error("spawn: --pipe and --pty exclude each other");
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
      err = wantOperands(3, 3, "send NAME CHANNEL TEXT");
      if (!err) {
        auto ch = parseChannel(operands[1]);
        if (!ch) return Error(word + ": " + ch.error().text());
        o.channel = *ch;
        o.text = operands[2];
      }
      break;
    case Verb::kill:
      err = wantOperands(2, 2, "kill NAME CHANNEL|all");
      if (!err) {
        if (operands[1] == "all") {
          o.killAll = true;
        } else {
          auto ch = parseChannel(operands[1]);
          if (!ch) return Error(word + ": " + ch.error().text());
          o.channel = *ch;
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

std::string helpText() {
  return R"(velmar-client: start, attach and control velmar-holder sessions.

Usage:
  velmar-client start NAME [--orphan SECONDS] [--holder PATH] [-- PROGRAM ARGS...]
      Start a holder. With a program: a session of one terminal channel running
      it (channel 1, started when the holder is first greeted). Without: a
      session to which channels are added with spawn. --orphan: end every
      channel after this many seconds without a client (default 0: never).
  velmar-client attach NAME [CHANNEL] [--detach-key KEY] [--detach-after SECONDS]
      Show a terminal channel (default: the lowest terminal channel) and type
      into it. Output produced while nobody was attached is replayed first.
      KEY (default ^\, Ctrl-\; "none" for no key) detaches and leaves the
      channel running; so do SIGINT, SIGTERM and SIGHUP. When standard input
      is not a terminal, it is sent to the channel as it is and output is
      printed as it arrives until the channel ends, the timer runs out or a
      signal detaches; "[velmar: caught up]" on standard error then tells
      where the replay ended.
  velmar-client ls NAME
      List the session's channels.
  velmar-client spawn NAME [--pty [--size COLSxROWS] | --pipe --stdout FILE --stderr FILE
                            [--stdin-pipe] [--max-output BYTES]] [--dir DIR] [--env K=V]...
                            -- PROGRAM ARGS...
      Add a channel (sessions started without a program). A pipe channel
      writes to two files (created when missing); --stdin-pipe lets send feed
      its standard input; --max-output kills it once the two files together
      exceed BYTES. The program is looked up in PATH; it runs in DIR (default:
      the current directory) with this environment plus the --env entries.
  velmar-client send NAME CHANNEL TEXT
      Send TEXT to a channel's input, as it is (add a line end yourself,
      e.g. $'make\n').
  velmar-client kill NAME CHANNEL|all
      Kill a channel's process tree, print how it ended and remove it (also
      removes a channel that has already ended). "all" ends the whole session.
  velmar-client sessions
      List the known sessions and whether each holder still answers (without
      disturbing a client that is attached).

Every command that talks to a holder takes over its connection: a client
that is attached elsewhere is disconnected. Output that a command receives
but does not show is kept for the next attach.

Sessions live in $XDG_RUNTIME_DIR/velmar (else ~/.velmar), one file per
session holding its socket path and secret, readable only by you.
Environment: VELMAR_HOLDER names the velmar-holder program to start.

Exit codes:
  0  success
  1  other failure (I/O error, the holder did not start, ...)
  2  bad arguments
  3  no such session
  4  the holder is not answering
  5  the holder refused the connection (wrong secret, or it is ending)
  6  the holder refused or failed the request (spawn error, no such channel)
)";
}

}  // namespace velmar::client
