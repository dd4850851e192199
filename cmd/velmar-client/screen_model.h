// The screen of a terminal channel as its program left it, kept by feeding
// the channel's output through libvterm: the text with its attributes and
// colours on the main and the alternate screen, the cursor, the modes a
// program sets on its terminal (mouse, bracketed paste, application keys,
// focus reports), the title, and the lines that scrolled off the top.
//
// From it the client paints a terminal in one go (what a reattach shows),
// puts a terminal back to its defaults (what a detach leaves), prints the
// screen as text (capture), and keeps it in a file between attaches.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

struct VTerm;
struct VTermScreen;

namespace velmar::client {

// Lines kept above the screen.
inline constexpr std::size_t maxHistoryLines = 2000;
// The model's size is clamped to this; a bigger terminal is painted in part.
inline constexpr int maxModelCols = 1000;
inline constexpr int maxModelRows = 500;

class ScreenModel {
 public:
  ScreenModel(int cols, int rows);
  ~ScreenModel();
  ScreenModel(const ScreenModel&) = delete;
  ScreenModel& operator=(const ScreenModel&) = delete;

  int cols() const { return cols_; }
  int rows() const { return rows_; }

  // Output of the program, in order, in pieces of any size.
  void feed(std::string_view bytes);
  void resize(int cols, int rows);

  // Output is missing from the model (a loss was reported, or output was
  // dropped): what it shows may differ from what the program drew.
  void markIncomplete() { complete_ = false; }
  void markComplete() { complete_ = true; }
  bool complete() const { return complete_; }

  // Lines that scrolled off since the last markSeen(): a terminal that shows
  // the screen gets them into its history first.
  std::size_t unseenLines() const { return unseen_; }
  void markSeen() { unseen_ = 0; }
  std::size_t historyLines() const { return history_.size(); }

  // Bytes that make a terminal of this size show this screen, whatever it
  // showed before: the main screen, the alternate screen over it when the
  // program uses it, the program's modes, the title, the cursor and the pen.
  // With `intoHistory`, what the terminal showed down to its cursor's row
  // and then the unseen lines scroll into its history first.
  std::string paint(bool intoHistory = true);
  // Bytes that return a terminal this program drew on to its defaults: the
  // main screen, a visible cursor, no mouse or focus reports, no bracketed
  // paste, normal keys and keypad, plain attributes.
  std::string restore() const;
  // The screen as text, one line per row without trailing blanks, after the
  // last `history` lines above it; on the alternate screen, that screen.
  std::string text(std::size_t history);
  bool alternateScreen() const { return alt_; }
  const std::string& title() const { return title_; }

  // The whole model as bytes for a file, and back. `inUse`: a client goes
  // on showing the screen, so the file is behind the program should that
  // client end without writing it again (it reads back as incomplete).
  std::string serialize(bool inUse = false);
  static base::Result<std::unique_ptr<ScreenModel>> deserialize(std::string_view data);

  // A copy of one cell, independent of libvterm's types.
  struct Cell {
    std::u32string chars;  // empty: blank; the first character of a wide one holds it
    int width = 1;         // 2 for the first half of a wide character, 0 for the second half
    std::uint16_t attrs = 0;
    std::uint32_t fg = 0;  // see colour encoding in screen_model.cpp
    std::uint32_t bg = 0;
    bool operator==(const Cell&) const = default;
  };
  using Line = std::vector<Cell>;

 private:
  struct Snapshot {
    int cols = 0, rows = 0;
    std::vector<Line> lines;
    int cursorRow = 0, cursorCol = 0;
  };
  struct Modes;

  void write(std::string_view bytes);
  void settle();
  void snapshotMain();
  Line readLine(int row) const;
  Snapshot current() const;
  std::string paintScreen(const Snapshot& s) const;
  std::string paintModes() const;
  Modes probeModes() const;
  // The program chose a cursor other than libvterm's blinking block.
  bool cursorStyled() const { return cursorShape_ != 1 || !cursorBlink_; }

  static int onTermProp(int prop, void* value, void* user);
  static int onPushLine(int cols, const void* cells, void* user);
  static int onPopLine(int cols, void* cells, void* user);
  static int onMainChange(void* user);

  // libvterm 0.1 repeats the last glyph (CSI b) without end when that glyph
  // took no column (nothing printed yet, a zero-width or lone combining
  // character): such a repeat is taken out.
  std::string_view withoutEndlessRepeats(std::string_view bytes);
  enum class ParserState : std::uint8_t { ground, escape, sequence, string };
  ParserState parser_ = ParserState::ground;
  bool escapeIntermediate_ = false;
  bool repeatUnsafe_ = true;  // the last glyph may have taken no column
  std::string repeatsOut_;

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int cols_ = 0, rows_ = 0;
  bool complete_ = true;
  std::deque<Line> history_;
  std::size_t unseen_ = 0;
  std::string carry_;  // the start of a sequence held back until its next bytes come
  std::string probe_;  // libvterm's replies, captured while the modes are probed
  bool probing_ = false;

  bool alt_ = false;
  bool cursorVisible_ = true;
  bool cursorBlink_ = true;
  int cursorShape_ = 1;
  bool reverse_ = false;
  int mouse_ = 0;
  std::string title_;
  Snapshot main_;            // the main screen while the alternate one is shown
  bool mainChanged_ = true;  // since main_ was taken
};

}  // namespace velmar::client
