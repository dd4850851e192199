#include "cmd/velmar-client/screen_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What a terminal shows after the bytes, as the paint that recreates it.
std::string shown(int cols, int rows, const std::string& bytes) {
  ScreenModel m(cols, rows);
  m.feed(bytes);
  return m.paint(false);
}

// A full-screen program: colours, a wide character, the alternate screen
// over a main screen with a shell's lines, its modes, a title.
const std::string fullScreen =
    "$ ls\r\n\x1b[1;34mbin\x1b[0m  etc\r\n$ top\r\n"
    "\x1b[?1049h\x1b[H\x1b[2J\x1b]2;top - load\x07"
    "\x1b[7m PID USER \x1b[0m\r\n\x1b[38;5;202m  1 root\x1b[0m \xe4\xb8\xad\r\n"
    "\x1b[48;2;10;20;30m rgb \x1b[0m\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?1h\x1b="
    "\x1b[?25l\x1b[3;7H";

TEST(ScreenModel, APaintRecreatesTheScreen) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain lines and a prompt", "one\r\ntwo\r\n$ "},
      {"attributes and colours",
       "\x1b[1mbold\x1b[0m \x1b[3;4mit\x1b[0m \x1b[31;42mred\x1b[0m \x1b[95mbright\x1b[0m"},
      {"a full-screen program", fullScreen},
      {"the program left the alternate screen", fullScreen + "\x1b[?1049l\x1b[?25h$ "},
      {"a cursor in the last column", std::string(80, 'x')},
      {"wide characters", "\xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x98\x80!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string painted = shown(80, 24, c.bytes);
    EXPECT_EQ(shown(80, 24, painted), painted);
    // Painted over a terminal that shows something else, the same.
    EXPECT_EQ(shown(80, 24, "garbage\x1b[5;5H\x1b[41mX\x1b[?1049h junk" + painted), painted);
  }
}

TEST(ScreenModel, TheMainScreenUnderTheAlternateOneIsKept) {
  ScreenModel m(40, 10);
  m.feed(fullScreen);
  EXPECT_TRUE(m.alternateScreen());
  EXPECT_EQ(m.title(), "top - load");
  // Whoever gets the paint sees the shell's lines again once the program leaves.
  ScreenModel terminal(40, 10);
  terminal.feed(m.paint(false));
  terminal.feed("\x1b[?1049l");
  EXPECT_THAT(terminal.text(0), HasSubstr("$ ls\nbin  etc\n$ top\n"));

  // Both ways into the alternate screen that libvterm knows, with the main
  // screen changed between two visits.
  for (const char* enter : {"\x1b[?1049h", "\x1b[?1047h"}) {
    ScreenModel p(40, 10);
    p.feed(std::string("first\r\n") + enter + "alt one\x1b[?1047l\rsecond\r\n" + enter + "alt two");
    ScreenModel shown(40, 10);
    shown.feed(p.paint(false));
    shown.feed("\x1b[?1047l");
    EXPECT_THAT(shown.text(0), testing::StartsWith("first\nsecond\n"))
        << testing::PrintToString(enter);
  }
}

TEST(ScreenModel, PiecesOfAnySizeGiveTheSameScreen) {
  for (std::size_t piece : {1, 2, 3, 7}) {
    ScreenModel m(80, 24);
    for (std::size_t at = 0; at < fullScreen.size(); at += piece)
      m.feed(std::string_view(fullScreen).substr(at, piece));
    // (its wide character is on the alternate screen)
    EXPECT_EQ(m.paint(false), shown(80, 24, fullScreen)) << "pieces of " << piece;
    m.feed("\x1b[?1049l");
    EXPECT_EQ(m.paint(false), shown(80, 24, fullScreen + "\x1b[?1049l")) << "pieces of " << piece;
  }
  // libvterm alone turns a character that comes in two writes into
  // replacement characters, and puts one more before the next text.
  ScreenModel m(20, 3);
  for (const char* piece : {"ab\xe4", "\xb8",
                            "\xad"
                            "cd",
                            "\x1b[2;1Hxy"})
    m.feed(piece);
  EXPECT_EQ(m.text(0),
            "ab\xe4\xb8\xad"
            "cd\nxy\n\n");
}

TEST(ScreenModel, TheModesArePaintedAndRestored) {
  ScreenModel m(80, 24);
  m.feed(fullScreen);
  const std::string painted = m.paint();
  for (const char* mode : {"\x1b[?1002h", "\x1b[?1006h", "\x1b[?2004h", "\x1b[?1h",
                           "\x1b=", "\x1b]2;top - load\x07"}) {
    EXPECT_THAT(painted, HasSubstr(mode)) << testing::PrintToString(mode);
  }
  EXPECT_THAT(painted, Not(HasSubstr("\x1b[?25h")));

  // After the restore, a terminal is back to its defaults.
  ScreenModel terminal(80, 24);
  terminal.feed(painted);
  terminal.feed(m.restore());
  EXPECT_FALSE(terminal.alternateScreen());
  const std::string after = terminal.paint(false);
  for (const char* mode : {"\x1b[?1002h", "\x1b[?1006h", "\x1b[?2004h", "\x1b[?1h", "\x1b="})
    EXPECT_THAT(after, Not(HasSubstr(mode))) << testing::PrintToString(mode);
  EXPECT_THAT(after, HasSubstr("\x1b[?25h"));
}

TEST(ScreenModel, HistoryIsBoundedAndUnseenLinesArePaintedFirst) {
  ScreenModel m(20, 5);
  std::string lines;
  for (int i = 1; i <= 3000; ++i)
    lines += "line " + std::to_string(i) + "\r\n";
  m.feed(lines);
  EXPECT_EQ(m.historyLines(), maxHistoryLines);
  EXPECT_EQ(m.unseenLines(), maxHistoryLines);
  // Three lines above the five rows of the screen, whose last is empty.
  EXPECT_EQ(m.text(3),
            "line 2994\nline 2995\nline 2996\nline 2997\nline 2998\nline 2999\n"
            "line 3000\n\n");

  m.markSeen();
  m.feed("new 1\r\nnew 2\r\nnew 3\r\nnew 4\r\nnew 5\r\n");
  EXPECT_EQ(m.unseenLines(), 5u);  // line 2997 to 3000 and new 1 scrolled off
  // A terminal that gets the paint has in its history what it showed down
  // to its cursor, then the unseen lines (and the row the cursor was on).
  ScreenModel terminal(20, 5);
  terminal.feed("before\r\n");
  terminal.feed(m.paint());
  EXPECT_EQ(terminal.historyLines(), 7u);
  EXPECT_EQ(terminal.text(7),
            "before\nline 2997\nline 2998\nline 2999\nline 3000\nnew 1\n\n"
            "new 2\nnew 3\nnew 4\nnew 5\n\n");
}

TEST(ScreenModel, SerializedModelReadsBackTheSame) {
  ScreenModel m(50, 12);
  std::string lines;
  for (int i = 1; i <= 40; ++i)
    lines += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m\r\n";
  m.feed(lines);
  m.feed(fullScreen);
  m.markSeen();
  m.feed("more\r\n");
  auto back = ScreenModel::deserialize(m.serialize());
  ASSERT_TRUE(back) << back.error().text();
  ScreenModel& b = **back;
  EXPECT_EQ(b.cols(), 50);
  EXPECT_EQ(b.rows(), 12);
  EXPECT_EQ(b.historyLines(), m.historyLines());
  EXPECT_EQ(b.unseenLines(), m.unseenLines());
  EXPECT_EQ(b.text(100), m.text(100));
  EXPECT_EQ(b.paint(), m.paint());
  EXPECT_EQ(b.paint(false), m.paint(false));
  EXPECT_TRUE(b.complete());

  auto inUse = ScreenModel::deserialize(m.serialize(/*inUse=*/true));
  ASSERT_TRUE(inUse);
  EXPECT_FALSE((*inUse)->complete());
}

TEST(ScreenModel, DamagedFilesAreRefused) {
  ScreenModel m(10, 3);
  m.feed("a\r\nb\r\nc\r\nd");
  const std::string good = m.serialize();
  for (const std::string& bad :
       {std::string(), std::string("velmar-screen 1\n"), good.substr(0, 20),
        std::string("velmar-screen 1\n{\"cols\":100000,\"rows\":100000,\"history\":0,\"unseen\":0,"
                    "\"complete\":true}\n"),
        std::string("velmar-screen 1\n{\"cols\":10,\"rows\":3,\"history\":5,\"unseen\":0,"
                    "\"complete\":true}\nonly one line\n"),
        std::string("velmar-screen 2\n") + good.substr(16)}) {
    EXPECT_FALSE(ScreenModel::deserialize(bad)) << testing::PrintToString(bad);
  }
  // What follows the lines is output like any other.
  EXPECT_TRUE(ScreenModel::deserialize(
      "velmar-screen 1\n{\"cols\":10,\"rows\":3,\"history\":0,\"unseen\":0,\"complete\":true}\n"
      "\x1b[?1049h\x1b[999;999H\xff\xfe garbage"));
}

TEST(ScreenModel, ATitleCannotCarrySequencesIntoThePaint) {
  ScreenModel m(40, 5);
  // ESC \ ends the title in the program's own terminal; BEL and other
  // controls that sneak into it must not end ours early.
  m.feed("\x1b]2;evil\x1b[31m\x07");
  m.feed(
      "\x1b]2;a\x01\x7f\xc2\x9b"
      "b\x07");
  EXPECT_EQ(m.title(), "ab");
  EXPECT_THAT(m.paint(), HasSubstr("\x1b]2;ab\x07"));
}

// libvterm 0.1 repeats a glyph that took no column for ever: a program must
// not be able to stop the client with one sequence.
TEST(ScreenModel, ARepeatOfNothingEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* firstLine;
  } cases[] = {
      {"nothing printed yet", {"\x1b[b"}, ""},
      {"a zero-width space", {"\xe2\x80\x8b\x1b[3b"}, "\xe2\x80\x8b"},
      {"a lone combining character", {"\x1b[2;1H\xcc\x81\x1b[1;1H\x1b[3b"}, ""},
      {"a control inside the repeat", {"\x01\x1b[3\x01b"}, ""},
      {"a title between", {"\x1b]2;xyz\x07\x1b[4b"}, ""},
      {"cut between two pieces", {"\x1b[", "3b"}, ""},
      {"a repeat after a character", {"ab\x1b[3b"}, "abbbb"},
      {"after a control", {"a\r\x1b[2b"}, "aa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel m(20, 3);
    for (const auto& piece : c.pieces)
      m.feed(piece);
    EXPECT_EQ(m.text(0).substr(0, m.text(0).find('\n')), c.firstLine);
  }
}

TEST(ScreenModel, ResizeKeepsTheTextThatFits) {
  ScreenModel m(20, 5);
  m.feed("abcdefghijklmnopqrst\r\nsecond");
  m.resize(10, 3);
  EXPECT_EQ(m.cols(), 10);
  EXPECT_EQ(m.rows(), 3);
  const std::string text = m.text(0);
  EXPECT_THAT(text, HasSubstr("abcdefghij\n"));
  EXPECT_THAT(text, HasSubstr("second"));
  m.resize(100000, 0);  // clamped
  EXPECT_EQ(m.cols(), maxModelCols);
  EXPECT_EQ(m.rows(), 1);
}

}  // namespace
}  // namespace velmar::client
