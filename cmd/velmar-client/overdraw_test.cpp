/*
 * Writes the same output to two libvterm terminals, to one directly and to the other through an
 * OverdrawFilter, and compares what they hold as text. Fixed cases also say whether anything may
 * be left out, random streams try mixtures of sequences, and one test bounds how much of many
 * frames is kept. After a stream, more output goes to both, since a wrong cursor or pen may show
 * only later. A filter serves one stream from start to end, because what it learns in one call
 * carries over to the next, and its result is written before it is called again.
 */
#include "cmd/velmar-client/overdraw.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <random>
#include <string>
#include <vector>

namespace velmar::client {
namespace {

// A libvterm terminal set up as the screen model sets up its own, with
// everything it shows written out: both screens, the cursor, the pen, the
// line attributes, the modes and title, and the lines that scrolled off.
class Terminal {
 public:
  Terminal(int cols, int rows) : cols_(cols), rows_(rows) {
    // libvterm takes the rows first, this class the columns.
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // libvterm keeps the pointer and not a copy, so the table is static and outlives the
    // terminals; what belongs to one terminal reaches the callbacks through the user pointer.
    static const VTermScreenCallbacks callbacks = [] {
      VTermScreenCallbacks cb{};
      cb.settermprop = [](VTermProp prop, VTermValue* v, void* user) {
        auto* self = static_cast<Terminal*>(user);
        const VTermValueType type = vterm_get_prop_type(prop);
        std::string value =
            type == VTERM_VALUETYPE_STRING
                ? std::string(v->string ? v->string : "")
                : std::to_string(type == VTERM_VALUETYPE_BOOL ? v->boolean : v->number);
        // A log of changes, not the last value: a mode set and taken back, such as ?25l then ?25h,
        // still makes a difference here if the filter loses it.
        self->props_ += std::to_string(prop) + "=" + value + ";";
        return 1;
      };
      cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
        auto* self = static_cast<Terminal*>(user);
        for (int i = 0; i < cols; ++i)
          self->scrolled_ += describe(cells[i]);
        self->scrolled_ += "\n";
        return 1;
      };
      return cb;
    }();
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
    // Answers to queries such as CSI 6n go nowhere and are not part of what state() compares.
    vterm_output_set_callback(
        vt_, [](const char*, std::size_t, void*) {}, nullptr);
    // Comes after the callbacks are set, so the properties the reset itself reports stand at the
    // start of the log in both terminals.
    vterm_screen_reset(screen_, 1);
  }
  // The screen and the state belong to vt_ and go with it.
  ~Terminal() { vterm_free(vt_); }
  // libvterm holds the address of this object as its user pointer, and a copy would free vt_ a
  // second time.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // The screen as it is now, but the properties and scrolled lines since the terminal was made, so
  // two equal strings also mean the same changes in the same order.
  std::string state() const {
    std::string out;
    for (int row = 0; row < rows_; ++row) {
      VTermLineInfo const* info = vterm_state_get_lineinfo(vterm_obtain_state(vt_), row);
      out += info->doublewidth ? "W" : "-";
      out += info->doubleheight ? std::to_string(info->doubleheight) : "-";
      for (int col = 0; col < cols_; ++col) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
        out += describe(cell);
      }
      out += "\n";
    }
    VTermPos pos;
    VTermState* state = vterm_obtain_state(vt_);
    vterm_state_get_cursorpos(state, &pos);
    out += "cursor " + std::to_string(pos.row) + "," + std::to_string(pos.col) + "\npen";
    for (int attr = VTERM_ATTR_BOLD; attr < VTERM_N_ATTRS; ++attr) {
      VTermValue v;
      // An attribute this libvterm does not report is passed over, in both terminals alike.
      if (!vterm_state_get_penattr(state, static_cast<VTermAttr>(attr), &v)) continue;
      if (attr == VTERM_ATTR_FOREGROUND || attr == VTERM_ATTR_BACKGROUND) {
        out += " " + colour(v.color);
      } else {
        // Good for the boolean attributes too: in the VTermValue union, boolean and number are
        // both int.
        out += " " + std::to_string(v.number);
      }
    }
    return out + "\nprops " + props_ + "\nscrolled\n" + scrolled_;
  }

 private:
  // The defaults are asked for first: libvterm marks them with a flag beside the colour's type, so
  // a default colour would otherwise come out as an RGB or indexed one.
  static std::string colour(const VTermColor& c) {
    if (VTERM_COLOR_IS_DEFAULT_FG(&c)) return "dfg";
    if (VTERM_COLOR_IS_DEFAULT_BG(&c)) return "dbg";
    if (VTERM_COLOR_IS_INDEXED(&c)) return "i" + std::to_string(c.indexed.idx);
    return "rgb" + std::to_string(c.rgb.red) + "." + std::to_string(c.rgb.green) + "." +
           std::to_string(c.rgb.blue);
  }
  // A bold "a" in default colours gives "[97,1100000000dfgdbg]": the character, then the width,
  // then nine attributes as digits. The second half of a wide character holds 0xFFFFFFFF and shows
  // as 4294967295, so a wide character cut in two is told apart from a blank.
  static std::string describe(const VTermScreenCell& c) {
    std::string out = "[";
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
      out += std::to_string(c.chars[i]) + ",";
    out += std::to_string(c.width) + std::to_string(c.attrs.bold) +
           std::to_string(c.attrs.underline) + std::to_string(c.attrs.italic) +
           std::to_string(c.attrs.blink) + std::to_string(c.attrs.reverse) +
           std::to_string(c.attrs.strike) + std::to_string(c.attrs.font) +
           std::to_string(c.attrs.dwl) + std::to_string(c.attrs.dhl) + colour(c.fg) + colour(c.bg) +
           "]";
    return out;
  }

  int cols_, rows_;
  VTerm* vt_;
  VTermScreen* screen_;
  std::string props_;
  std::string scrolled_;
};

// What comes after can show what was left out wrongly: a combining
// character joins the glyph written last, text shows where the cursor is
// and whether it wraps, the saved cursor, the main screen, a scroll.
const std::vector<std::string> probes = {
    "\xcc\x81",       "Q", "\0338q", std::string(14, 'Z'), "\x1b[?1049l", "\x1b[99;99H\n\n\n\n\n",
    "\x1b[?6h\x1b[HO"};

// Feeds `pieces` to a terminal directly and to another through the filter,
// then the probes to both; the two must show the same throughout. Returns
// the bytes the filter left out.
std::size_t expectSame(int cols, int rows, const std::vector<std::string>& pieces,
                       const std::string& name) {
  Terminal direct(cols, rows), filtered(cols, rows);
  OverdrawFilter filter;
  auto both = [&](std::string_view bytes) {
    direct.write(bytes);
    // The filter's result lives only until its next call, so it is written at once.
    filtered.write(filter.filter(bytes, cols, rows));
  };
  for (const auto& piece : pieces)
    both(piece);
  // The pieces are compared once, after the last of them. The probes are compared one by one, as
  // each changes what the next one finds.
  EXPECT_EQ(direct.state(), filtered.state()) << name;
  // Taken before the probes, so that text left out among them does not count for the case.
  const std::size_t left = filter.dropped();
  for (const auto& probe : probes) {
    both(probe);
    EXPECT_EQ(direct.state(), filtered.state())
        << name << " after probe " << testing::PrintToString(probe);
  }
  return left;
}

std::vector<std::string> whole(const std::string& s) {
  return {s};
}

// Each row starts with an absolute move, which lets the filter know the cursor whatever came
// before. Row 7 gets the colours 37;42, row 8 gets 30;43.
std::string frame(int n, int cols, int rows) {
  std::string f = "\x1b[H";
  for (int row = 1; row <= rows; ++row) {
    f += "\x1b[" + std::to_string(row) + ";1H\x1b[3" + std::to_string(row % 8) + ";4" +
         std::to_string((row + 3) % 8) + "m";
    std::string text = "frame " + std::to_string(n) + " row " + std::to_string(row);
    // Pads or cuts to one column less than the screen, so a row never reaches the margin and
    // nothing wraps. With 10 columns "frame 1 row 1" becomes "frame 1 r", which still differs from
    // frame 2.
    text.resize(static_cast<std::size_t>(cols - 1), ' ');
    f += text;
  }
  return f + "\x1b[0m";
}

TEST(OverdrawFilter, RedrawnFramesAreParsedOnce) {
  // Modes and a title that a full-screen program sets first; the filter must stay active past
  // them.
  std::string frames = "\x1b[?1049h\x1b[?1002h\x1b[?1006h\x1b[?25l\x1b]2;monitor\x07";
  for (int n = 0; n < 200; ++n)
    frames += frame(n, 80, 24);
  Terminal direct(80, 24), filtered(80, 24);
  OverdrawFilter filter;
  direct.write(frames);
  // All 200 frames go in with one call, so the filter sees the later frames while it can still
  // drop the earlier ones.
  const std::string_view kept = filter.filter(frames, 80, 24);
  filtered.write(kept);
  EXPECT_EQ(direct.state(), filtered.state());
  // About the last frame is left.
  EXPECT_LT(kept.size(), 2 * frame(0, 80, 24).size());
  EXPECT_NE(kept.find("frame 199 row 24 "), std::string_view::npos);
  // No row number here: not one row of the frame before the last may be left.
  EXPECT_EQ(kept.find("frame 198 row"), std::string_view::npos);
  EXPECT_TRUE(filter.active());
}

TEST(OverdrawFilter, WhatLaterOutputShowsStaysTheSame) {
  const std::string f1 = frame(1, 10, 4), f2 = frame(2, 10, 4);
  std::string many;
  // A frame is 14 sequences and runs here (a home, four rows of move, pen and text, a reset), so
  // this makes 84,000 of them in one call.
  for (int n = 0; n < 6000; ++n)
    many += frame(n, 10, 4);
  struct Case {
    const char* name;
    // Each piece is one call of the filter, so where the output is cut is part of the case.
    std::vector<std::string> pieces;
    bool drops;  // something is left out
  } cases[] = {
      {"frames over frames", whole(f1 + f2 + f1 + f2), true},
      {"more ops than are compared at once", whole(many), true},
      {"colours set again before they are used",
       whole(
           "\x1b[1;1H\x1b[31m\x1b[1m\x1b[44mab\x1b[1;1H\x1b[0;32mcd\x1b[2;1H\x1b[1;4mx\x1b[22;24m"),
       true},
      {"an erase takes the pen's background",
       whole("\x1b[1;1Hab\x1b[41m\x1b[1;1H\x1b[K\x1b[42m\x1b[1;1Hcd"), true},
      {"frames in pieces of one byte",
       [&] {
         // With one byte a call, libvterm has the old text before the new text comes, and nothing
         // can be taken back.
         std::vector<std::string> v;
         for (char c : f1 + f2)
           v.emplace_back(1, c);
         return v;
       }(),
       false},
      {"a move cut between two pieces", {"\x1b[1;1Hold\x1b[1;", "1Hnew\x1b[1;1Hxyz"}, true},
      {"a move cut between two pieces, then another",
       {"\x1b[1;1Hab\x1b[1;", "2H\x1b[1;1Hxy"},
       false},
      {"text over text, then a combining character", whole("\x1b[1;1Habc\x1b[1;1Hxyz"), true},
      {"erased by the line's erase", whole("\x1b[2;3Habc\x1b[2;1H\x1b[Kx"), true},
      {"erased by the screen's erase, on the main screen", whole("\x1b[4;1Habc\x1b[2Jx"), true},
      {"the last run is kept though erased", whole("\x1b[1;1Habc\x1b[1;1Hxyz\x1b[2J"), true},
      {"a run to the last column, then more text",
       whole("\x1b[1;1Habcdefghij\x1b[31m\x1b[1;1Hklmnopqrst"), true},
      {"a run that wraps is not followed", whole("\x1b[4;5Habcdefghijklm\x1b[4;5Hxyz"), false},
      {"moves relative to the cursor", whole("\x1b[2;2Hab\x1b[2G\x1b[2Cc\x1b[1Dxy\x1b[3dq"), true},
      {"return to the start of the line", whole("\x1b[3;4Habc\rabcdefg"), true},
      {"insert mode turns it off", whole("\x1b[4h\x1b[1;1Habc\x1b[1;1Hx"), false},
      {"origin mode turns it off", whole("\x1b[2;3r\x1b[?6h\x1b[1;1Habc\x1b[1;1Hx"), false},
      {"no autowrap turns it off", whole("\x1b[?7l\x1b[1;1Habcdefghijkl\x1b[1;1Hx"), false},
      {"a single shift turns it off", whole("\x1b[1;1H\x1bNabc\x1b[1;1Hx"), false},
      {"a double width line turns it off", whole("\x1b#6\x1b[1;1Habc\x1b[1;1Hx"), false},
      {"a broken character turns it off (libvterm ends it somewhere later)",
       whole("c\xe4\x1b[1;1H\xcc\x81mw\x1b[1;1Hab\x1b[1;1H\x1b[Kwxyz"), false},
      {"a well-formed character", whole("\x1b[1;1Hab\xe4\xb8\xad\x1b[1;1Hcd\x1b[1;1Hefgh"), true},
      {"an overlong form turns it off", whole("\xe0\x80\x80\x1b[1;1Hab\x1b[1;1Hcd"), false},
      {"a title with C1 bytes in UTF-8", whole("\x1b]2;a\xe2\x80\x9c b\x07\x1b[2;1Hab\x1b[2;1Hcd"),
       true},
      {"an escape inside a title turns it off",
       whole("\x1b]2;a\x1b[1;1Habc\x1b[1;1Hxy\x07\x1b[2;1Hab\x1b[2;1Hcd"), false},
      {"a control inside a move", whole("\x1b[1;1Habc\x1b[1\r;1Hxy"), false},
      {"line drawing characters", whole("\x1b(0\x1b[1;1Hqqq\x1b[1;1Hlkx\x1b(B"), true},
      {"a window size request", whole("\x1b[1;1Habc\x1b[8;3;5t\x1b[1;1Hxy\x1b[1;1Hzw"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are written for this size: "abcdefghij" just fills a row, and 13 letters from row
    // 4, column 5 run out of columns after 6 and scroll the screen.
    const std::size_t left = expectSame(10, 4, c.pieces, c.name);
    // Checked both ways: a case marked false fails if even one byte is left out, though the
    // terminals agree.
    EXPECT_EQ(left > 0, c.drops);
  }
}

// Random output made of what the filter follows and of what it must not
// be fooled by, in random pieces, on small screens.
TEST(OverdrawFilter, RandomOutputShowsTheSame) {
  // A constant seed, so a stream that fails comes again in the next run.
  std::mt19937 random(20261231);
  // From 0 to n - 1; n must be at least 1.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // ESC before 7, 8, D, E or c is written \033, as \x1b would take these as further hex digits.
  // The NUL needs its length given, since a string made from "\0" is empty.
  const std::vector<std::string> others = {
      "\r",
      "\n",
      "\b",
      "\t",
      "\x07",
      std::string(1, '\0'),
      "\x7f",
      "\x1b[?25l",
      "\x1b[?25h",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?47h",
      "\x1b[?1047l",
      "\x1b[?2004h",
      "\x1b[?7h",
      "\x1b[?7l",
      "\x1b[?6h",
      "\x1b[?6l",
      "\x1b[?69h",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b[20h",
      "\x1b[2;3r",
      "\x1b[r",
      "\0337",
      "\0338",
      "\x1bM",
      "\033D",
      "\033E",
      "\033c",
      "\x1b(0",
      "\x1b(B",
      "\x0e",
      "\x0f",
      "\x1bN",
      "\x1b#6",
      "\x1b#8",
      "\x1b]2;t\x07",
      "\x1b]0;u\x1b\\",
      "\x1bP$qm\x1b\\",
      "\xc3\xa9",
      "\xe4\xb8\xad",
      "\xcc\x81",
      "\xe4",
      "\x80",
      "\x1b[S",
      "\x1b[2L",
      "\x1b[P",
      "\x1b[3@",
      "\x1b[2X",
      "a\x1b[2b",
      "\x1b[6n",
      "\x1b[c",
      "\x1b[2A",
      "\x1b[B",
      "\x1b[1\r;2H",
      "\x1b[3J",
      "\x1b[?2J",
      "\x1b[1 q",
      "\x1b=",
      "\x1b[!p",
      "\x1b[1\"q",
      "\x1b[>c",
      "\x1b[8;2;5t",
      "\x18",
      "\x1b[38:2:1:2:3m",
  };
  // Whole, cut short ("38;5"), out of range ("38;5;300") and colon forms; the empty one is a
  // reset, like 0.
  const std::vector<std::string> pens = {
      "",        "0",        "1",          "22",         "3",        "4",      "24",
      "5",       "7",        "27",         "8",          "9",        "11",     "31",
      "39",      "44",       "49",         "95",         "103",      "1;4;7",  "0;32",
      "38;5;12", "48;5;200", "38;2;1;2;3", "48;2;9;8;7", "38;5;300", "38;5",   "38;2;1;2",
      "2",       "53",       "4:3",        "38:5:3",     "21",       "58;5;3", ";1",
  };
  // Half of the numbers are 1 to 12, which reaches every column of the widest screen and goes past
  // the last row; the rest are missing, 0 or up to 199, to try defaults and clamping.
  auto number = [&] {
    switch (pick(6)) {
      case 0:
        return std::string();
      case 1:
        return std::string("0");
      case 2:
        return std::to_string(pick(200));
      default:
        return std::to_string(1 + pick(12));
    }
  };
  int dropping = 0;
  constexpr int streams = 3000;
  for (int n = 0; n < streams; ++n) {
    // 3 to 12 columns and 1 to 5 rows: small enough that random text often lands on earlier text,
    // wraps and scrolls.
    const int cols = 3 + pick(10), rows = 1 + pick(5);
    std::string s;
    const int tokens = 5 + pick(60);
    for (int t = 0; t < tokens; ++t) {
      // Out of 100: 30 absolute moves, 35 texts, 8 pens, 7 erases, 7 single-number moves, 5
      // returns and 8 of the others. Many of the others turn the filter off for good, so a larger
      // share would leave little dropping to test.
      const int kind = pick(100);
      if (kind < 30) {
        s += "\x1b[" + number() + (pick(3) ? ";" + number() : "") + (pick(8) ? "H" : "f");
      } else if (kind < 65) {
        // Up to two characters longer than a row, so some runs wrap even from the first column.
        std::string text(static_cast<std::size_t>(1 + pick(cols + 2)), 'a');
        for (char& c : text)
          c = static_cast<char>('a' + pick(26));
        s += text;
      } else if (kind < 73) {
        s += "\x1b[" + pens[static_cast<std::size_t>(pick(static_cast<int>(pens.size())))] +
             (pick(3) ? "" : ";" + std::to_string(30 + pick(8))) + "m";
      } else if (kind < 80) {
        // The number is missing or 0 to 3, so it also goes beyond the erases of a line, 0 to 2.
        s += "\x1b[" + (pick(2) ? std::to_string(pick(4)) : std::string()) + (pick(2) ? "K" : "J");
      } else if (kind < 87) {
        s += "\x1b[" + number() + std::string(1, "GdCD"[pick(4)]);
      } else if (kind < 92) {
        s += "\r";
      } else {
        s += others[static_cast<std::size_t>(pick(static_cast<int>(others.size())))];
      }
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < s.size();) {
      // Two times in three the rest goes in one piece (substr stops at the end); otherwise 1 to 12
      // bytes, which may cut a sequence or a UTF-8 character.
      const std::size_t size = pick(3) ? s.size() : 1 + pick(12);
      pieces.push_back(s.substr(at, size));
      at += size;
    }
    // The name carries the whole stream with its bytes escaped, so a failure can be copied into a
    // fixed case.
    if (expectSame(cols, rows, pieces,
                   "stream " + std::to_string(n) + ": " + testing::PrintToString(s)) > 0) {
      ++dropping;
    }
    // A failed EXPECT does not end the test, so the loop stops here to keep the first failing
    // stream easy to find. The count below may then fail as well, merely because fewer streams
    // ran.
    if (testing::Test::HasFailure()) break;
  }
  // The streams exercise the dropping itself, not only the ways out of it.
  EXPECT_GT(dropping, streams / 10);
}

}  // namespace
}  // namespace velmar::client
