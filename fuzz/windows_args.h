// How Windows programs read their command line, modelled for the tests of the
// command-line builder: the C runtime's (and CommandLineToArgvW's) splitting
// of an ordinary command line, and what the command interpreter does with an
// interpreter line "cmd.exe /d /s /v:off /c "<line>"".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::fuzz {

// Splits a command line into its arguments by the standard rules:
// - the program name (first element) runs to the next blank or tab, or, when
//   it starts with a double quote, to the next double quote (no escapes);
// - in the arguments, 2n backslashes before a double quote give n backslashes
//   and the quote toggles quoting; 2n+1 give n backslashes and a literal
//   quote; backslashes before anything else are literal; inside quotes, two
//   double quotes in a row give one literal quote; blanks and tabs outside
//   quotes separate arguments.
std::vector<std::string> splitCommandLine(std::string_view line);

// The arguments after the program name, parsed by the same rules as above.
std::vector<std::string> splitArguments(std::string_view rest);

// What the interpreter runs for `cmd.exe /d /s /v:off /c "X"`: with /s it
// drops the first and the last double quote after /c and runs X unchanged.
// nullopt when the line does not have that form.
std::optional<std::string> interpreterCommand(std::string_view commandLine);

// The leftmost of & | < > ( ) ^ that the interpreter reads as syntax in X:
// outside double quotes, where every double quote toggles (the interpreter
// knows no backslash escape). npos when there is none.
std::size_t firstSyntaxCharacter(std::string_view command);

}  // namespace velmar::fuzz
