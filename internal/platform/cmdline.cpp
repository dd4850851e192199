#include "internal/platform/cmdline.h"

#include <algorithm>

namespace velmar::platform {

std::string escapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(arg);
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 8);
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      out += c;
      ++backslashes;
    } else if (c == '"') {
      // The run before a quote is doubled, and the quote itself escaped.
      out.append(backslashes + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out += c;
      backslashes = 0;
    }
  }
  if (enclose) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string composeCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (&arg != &argv.front()) line += ' ';
    line += escapeArg(arg);
  }
  return line;
}

std::string composeConsoleCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  const std::string& name = argv.front();
  const bool enclose =
      name.empty() || name.front() == '"' || std::any_of(name.begin(), name.end(), [](char ch) {
        auto u = static_cast<unsigned char>(ch);
        return u == ' ' || u < 0x20 || u == 0x7f;
      });
  std::string line;
  if (enclose) {
    line += '"';
    for (char ch : name) {
      if (ch != '"') line += ch;
    }
    line += '"';
  } else {
    line = name;
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    line += escapeArg(argv[i]);
  }
  return line;
}

}  // namespace velmar::platform
