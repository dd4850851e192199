// batchLaunch and the standard argument escaping, checked against how Windows
// programs and the command interpreter read the lines they produce:
//   - an ordinary command line splits back, by the standard rules, into
//     exactly the original arguments;
//   - an accepted interpreter line has the fixed form, holds nothing the
//     interpreter would expand or end a line at, no syntax character outside
//     quotes, and the line it runs splits back into the batch file's path and
//     exactly the original arguments (as a program reads what the batch file
//     hands on);
//   - a rejection names the batch file, and an element or a character that
//     really is in the arguments, by the rule that applies first;
//   - a program that is no batch file gets no interpreter line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/windows_args.h"
#include "internal/holder/batch.h"
#include "internal/platform/cmdline.h"

namespace {

using velmar::fuzz::splitArguments;
using velmar::fuzz::splitCommandLine;

// Handed to batchLaunch by checkBatchLaunch, so the expected interpreter path is known without
// asking the host.
constexpr std::string_view kSystemDirectory = "C:\\Windows\\system32";
// The characters a "read ... as a command" rejection may name. The percent sign and line breaks
// are missing because the other message reports them.
constexpr std::string_view kSyntax = "&|<>()^";

// Writes each element in brackets, with bytes outside printable ASCII as \xNN. The loop variable
// is unsigned because a negative char would be widened before printing: 0xc3 would start as "ffff"
// and be cut off by the buffer.
std::string show(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) {
    s += '[';
    for (unsigned char c : a) {
      if (c < 0x20 || c >= 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        s += hex;
      } else {
        s += static_cast<char>(c);
      }
    }
    s += "] ";
  }
  return s;
}

// Aborting is what makes libFuzzer report a finding and keep the input. As it never returns,
// callers may rely on the checked condition right afterwards.
[[noreturn]] void fail(const std::string& what, const std::vector<std::string>& argv) {
  std::fprintf(stderr, "batch_fuzz: %s\nargv: %s\n", what.c_str(), show(argv).c_str());
  std::abort();
}

// Characters worth combining, most of them special to one of the two readers.
using namespace std::string_view_literals;
// The sv suffix keeps the embedded NUL, at which a plain C string would end. Backslash and double
// quote appear twice and so are drawn more often.
constexpr std::string_view kAlphabet = " \t\"\\\\\"&|<>()^%!=,;:/.aZ\r\n\x00\xc3\xa9"sv;

std::string fuzzedText(FuzzedDataProvider& in, std::size_t maxLen) {
  std::string s;
  const std::size_t len = in.ConsumeIntegralInRange<std::size_t>(0, maxLen);
  // The text may end up shorter than `len`, since it stops when the input runs out.
  for (std::size_t i = 0; i < len && in.remaining_bytes() > 0; ++i) {
    // Bytes below 0xc0 select from the alphabet: 0x22 is 34, and 34 % 28 = 6 gives '&'. Higher
    // bytes are added raw, so the text may be invalid UTF-8.
    const std::uint8_t b = in.ConsumeIntegral<std::uint8_t>();
    s += b < 0xc0 ? kAlphabet[b % kAlphabet.size()] : static_cast<char>(b);
  }
  return s;
}

// Joins a directory, free text and an ending. The lists mix real batch files with near misses such
// as ".bat.exe", ".cmdx", ".bat " with a space, and a directory that is itself named like a batch
// file.
std::string fuzzedProgram(FuzzedDataProvider& in) {
  static const char* const dirs[] = {
      "C:\\tools\\",      "C:\\My Tools\\", "C:\\a&b\\", "C:\\x.bat\\", "C:\\50%\\",
      "\\\\srv\\share\\", "C:/fwd/dir/",    "",          "C:\\(x)\\"};
  static const char* const exts[] = {".bat",     ".cmd", ".BAT",  ".Cmd", ".exe",
                                     ".bat.exe", "",     ".cmdx", ".bat "};
  // The range includes its upper bound, hence the size minus one.
  std::string program = dirs[in.ConsumeIntegralInRange<std::size_t>(0, std::size(dirs) - 1)];
  program += fuzzedText(in, 12);
  program += exts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(exts) - 1)];
  return program;
}

// Decides on its own, without asking batchLaunch, which result to expect. Searching for separators
// and the dot together finds the last of them: "C:\x.bat\run" stops at the backslash and is no
// batch file, while "a.BAT" is one.
bool isBatchFile(std::string_view program) {
  const std::size_t cut = program.find_last_of("\\/.");
  if (cut == std::string_view::npos || program[cut] != '.') return false;
  std::string ext(program.substr(cut));
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".bat" || ext == ".cmd";
}

bool changedByInterpreter(std::string_view element) {
  // The explicit length 4 keeps the NUL in the set; without it the set would end before the NUL.
  return element.find_first_of(std::string_view("%\r\n\0", 4)) != std::string_view::npos;
}

// Reverses base::quote: "..." with \" \\ \a \b \f \n \r \t \v \xNN \uNNNN \UNNNNNNNN.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  out.clear();
  // Reads exactly `digits` lower-case hex digits and fails if they would reach the closing quote,
  // whose index is q.size() - 1.
  auto hex = [&](std::size_t at, int digits, char32_t& v) {
    if (at + digits > q.size() - 1) return false;
    v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = q[at + i];
      const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    return true;
  };
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    // The escaped character must lie before the closing quote. For a quote, a backslash and a
    // quote, `i` becomes 2 and 3 > 2 fails, so the final quote cannot serve as both escape and
    // end.
    if (++i + 1 > q.size() - 1) return false;
    char32_t v = 0;
    switch (q[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        if (!hex(i + 1, 2, v)) return false;
        out += static_cast<char>(v);
        i += 2;
        break;
      case 'u':
      case 'U': {
        const int digits = q[i] == 'u' ? 4 : 8;
        if (!hex(i + 1, digits, v)) return false;
        // Encodes the code point as UTF-8, one to four bytes by its size. For 0xe9 the two-byte
        // form gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xc0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3f));
        } else if (v < 0x10000) {
          out += static_cast<char>(0xe0 | (v >> 12));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (v & 0x3f));
        } else {
          out += static_cast<char>(0xf0 | (v >> 18));
          out += static_cast<char>(0x80 | ((v >> 12) & 0x3f));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (v & 0x3f));
        }
        i += digits;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Checks two round trips: the whole line from composeCommandLine, and the arguments alone joined
// from escapeArg.
void checkOrdinaryLine(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return;  // a command line cannot hold NUL
  }
  // A Windows path holds no double quote and a program path ends in no
  // backslash; only such a program name can come back unchanged.
  const std::string& program = argv[0];
  if (program.find('"') == std::string::npos && (program.empty() || program.back() != '\\')) {
    const std::string line = velmar::platform::composeCommandLine(argv);
    const std::vector<std::string> back = splitCommandLine(line);
    if (back != argv) fail("ordinary line splits differently: " + line, argv);
  }
  // Runs even when the program name above was unfit for the check, so the arguments are still
  // covered.
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  std::string line;
  // An empty `line` marks the first argument. That holds only because the fuzz entry point has
  // already checked that no argument escapes to nothing.
  for (const std::string& a : args)
    line += (line.empty() ? "" : " ") + velmar::platform::escapeArg(a);
  if (splitArguments(line) != args) fail("arguments split differently: " + line, argv);
}

// Takes the message apart by its fixed head and tail, decodes the quoted part between them and
// holds it against argv.
void checkRejection(const std::vector<std::string>& argv, const std::string& text) {
  const std::string& program = argv[0];
  // Only the name after the last separator is expected: for "C:\My Tools\run.bat" the message has
  // to begin with "run.bat is a batch file".
  const std::size_t slash = program.find_last_of("\\/");
  const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  const std::string head = base + " is a batch file, and cmd.exe would ";

  if (text.compare(0, head.size(), head) != 0)
    fail("rejection does not name the file: " + text, argv);
  std::string_view rest = std::string_view(text).substr(head.size());

  // Counts the program itself as element 0; argv.size() means that no element qualifies.
  const std::size_t firstChanged = [&] {
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (changedByInterpreter(argv[i])) return i;
    }
    return argv.size();
  }();

  constexpr std::string_view changeHead = "change its argument ";
  constexpr std::string_view changeTail = "; install the program's .exe or remove the argument";
  constexpr std::string_view readHead = "read ";
  constexpr std::string_view readTail =
      " in its arguments as a command; install the program's .exe or change the argument";
  std::string named;
  // The size test has to come before the tail comparison. With a shorter text the subtraction
  // would wrap around and substr would throw.
  if (rest.substr(0, changeHead.size()) == changeHead &&
      rest.size() >= changeHead.size() + changeTail.size() &&
      rest.substr(rest.size() - changeTail.size()) == changeTail) {
    if (!unquote(
            rest.substr(changeHead.size(), rest.size() - changeHead.size() - changeTail.size()),
            named)) {
      fail("unreadable element in: " + text, argv);
    }
    // Has to come before the comparison, which would otherwise index past the end of argv.
    if (firstChanged == argv.size()) fail("no element holds % or a line break: " + text, argv);
    if (named != argv[firstChanged])
      fail("not the first element with % or a line break: " + text, argv);
    return;
  }
  if (rest.substr(0, readHead.size()) == readHead &&
      rest.size() >= readHead.size() + readTail.size() &&
      rest.substr(rest.size() - readTail.size()) == readTail) {
    if (!unquote(rest.substr(readHead.size(), rest.size() - readHead.size() - readTail.size()),
                 named)) {
      fail("unreadable character in: " + text, argv);
    }
    // The percent sign and line breaks take precedence, so a syntax character may be reported only
    // when no element holds one of those.
    if (firstChanged != argv.size())
      fail("% or a line break must be reported first: " + text, argv);
    if (named.size() != 1 || kSyntax.find(named[0]) == std::string_view::npos) {
      fail("not a syntax character: " + text, argv);
    }
    // The character may be in any element, the program included; whether it stood inside quotes is
    // not examined.
    for (const std::string& a : argv) {
      if (a.find(named[0]) != std::string::npos) return;
    }
    fail("the character is in no argument: " + text, argv);
  }
  fail("unknown rejection: " + text, argv);
}

// Sorts the result into three outcomes: no batch file and so an empty command, a rejection whose
// text is verified, or an accepted line that is read back.
void checkBatchLaunch(const std::vector<std::string>& argv) {
  const velmar::holder::SystemDirectory systemDirectory = [] {
    return velmar::base::Result<std::string>(std::string(kSystemDirectory));
  };
  velmar::base::Result<velmar::holder::BatchCommand> got =
      velmar::holder::batchLaunch(argv, systemDirectory);

  if (!isBatchFile(argv[0])) {
    if (!got.ok()) fail("no batch file, but an error: " + got.error().text(), argv);
    if (!got->program.empty() || !got->commandLine.empty()) fail("no batch file, but a line", argv);
    return;
  }
  if (!got.ok()) {
    checkRejection(argv, got.error().text());
    return;
  }
  if (got->program != std::string(kSystemDirectory) + "\\cmd.exe")
    fail("wrong interpreter path", argv);
  // Extracts the command the interpreter would run; no value means that the line lacks the fixed
  // form.
  const std::optional<std::string> command = velmar::fuzz::interpreterCommand(got->commandLine);
  if (!command) fail("not an interpreter line: " + got->commandLine, argv);
  for (const std::string& a : argv) {
    if (changedByInterpreter(a)) fail("accepted an element the interpreter changes", argv);
  }
  // Repeats the test on the finished command, which also covers characters added while the line
  // was put together.
  if (changedByInterpreter(*command)) fail("the line holds % or a line break: " + *command, argv);
  if (velmar::fuzz::firstSyntaxCharacter(*command) != std::string::npos) {
    fail("syntax character outside quotes: " + *command, argv);
  }
  // No Windows path holds a double quote; with one, only the safety above counts.
  if (argv[0].find('"') != std::string::npos) return;
  const std::vector<std::string> back = splitCommandLine(*command);
  if (back != argv) fail("interpreter line splits differently: " + *command, argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> argv;
  // Half of the choices give a structured path, the others free text. Either way argv has at least
  // one element, which both checks need for argv[0].
  argv.push_back(in.ConsumeBool() ? fuzzedProgram(in) : fuzzedText(in, 24));
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i)
    argv.push_back(fuzzedText(in, 16));

  // An argument that escaped to nothing would vanish from the line, so even an empty one must
  // produce some text. Checked first because checkOrdinaryLine builds on it.
  for (const std::string& a : argv) {
    if (velmar::platform::escapeArg(a).empty()) fail("an argument escaped to nothing", argv);
  }
  checkOrdinaryLine(argv);
  checkBatchLaunch(argv);

  // The empty list is tested apart, as the generated argv is never empty. It has to succeed with
  // both fields empty, like a program that is no batch file.
  const velmar::base::Result<velmar::holder::BatchCommand> none =
      velmar::holder::batchLaunch({}, [] { return velmar::base::Result<std::string>("C:\\"); });
  if (!none.ok() || !none->program.empty() || !none->commandLine.empty()) {
    fail("empty argv must give nothing", {});
  }
  return 0;
}
