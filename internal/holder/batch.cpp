#include "internal/holder/batch.h"

#include "internal/base/quote.h"
#include "internal/platform/cmdline.h"

namespace velmar::holder {
namespace {

// What the command interpreter reads as command syntax outside double quotes.
constexpr std::string_view interpreterSpecials = "&|<>()^";

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isBatchFile(std::string_view program) {
  for (std::size_t i = program.size(); i-- > 0;) {
    if (isSeparator(program[i])) return false;
    if (program[i] == '.') {
      std::string ext(program.substr(i));
      for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return ext == ".bat" || ext == ".cmd";
    }
  }
  return false;
}

std::string_view baseName(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (isSeparator(path[i])) return path.substr(i + 1);
  }
  return path;
}

std::size_t trailingBackslashes(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\')
    ++n;
  return n;
}

}  // namespace

base::Result<BatchCommand> batchLaunch(const std::vector<std::string>& argv,
                                       const SystemDirectory& systemDirectory) {
  if (argv.empty() || !isBatchFile(argv.front())) return BatchCommand{};
  const std::string name(baseName(argv.front()));

  std::string joined;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // The interpreter expands %-sequences and ends the command at a line
    // break, whatever quoting surrounds them.
    if (arg.find_first_of(std::string_view("%\r\n\0", 4)) != std::string::npos) {
      return base::Error(name + " is a batch file, and cmd.exe would change its argument " +
                         base::quoteBounded(arg) +
                         "; install the program's .exe or remove the argument");
    }
    std::string escaped = platform::escapeArg(arg);
    if (escaped.front() != '"' && arg.find_first_of(interpreterSpecials) != std::string::npos) {
      // Enclosed to hide the specials from the interpreter. The element's own
      // double quotes stay escaped as the standard rule writes them: written
      // raw, a pair of them would pass the scan below and then be read by
      // the batch file's program as quoting, which drops them from the value.
      escaped.insert(escaped.begin(), '"');
      escaped.append(trailingBackslashes(arg), '\\');
      escaped += '"';
    }
    if (i > 0) joined += ' ';
    joined += escaped;
  }

  // The interpreter does not treat a backslash as an escape: every double
  // quote toggles quoting.
  bool quoted = false;
  for (char c : joined) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && interpreterSpecials.find(c) != std::string_view::npos) {
      return base::Error(name + " is a batch file, and cmd.exe would read " +
                         base::quote(std::string(1, c)) +
                         " in its arguments as a command; install the program's .exe or change "
                         "the argument");
    }
  }

  auto dir = systemDirectory();
  if (!dir) return dir.error();
  std::string program = *dir;
  while (!program.empty() && isSeparator(program.back()))
    program.pop_back();
  program += "\\cmd.exe";
  return BatchCommand{std::move(program), "cmd.exe /d /s /v:off /c \"" + joined + "\""};
}

}  // namespace velmar::holder
