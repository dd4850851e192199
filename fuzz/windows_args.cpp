/*
 * Splits command lines into arguments and takes interpreter lines apart. splitCommandLine reads
 * the program name by its own rule, without escapes, then lets parseArguments continue from where
 * the name ended; splitArguments starts the same parser at position 0. firstSyntaxCharacter tracks
 * double quotes alone, so a backslash before a quote does not stop it from toggling.
 */
#include "fuzz/windows_args.h"

namespace velmar::fuzz {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Parses arguments from `s` starting at `i`.
void parseArguments(std::string_view s, std::size_t i, std::vector<std::string>& out) {
  for (;;) {
    while (i < s.size() && isBlank(s[i]))
      ++i;
    if (i == s.size()) return;
    std::string arg;
    bool quoted = false;
    while (i < s.size()) {
      std::size_t backslashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(backslashes, '\\');
      // Trailing backslashes can bring i to the end, so this test must come before s[i] is read.
      if (i == s.size()) break;
      if (!quoted && isBlank(s[i])) break;
      arg += s[i++];
    }
    // Reached even when nothing was appended: an argument of just two quotes becomes an empty
    // string.
    out.push_back(std::move(arg));
  }
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    const std::size_t end = line.find('"', 1);
    // With "a b" c the closing quote is at index 4, so 3 characters are kept; without a closing
    // quote the name takes the rest.
    program = std::string(line.substr(1, end == std::string_view::npos ? end : end - 1));
    i = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && !isBlank(line[i]))
      program += line[i++];
  }
  out.push_back(std::move(program));
  parseArguments(line, i, out);
  return out;
}

std::vector<std::string> splitArguments(std::string_view rest) {
  std::vector<std::string> out;
  parseArguments(rest, 0, out);
  return out;
}

std::optional<std::string> interpreterCommand(std::string_view commandLine) {
  constexpr std::string_view prefix = "cmd.exe /d /s /v:off /c \"";
  if (commandLine.substr(0, prefix.size()) != prefix) return std::nullopt;
  // The prefix itself ends in a quote, so the length test keeps that quote from also counting as
  // the closing one.
  if (commandLine.size() < prefix.size() + 1 || commandLine.back() != '"') return std::nullopt;
  return std::string(commandLine.substr(prefix.size(), commandLine.size() - prefix.size() - 1));
}

std::size_t firstSyntaxCharacter(std::string_view command) {
  bool quoted = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && std::string_view("&|<>()^").find(c) != std::string_view::npos) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace velmar::fuzz
