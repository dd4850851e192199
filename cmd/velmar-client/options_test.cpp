/*
 * Feeds argument lists to parseArguments as a shell would deliver them, without the program name,
 * and checks either the fields of the resulting Options or the text of the error. Most tests walk
 * a local table of cases, so a new rule of the command line usually means a new row. The help test
 * ties two sources together: what commandHelp and helpText print must match the options the parser
 * recognises. No state is shared between tests, so they can run in any order.
 */
#include "cmd/velmar-client/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmar::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds each std::string from its literal through the iterator pair. As a call with parentheses
// it can also stand inside EXPECT_EQ, where the commas of a bare braced list would split the
// macro's arguments.
std::vector<std::string> words(std::initializer_list<const char*> w) {
  return std::vector<std::string>(w.begin(), w.end());
}

TEST(ParseArguments, StartTakesOrphanHolderAndProgram) {
  // Both ways of giving a value appear here: as the next argument (--orphan 30) and after an
  // equals sign (--holder=/opt/h).
  auto o = parseArguments(
      words({"start", "work", "--orphan", "30", "--holder=/opt/h", "--", "top", "-d", "1"}));
  // ASSERT rather than EXPECT: it leaves the test on a failed parse, before the lines below read
  // Options that are not there.
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->verb, Verb::start);
  EXPECT_EQ(o->name, "work");
  EXPECT_EQ(o->orphanSeconds, 30);
  EXPECT_EQ(o->holderPath, "/opt/h");
  // After "--" nothing is read as an option of start, so "-d" reaches the program as its own
  // argument.
  EXPECT_EQ(o->program, words({"top", "-d", "1"}));

  auto shell = parseArguments(words({"start", "work"}));
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->program.empty());
}

TEST(ParseArguments, SpawnPipeAndPty) {
  auto pipe = parseArguments(
      words({"spawn", "s", "--pipe", "--stdout", "o.log", "--stderr", "e.log", "--stdin-pipe",
             "--max-output", "1000", "--dir", "/tmp", "--env", "A=1", "--env", "B=", "--", "cat"}));
  ASSERT_TRUE(pipe) << pipe.error().text();
  EXPECT_TRUE(pipe->pipe);
  EXPECT_EQ(pipe->stdoutPath, "o.log");
  EXPECT_EQ(pipe->stderrPath, "e.log");
  EXPECT_TRUE(pipe->stdinPipe);
  EXPECT_EQ(pipe->maxOutputBytes, 1000);
  EXPECT_EQ(pipe->dir, "/tmp");
  // A repeated --env adds an entry instead of replacing the last, in the order given, and "B=" is
  // valid: the key is needed, the value may be empty.
  EXPECT_EQ(pipe->env, words({"A=1", "B="}));
  EXPECT_EQ(pipe->program, words({"cat"}));

  // The size is split at the "x": 120x40 gives cols 120 and rows 40. --pty only states the
  // default, hence pipe stays false.
  auto pty = parseArguments(words({"spawn", "s", "--pty", "--size", "120x40", "--", "sh", "-i"}));
  ASSERT_TRUE(pty) << pty.error().text();
  EXPECT_FALSE(pty->pipe);
  EXPECT_EQ(pty->cols, 120);
  EXPECT_EQ(pty->rows, 40);
}

TEST(ParseArguments, ChannelOperands) {
  auto attach =
      parseArguments(words({"attach", "s", "3", "--detach-key", "^A", "--detach-after", "1.5"}));
  ASSERT_TRUE(attach) << attach.error().text();
  // Comparing the optional itself with 3u also fails when no channel was parsed, so no separate
  // has-value check is needed.
  EXPECT_EQ(attach->channel, 3u);
  EXPECT_EQ(attach->detachKey, 1);
  EXPECT_DOUBLE_EQ(attach->detachAfterSeconds, 1.5);

  // TEXT is taken as it is, also when it looks like an option.
  auto send = parseArguments(words({"send", "s", "2", "--help\n"}));
  ASSERT_TRUE(send) << send.error().text();
  EXPECT_EQ(send->verb, Verb::send);
  EXPECT_EQ(send->text, "--help\n");

  // attach may go without a session name, which leaves name empty; start, new and kill without one
  // are refused in the table of RefusesWithOneLine.
  auto noName = parseArguments(words({"attach"}));
  ASSERT_TRUE(noName) << noName.error().text();
  EXPECT_EQ(noName->name, "");
  EXPECT_FALSE(noName->channel);
}

TEST(ParseArguments, KillTakesAChannelOrEndsTheSessionWithGrace) {
  // killAll and channel have to agree: a row either ends the session and has no channel, or names
  // one channel. 4294967295 is the largest 32-bit unsigned value, so a parser going through a
  // signed 32-bit type would break that row. --now and --grace=0 give the same result, a grace of
  // 0.
  struct Case {
    std::vector<std::string> args;
    bool all;
    std::optional<std::uint32_t> channel;
    double grace;
  } cases[] = {
      {{"kill", "s"}, true, std::nullopt, defaultGraceSeconds},
      {{"kill", "s", "all"}, true, std::nullopt, defaultGraceSeconds},
      {{"kill", "s", "4294967295"}, false, 4294967295u, defaultGraceSeconds},
      {{"kill", "s", "2", "--now"}, false, 2u, 0},
      {{"kill", "--grace", "0.5", "s"}, true, std::nullopt, 0.5},
      {{"kill", "s", "1", "--grace=0"}, false, 1u, 0},
  };
  for (const auto& c : cases) {
    auto o = parseArguments(c.args);
    // A failed ASSERT leaves the whole test, not just this round of the loop, so the arguments are
    // printed to show which row stopped it.
    ASSERT_TRUE(o) << testing::PrintToString(c.args) << ": " << o.error().text();
    EXPECT_EQ(o->killAll, c.all) << testing::PrintToString(c.args);
    EXPECT_EQ(o->channel, c.channel) << testing::PrintToString(c.args);
    EXPECT_DOUBLE_EQ(o->graceSeconds, c.grace) << testing::PrintToString(c.args);
  }
}

TEST(ParseArguments, NewTakesStartAndAttachOptions) {
  // new accepts the options of start (--orphan) and of attach (--detach-key) in one command, plus
  // a program after "--".
  auto o = parseArguments(
      words({"new", "w", "--orphan", "5", "--detach-key", "^A", "--", "vim", "notes.txt"}));
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->verb, Verb::newSession);
  EXPECT_EQ(o->name, "w");
  EXPECT_EQ(o->orphanSeconds, 5);
  EXPECT_EQ(o->detachKey, 1);
  EXPECT_EQ(o->program, words({"vim", "notes.txt"}));
  auto shell = parseArguments(words({"new", "w"}));
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->program.empty());  // the user's shell, chosen when it runs
}

TEST(ParseArguments, RefusesWithOneLine) {
  // message is a fragment that the error has to contain, not the full text, so wording around it
  // may change freely.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"stat"}, "unknown command \"stat\""},
      {{"start"}, "start: missing arguments"},
      {{"start", "s", "top"}, "unexpected argument \"top\" (put the program after --)"},
      {{"start", "s", "--"}, "start: no program after --"},
      {{"start", "s", "--orphan", "-1"}, "--orphan: \"-1\" is not a number"},
      {{"start", "s", "--orphan"}, "--orphan needs a value"},
      {{"start", "s", "--size", "1x1"}, "start: unknown option \"--size\""},
      {{"attach", "s", "0"}, "channel: \"0\" is not a number from 1"},
      {{"attach", "s", "x"}, "channel: \"x\" is not a number"},
      {{"attach", "s", "--detach-key", "q"}, "is not a control key"},
      {{"attach", "s", "--detach-after", "0"}, "is not a positive number of seconds"},
      {{"spawn", "s"}, "spawn: no program"},
      {{"spawn", "s", "--pipe", "--", "x"}, "--pipe needs --stdout FILE and --stderr FILE"},
      {{"spawn", "s", "--stdout", "f", "--", "x"}, "need --pipe"},
      {{"spawn", "s", "--pipe", "--pty", "--stdout", "a", "--stderr", "b", "--", "x"},
       "exclude each other"},
      {{"spawn", "s", "--size", "80", "--", "x"}, "is not COLSxROWS"},
      {{"spawn", "s", "--env", "=x", "--", "x"}, "is not KEY=VALUE"},
      {{"spawn", "s", "--stdin-pipe=1", "--pipe", "--", "x"}, "--stdin-pipe takes no value"},
      {{"send", "s", "1"}, "send: missing arguments"},
      {{"kill"}, "kill: missing arguments"},
      {{"kill", "s", "some"}, "channel: \"some\" is not a number"},
      {{"kill", "s", "--grace", "-1"}, "--grace: \"-1\" is not a number of seconds"},
      {{"kill", "s", "--grace", "1e9"}, "is not a number of seconds from 0 to 3600"},
      {{"kill", "s", "--grace", "1", "--now"}, "--grace and --now exclude each other"},
      {{"kill", "s", "--now=1"}, "--now takes no value"},
      {{"new"}, "new: missing arguments"},
      {{"new", "w", "--pipe"}, "new: unknown option \"--pipe\" (try: velmar-client help new)"},
      {{"attach", "a", "1", "x"}, "attach: unexpected argument \"x\""},
      {{"help", "frob"}, "help: unknown command \"frob\""},
      {{"--version", "x"}, "unexpected argument \"x\""},
      {{"sessions", "--clean=yes"}, "--clean takes no value"},
      {{"sessions", "x"}, "sessions: unexpected argument \"x\""},
  };
  for (const auto& c : cases) {
    auto o = parseArguments(c.args);
    ASSERT_FALSE(o) << testing::PrintToString(c.args);
    EXPECT_THAT(o.error().text(), HasSubstr(c.message)) << testing::PrintToString(c.args);
    // The caller puts the program name in front of the error, which only reads well if the text is
    // a single line.
    EXPECT_EQ(o.error().text().find('\n'), std::string::npos);
  }
}

TEST(ParseArguments, HelpAnywhereAndVersion) {
  // command is the expected helpVerb: empty asks for the general help. In the spawn row --help
  // wins although the rest of the command is already complete.
  struct Case {
    std::vector<std::string> args;
    const char* command;
  } cases[] = {
      {{"help"}, ""},
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"help", "kill"}, "kill"},
      {{"attach", "-h"}, "attach"},
      {{"spawn", "s", "--help", "--", "x"}, "spawn"},
  };
  for (const auto& c : cases) {
    auto o = parseArguments(c.args);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->verb, Verb::help);
    EXPECT_EQ(o->helpVerb, c.command);
  }
  for (const char* flag : {"--version", "-V"}) {
    auto o = parseArguments(words({flag}));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->verb, Verb::version);
  }
}

// Every command's own help lists each option the parser takes from it.
TEST(Help, EachCommandListsItsOptions) {
  struct Case {
    const char* command;
    std::vector<std::string> options;
  } cases[] = {
      {"new", {"--orphan SECONDS", "--holder PATH", "--detach-key KEY", "--detach-after SECONDS"}},
      {"start", {"--orphan SECONDS", "--holder PATH"}},
      {"attach", {"--detach-key KEY", "--detach-after SECONDS"}},
      {"spawn",
       {"--pty", "--size COLSxROWS", "--pipe", "--stdout FILE", "--stderr FILE", "--stdin-pipe",
        "--max-output BYTES", "--dir DIR", "--env K=V"}},
      {"kill", {"--grace SECONDS", "--now"}},
      {"sessions", {"--clean"}},
      {"ls", {}},
      {"send", {}},
  };
  for (const auto& c : cases) {
    std::string help = commandHelp(c.command);
    EXPECT_THAT(help, testing::StartsWith(std::string("Usage: velmar-client ") + c.command));
    // Holds in both directions: a command with options must have the heading, and ls and send,
    // whose lists are empty, must not.
    EXPECT_EQ(help.find("Options:") != std::string::npos, !c.options.empty()) << help;
    for (const auto& opt : c.options) {
      // The two spaces before and the one after make the option stand as an entry of its own, not
      // as part of a longer word.
      EXPECT_THAT(help, HasSubstr("  " + opt + " ")) << c.command;
      EXPECT_THAT(helpText(), HasSubstr(opt)) << c.command;
      // And the parser takes it.
      std::vector<std::string> args = {c.command, "s"};
      // Cuts the placeholder off: "--orphan SECONDS" becomes "--orphan" and is passed as
      // "--orphan=1", while "--pty" has no space and is passed unchanged.
      std::string name = opt.substr(0, opt.find(' '));
      args.push_back(opt.find(' ') == std::string::npos ? name : name + "=1");
      auto parsed = parseArguments(args);
      // Other errors are fine here, since 1 is no valid --size and spawn is given no program. Only
      // "unknown option" would mean that the help lists something the parser does not know.
      if (!parsed) {
        EXPECT_THAT(parsed.error().text(), Not(HasSubstr("unknown option"))) << opt;
      }
    }
    const std::string& lines = help;
    // nl - at is the length of a line in bytes without its newline; text after the last newline is
    // not measured.
    for (std::size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_LE(nl - at, 100u) << lines.substr(at, nl - at);
  }
  EXPECT_EQ(commandHelp("frob"), "");
  EXPECT_THAT(helpText(), HasSubstr("Exit codes:"));
  EXPECT_THAT(helpText(), HasSubstr("--version"));
}

TEST(DetachKey, ParsesAndDescribes) {
  // A control key is the low five bits of its character: "\" is 0x5c and gives 0x1c, while "A"
  // (0x41) and "a" (0x61) both give 1. "^@" is a real key with value 0, which is why "none" needs
  // a value outside the byte range.
  struct Case {
    const char* text;
    int key;
  } cases[] = {{"^\\", 0x1c},        {"^A", 1}, {"^a", 1}, {"C-b", 2}, {"^@", 0}, {"^_", 0x1f},
               {"none", noDetachKey}};
  for (const auto& c : cases) {
    auto k = parseDetachKey(c.text);
    ASSERT_TRUE(k) << c.text;
    EXPECT_EQ(*k, c.key) << c.text;
  }
  // Refused are a missing character, a character with no control code ("^1"), a missing prefix and
  // anything left over after the key ("^AB").
  for (const char* bad : {"", "^", "^1", "A", "C-", "^AB", "ctrl-a"}) {
    EXPECT_FALSE(parseDetachKey(bad)) << bad;
  }
  EXPECT_EQ(describeDetachKey(defaultDetachKey), "Ctrl-\\");
  EXPECT_EQ(describeDetachKey(1), "Ctrl-A");
}

}  // namespace
}  // namespace velmar::client
