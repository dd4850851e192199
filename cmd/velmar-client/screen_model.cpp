#include "cmd/velmar-client/screen_model.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/utf.h"

namespace velmar::client {
namespace {

using base::Error;

constexpr std::string_view fileMagic = "velmar-screen 1\n";
// libvterm 0.1 decodes the text of one write into a buffer on the stack as
// large as the write: pieces of this size keep that small.
constexpr std::size_t writePiece = 65536;
// A DEC private mode sequence (CSI ?) may switch to the alternate screen.
constexpr std::string_view privateModeIntro = "\x1b[?";
// libvterm 0.1 loses an operating system command (the title) that comes in
// two writes: one is held back until its end comes, up to this length.
constexpr std::size_t maxHeldString = 4096;

// What the DEC private mode sequence at the start of `bytes` (CSI ?) does:
// whether it sets a mode that shows the alternate screen (47, 1047, 1049),
// and how long it is; 0 when `bytes` ends before it does. libvterm acts on
// it; this only tells whether the main screen must be copied first.
struct Switch {
  std::size_t length = 0;
  bool toAlternate = false;
};
Switch alternateSwitch(std::string_view bytes) {
  constexpr std::size_t longest = 64;  // a longer one is passed on as it is
  std::size_t i = privateModeIntro.size();
  bool alternate = false;
  long param = 0;
  for (; i < bytes.size() && i < longest; ++i) {
    const char c = bytes[i];
    if (c >= '0' && c <= '9') {
      param = std::min(param * 10 + (c - '0'), 100000L);
    } else if (c == ';') {
      alternate = alternate || param == 47 || param == 1047 || param == 1049;
      param = 0;
    } else {
      alternate = alternate || param == 47 || param == 1047 || param == 1049;
      return {i + 1, alternate && c == 'h'};
    }
  }
  if (i >= longest) return {i, false};
  return {};
}

// How many bytes at the end of `bytes` are the start of a UTF-8 character
// whose other bytes have not come: libvterm 0.1 turns a character it gets
// in two writes into replacement characters.
std::size_t unendedCharacter(std::string_view bytes) {
  for (std::size_t n = 1; n <= 3 && n <= bytes.size(); ++n) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - n]);
    if (c < 0x80) return 0;
    if (c < 0xc0) continue;  // a continuation byte
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    return length > n ? n : 0;
  }
  return 0;
}

// Where the next DEC private mode sequence starts, from `from`: found by
// its '?', which is much rarer in output than an ESC.
std::size_t findPrivateMode(std::string_view bytes, std::size_t from) {
  for (std::size_t at = from + 2; at < bytes.size(); ++at) {
    at = bytes.find('?', at);
    if (at == std::string_view::npos) break;
    if (bytes[at - 1] == '[' && bytes[at - 2] == '\x1b') return at - 2;
  }
  return std::string_view::npos;
}

// Where an operating system command that `bytes` does not end starts (npos
// when none does), looking at the last maxHeldString bytes only.
std::size_t openStringStart(std::string_view bytes) {
  const std::size_t from = bytes.size() > maxHeldString ? bytes.size() - maxHeldString : 0;
  const std::size_t found = bytes.substr(from).rfind("\x1b]");
  if (found == std::string_view::npos) return std::string_view::npos;
  const std::size_t at = from + found;
  const std::string_view rest = bytes.substr(at + 2);
  if (rest.find('\x07') != std::string_view::npos || rest.find('\x1b') != std::string_view::npos) {
    return std::string_view::npos;  // ended (an ESC ends it too)
  }
  return at;
}

// Cell attributes, packed.
enum : std::uint16_t {
  attrBold = 1 << 0,
  attrUnderlineShift = 1,  // two bits: VTERM_UNDERLINE_*
  attrItalic = 1 << 3,
  attrBlink = 1 << 4,
  attrReverse = 1 << 5,
  attrStrike = 1 << 6,
};

// Colours, packed: 0 the terminal's default; 1 << 24 | index; 2 << 24 | RGB.
constexpr std::uint32_t colourIndexed = 1u << 24;
constexpr std::uint32_t colourRGB = 2u << 24;

std::uint32_t packColour(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
  if (VTERM_COLOR_IS_INDEXED(&c)) return colourIndexed | c.indexed.idx;
  return colourRGB | std::uint32_t{c.rgb.red} << 16 | std::uint32_t{c.rgb.green} << 8 | c.rgb.blue;
}

void unpackColour(std::uint32_t colour, VTermColor& out, bool foreground) {
  const std::uint32_t value = colour & 0xFFFFFFu;
  if ((colour & 0xFF000000u) == colourIndexed) {
    vterm_color_indexed(&out, static_cast<std::uint8_t>(value));
  } else if ((colour & 0xFF000000u) == colourRGB) {
    vterm_color_rgb(&out, static_cast<std::uint8_t>(value >> 16),
                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value));
  } else {
    vterm_color_rgb(&out, 0, 0, 0);
    out.type = foreground ? VTERM_COLOR_DEFAULT_FG : VTERM_COLOR_DEFAULT_BG;
  }
}

void appendColour(std::string& sgr, std::uint32_t colour, bool foreground) {
  if (colour == 0) return;
  const std::uint32_t kind = colour & 0xFF000000u;
  const std::uint32_t value = colour & 0xFFFFFFu;
  if (kind == colourIndexed) {
    if (value < 8) {
      sgr += ";" + std::to_string((foreground ? 30 : 40) + value);
    } else if (value < 16) {
      sgr += ";" + std::to_string((foreground ? 90 : 100) + value - 8);
    } else {
      sgr += (foreground ? ";38;5;" : ";48;5;") + std::to_string(value);
    }
  } else {
    sgr += (foreground ? ";38;2;" : ";48;2;") + std::to_string(value >> 16) + ";" +
           std::to_string((value >> 8) & 0xFF) + ";" + std::to_string(value & 0xFF);
  }
}

// The SGR sequence that sets exactly these attributes and colours.
std::string sgrFor(std::uint16_t attrs, std::uint32_t fg, std::uint32_t bg) {
  std::string sgr = "\x1b[0";
  if (attrs & attrBold) sgr += ";1";
  if (attrs & attrItalic) sgr += ";3";
  switch ((attrs >> attrUnderlineShift) & 3) {
    case VTERM_UNDERLINE_SINGLE:
      sgr += ";4";
      break;
    case VTERM_UNDERLINE_DOUBLE:
      sgr += ";21";
      break;
    case VTERM_UNDERLINE_CURLY:
      sgr += ";4:3";
      break;
    default:
      break;
  }
  if (attrs & attrBlink) sgr += ";5";
  if (attrs & attrReverse) sgr += ";7";
  if (attrs & attrStrike) sgr += ";9";
  appendColour(sgr, fg, true);
  appendColour(sgr, bg, false);
  return sgr + "m";
}

std::string cursorTo(int row, int col) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

bool blank(const ScreenModel::Cell& c) {
  return c.chars.empty() && c.attrs == 0 && c.bg == 0 && c.width == 1;
}

// One line's cells as text with their attributes, starting from the plain
// pen and ending on it; at most `limit` columns.
void renderLine(const ScreenModel::Line& line, std::size_t limit, std::string& out) {
  std::uint16_t attrs = 0;
  std::uint32_t fg = 0, bg = 0;
  std::size_t col = 0;
  for (const auto& c : line) {
    if (c.width == 0) continue;  // drawn with the wide character before it
    if (col + static_cast<std::size_t>(c.width) > limit) break;
    if (c.attrs != attrs || c.fg != fg || c.bg != bg) {
      attrs = c.attrs;
      fg = c.fg;
      bg = c.bg;
      out += sgrFor(attrs, fg, bg);
    }
    if (c.chars.empty()) {
      out += ' ';
    } else {
      for (char32_t ch : c.chars)
        base::appendUtf8(out, ch);
    }
    col += static_cast<std::size_t>(c.width);
  }
  if (attrs != 0 || fg != 0 || bg != 0) out += "\x1b[0m";
}

std::string lineText(const ScreenModel::Line& line) {
  std::string out;
  for (const auto& c : line) {
    if (c.width == 0) continue;
    if (c.chars.empty()) {
      out += ' ';
    } else {
      for (char32_t ch : c.chars)
        base::appendUtf8(out, ch);
    }
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// A title as the program set it, without the bytes that would end or
// escape the sequence that carries it.
std::string cleanTitle(std::string_view title) {
  std::string out;
  for (char c : base::sanitizeUtf8(title.substr(0, 1024))) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) out += c;
  }
  // C1 controls encoded in UTF-8 (U+0080 to U+009F) end sequences in some terminals.
  std::string kept;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) == 0xC2 && i + 1 < out.size() &&
        static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    kept += out[i];
  }
  return kept;
}

ScreenModel::Cell toCell(const VTermScreenCell& v) {
  ScreenModel::Cell c;
  if (v.chars[0] == 0xFFFFFFFFu) {
    c.width = 0;
    return c;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && v.chars[i] != 0; ++i)
    c.chars += static_cast<char32_t>(v.chars[i]);
  c.width = v.width == 2 ? 2 : 1;
  c.attrs = static_cast<std::uint16_t>(
      (v.attrs.bold ? attrBold : 0) | (v.attrs.underline << attrUnderlineShift) |
      (v.attrs.italic ? attrItalic : 0) | (v.attrs.blink ? attrBlink : 0) |
      (v.attrs.reverse ? attrReverse : 0) | (v.attrs.strike ? attrStrike : 0));
  c.fg = packColour(v.fg, true);
  c.bg = packColour(v.bg, false);
  return c;
}

void trim(ScreenModel::Line& line) {
  while (!line.empty() && blank(line.back()))
    line.pop_back();
}

}  // namespace

struct ScreenModel::Modes {
  bool cursorKeys = false;
  bool keypad = false;
  bool bracketedPaste = false;
  bool focusReports = false;
  int mouseEncoding = 0;  // 0 the default, else the DEC mode that selects it
};

ScreenModel::ScreenModel(int cols, int rows)
    : cols_(std::clamp(cols, 1, maxModelCols)), rows_(std::clamp(rows, 1, maxModelRows)) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
      return onTermProp(prop, value, user);
    };
    cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
      return onPushLine(cols, cells, user);
    };
    cb.sb_popline = [](int cols, VTermScreenCell* cells, void* user) {
      return onPopLine(cols, cells, user);
    };
    // What changes the main screen makes its copy stale (see feed).
    cb.damage = [](VTermRect, void* user) { return onMainChange(user); };
    cb.moverect = [](VTermRect, VTermRect, void* user) { return onMainChange(user); };
    cb.movecursor = [](VTermPos, VTermPos, int, void* user) { return onMainChange(user); };
    return cb;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  // Damage is gathered until asked for, not reported cell by cell.
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  vterm_output_set_callback(
      vt_,
      [](const char* bytes, std::size_t len, void* user) {
        // Replies to the program's queries are the real terminal's to give.
        auto* self = static_cast<ScreenModel*>(user);
        if (self->probing_) self->probe_.append(bytes, len);
      },
      this);
  vterm_screen_reset(screen_, 1);
}

ScreenModel::~ScreenModel() {
  vterm_free(vt_);
}

int ScreenModel::onTermProp(int prop, void* value, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  const auto* v = static_cast<const VTermValue*>(value);
  switch (prop) {
    case VTERM_PROP_ALTSCREEN:
      self->alt_ = v->boolean != 0;
      self->mainChanged_ = true;
      break;
    case VTERM_PROP_CURSORVISIBLE:
      self->cursorVisible_ = v->boolean != 0;
      break;
    case VTERM_PROP_CURSORBLINK:
      self->cursorBlink_ = v->boolean != 0;
      break;
    case VTERM_PROP_CURSORSHAPE:
      self->cursorShape_ = v->number;
      break;
    case VTERM_PROP_REVERSE:
      self->reverse_ = v->boolean != 0;
      break;
    case VTERM_PROP_MOUSE:
      self->mouse_ = v->number;
      break;
    case VTERM_PROP_TITLE:
      self->title_ = v->string ? cleanTitle(v->string) : "";
      break;
    default:
      break;
  }
  return 1;
}

int ScreenModel::onMainChange(void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  if (!self->alt_) self->mainChanged_ = true;
  return 1;
}

int ScreenModel::onPushLine(int cols, const void* cells, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  const auto* v = static_cast<const VTermScreenCell*>(cells);
  Line line;
  line.reserve(static_cast<std::size_t>(cols));
  for (int i = 0; i < cols; ++i)
    line.push_back(toCell(v[i]));
  trim(line);
  self->history_.push_back(std::move(line));
  if (self->history_.size() > maxHistoryLines) self->history_.pop_front();
  self->unseen_ = std::min(self->unseen_ + 1, self->history_.size());
  return 1;
}

int ScreenModel::onPopLine(int cols, void* cells, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  if (self->history_.empty()) return 0;
  auto* v = static_cast<VTermScreenCell*>(cells);
  const Line& line = self->history_.back();
  for (int i = 0; i < cols; ++i) {
    VTermScreenCell& out = v[i];
    std::memset(&out, 0, sizeof out);
    out.width = 1;
    unpackColour(0, out.fg, true);
    unpackColour(0, out.bg, false);
    if (static_cast<std::size_t>(i) >= line.size()) continue;
    const Cell& c = line[static_cast<std::size_t>(i)];
    if (c.width == 0) {
      out.chars[0] = 0xFFFFFFFFu;
      continue;
    }
    for (std::size_t k = 0; k < c.chars.size() && k < VTERM_MAX_CHARS_PER_CELL; ++k)
      out.chars[k] = c.chars[k];
    out.width = static_cast<char>(c.width);
    out.attrs.bold = (c.attrs & attrBold) != 0;
    out.attrs.underline = (c.attrs >> attrUnderlineShift) & 3;
    out.attrs.italic = (c.attrs & attrItalic) != 0;
    out.attrs.blink = (c.attrs & attrBlink) != 0;
    out.attrs.reverse = (c.attrs & attrReverse) != 0;
    out.attrs.strike = (c.attrs & attrStrike) != 0;
    unpackColour(c.fg, out.fg, true);
    unpackColour(c.bg, out.bg, false);
  }
  self->history_.pop_back();
  self->unseen_ = std::min(self->unseen_, self->history_.size());
  return 1;
}

// Follows libvterm's parser as far as a repeat needs: in a control
// sequence C0 controls are carried out and the sequence goes on, an ESC
// anywhere (in a string too) starts a new escape sequence, and only an
// ASCII character printed outside them surely takes one column (any other
// may take none). The repeat's final byte becomes ESC \, which ends the
// sequence without doing anything.
std::string_view ScreenModel::withoutEndlessRepeats(std::string_view bytes) {
  bool copying = false;
  std::size_t kept = 0;  // of bytes, what repeatsOut_ accounts for
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      parser_ = ParserState::escape;
      escapeIntermediate_ = false;
      continue;
    }
    if (c == 0x18 || c == 0x1a) {  // CAN, SUB
      parser_ = ParserState::ground;
      continue;
    }
    switch (parser_) {
      case ParserState::ground:
        if (c >= 0x20 && c < 0x7f) {
          repeatUnsafe_ = false;
        } else if (c >= 0x80) {
          repeatUnsafe_ = true;
        }
        break;
      case ParserState::escape:
        if (c < 0x20 || c == 0x7f) break;  // carried out, or ignored
        if (c < 0x30) {
          escapeIntermediate_ = true;
        } else if (!escapeIntermediate_ && c == '[') {
          parser_ = ParserState::sequence;
        } else if (!escapeIntermediate_ &&
                   (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
          parser_ = ParserState::string;
        } else {
          parser_ = ParserState::ground;
        }
        break;
      case ParserState::sequence:
        if (c < 0x40 || c > 0x7e) break;
        parser_ = ParserState::ground;
        if (c != 'b' || !repeatUnsafe_) break;
        if (!copying) {
          repeatsOut_.assign(bytes.substr(0, i));
          copying = true;
        } else {
          repeatsOut_.append(bytes.substr(kept, i - kept));
        }
        repeatsOut_ += "\x1b\\";
        kept = i + 1;
        break;
      case ParserState::string:
        break;  // (a BEL may end it for libvterm; until an ESC, nothing printed counts)
    }
  }
  if (!copying) return bytes;
  repeatsOut_.append(bytes.substr(kept));
  return repeatsOut_;
}

void ScreenModel::write(std::string_view bytes) {
  bytes = withoutEndlessRepeats(bytes);
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), writePiece);
    if (n < bytes.size()) {
      // A piece does not end inside an operating system command, nor a character.
      const std::size_t open = openStringStart(bytes.substr(0, n));
      if (open != std::string_view::npos && open > 0) n = open;
      if (const std::size_t cut = unendedCharacter(bytes.substr(0, n)); cut < n) n -= cut;
    }
    vterm_input_write(vt_, bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

// libvterm no longer shows the main screen once the alternate one is on:
// the main screen is copied just before a sequence that switches. A
// sequence cut at the end of one piece of output, and a title not yet
// ended, are held back until the next piece.
void ScreenModel::feed(std::string_view bytes) {
  std::string joined;
  if (!carry_.empty()) {
    joined = carry_ + std::string(bytes);
    carry_.clear();
    bytes = joined;
  }
  // Written in one piece from `from` up to each switch to the alternate
  // screen, so that the model is up to date when the main screen is copied.
  std::size_t from = 0;
  for (std::size_t at = 0;;) {
    at = findPrivateMode(bytes, at);
    if (at == std::string_view::npos) break;
    const Switch sw = alternateSwitch(bytes.substr(at));
    if (sw.length == 0) {  // the sequence goes on in the next piece
      write(bytes.substr(from, at - from));
      carry_ = bytes.substr(at);
      return;
    }
    if (sw.toAlternate) {
      write(bytes.substr(from, at - from));
      from = at;
      if (!alt_) snapshotMain();
    }
    at += sw.length;
  }
  std::size_t keep = 0;
  for (std::size_t n = std::min(bytes.size() - from, privateModeIntro.size() - 1); n > 0; --n) {
    if (bytes.substr(bytes.size() - n) == privateModeIntro.substr(0, n)) {
      keep = n;
      break;
    }
  }
  const std::string_view rest = bytes.substr(from);
  if (const std::size_t open = openStringStart(rest); open != std::string_view::npos) {
    keep = std::max(keep, rest.size() - open);
  }
  keep = std::max(keep, unendedCharacter(rest));
  write(rest.substr(0, rest.size() - keep));
  carry_ = rest.substr(rest.size() - keep);
}

void ScreenModel::settle() {
  // The start of a character shows nothing yet; it waits for its end.
  if (carry_.empty() || unendedCharacter(carry_) == carry_.size()) return;
  if (!alt_) snapshotMain();
  std::string held = std::move(carry_);
  carry_.clear();
  write(held);
}

void ScreenModel::snapshotMain() {
  vterm_screen_flush_damage(screen_);
  if (!mainChanged_) return;  // a program that only switches modes costs nothing here
  main_ = current();
  mainChanged_ = false;
}

void ScreenModel::resize(int cols, int rows) {
  cols = std::clamp(cols, 1, maxModelCols);
  rows = std::clamp(rows, 1, maxModelRows);
  if (cols == cols_ && rows == rows_) return;
  settle();
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(vt_, rows_, cols_);
  mainChanged_ = true;
}

ScreenModel::Line ScreenModel::readLine(int row) const {
  Line line;
  line.reserve(static_cast<std::size_t>(cols_));
  for (int col = 0; col < cols_; ++col) {
    VTermScreenCell cell;
    if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell)) break;
    line.push_back(toCell(cell));
  }
  trim(line);
  return line;
}

ScreenModel::Snapshot ScreenModel::current() const {
  Snapshot s;
  s.cols = cols_;
  s.rows = rows_;
  s.lines.reserve(static_cast<std::size_t>(rows_));
  for (int row = 0; row < rows_; ++row)
    s.lines.push_back(readLine(row));
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  s.cursorRow = pos.row;
  s.cursorCol = pos.col;
  return s;
}

std::string ScreenModel::paintScreen(const Snapshot& s) const {
  std::string out = "\x1b[0m\x1b[H\x1b[2J";
  const int rows = std::min(s.rows, rows_);
  for (int row = 0; row < rows; ++row) {
    const Line& line = s.lines[static_cast<std::size_t>(row)];
    if (line.empty()) continue;
    out += cursorTo(row, 0);
    renderLine(line, static_cast<std::size_t>(cols_), out);
  }
  return out;
}

ScreenModel::Modes ScreenModel::probeModes() const {
  // libvterm keeps these modes to itself; what it would send for a key, a
  // paste, a focus change or a click shows them.
  auto* self = const_cast<ScreenModel*>(this);
  Modes m;
  auto ask = [&](auto&& action) {
    self->probe_.clear();
    self->probing_ = true;
    action();
    self->probing_ = false;
    return std::move(self->probe_);
  };
  m.cursorKeys = ask([&] { vterm_keyboard_key(vt_, VTERM_KEY_UP, VTERM_MOD_NONE); }) == "\x1bOA";
  m.keypad = ask([&] { vterm_keyboard_key(vt_, VTERM_KEY_KP_0, VTERM_MOD_NONE); }) == "\x1bOp";
  m.bracketedPaste = !ask([&] {
                        vterm_keyboard_start_paste(vt_);
                        vterm_keyboard_end_paste(vt_);
                      }).empty();
  m.focusReports = !ask([&] { vterm_state_focus_in(vterm_obtain_state(vt_)); }).empty();
  if (mouse_ != VTERM_PROP_MOUSE_NONE) {
    std::string report = ask([&] {
      vterm_mouse_move(vt_, rows_ - 1, cols_ - 1, VTERM_MOD_NONE);
      vterm_mouse_button(vt_, 1, true, VTERM_MOD_NONE);
      vterm_mouse_button(vt_, 1, false, VTERM_MOD_NONE);
    });
    if (report.rfind("\x1b[<", 0) == 0) {
      m.mouseEncoding = 1006;
    } else if (report.size() > 3 && report[2] >= '0' && report[2] <= '9') {
      m.mouseEncoding = 1015;
    } else if (report.size() > 4 && static_cast<unsigned char>(report[4]) >= 0x80) {
      m.mouseEncoding = 1005;  // coordinates beyond 95 came out in UTF-8
    }
  }
  return m;
}

std::string ScreenModel::paintModes() const {
  const Modes m = probeModes();
  std::string out;
  if (reverse_) out += "\x1b[?5h";
  if (m.cursorKeys) out += "\x1b[?1h";
  if (m.keypad) out += "\x1b=";
  if (m.bracketedPaste) out += "\x1b[?2004h";
  if (m.focusReports) out += "\x1b[?1004h";
  switch (mouse_) {
    case VTERM_PROP_MOUSE_CLICK:
      out += "\x1b[?1000h";
      break;
    case VTERM_PROP_MOUSE_DRAG:
      out += "\x1b[?1002h";
      break;
    case VTERM_PROP_MOUSE_MOVE:
      out += "\x1b[?1003h";
      break;
    default:
      break;
  }
  if (m.mouseEncoding != 0) out += "\x1b[?" + std::to_string(m.mouseEncoding) + "h";
  if (!title_.empty()) out += "\x1b]2;" + title_ + "\x07";
  if (cursorStyled()) {
    // DECSCUSR: 1/2 block, 3/4 underline, 5/6 bar, odd numbers blinking.
    const int shape = std::clamp(cursorShape_, 1, 3);
    out += "\x1b[" + std::to_string(shape * 2 - (cursorBlink_ ? 1 : 0)) + " q";
  }
  return out;
}

std::string ScreenModel::paint(bool intoHistory) {
  settle();
  // From whatever the terminal was left in: the main screen (1047, unlike
  // 1049, leaves the cursor where it is), no scroll region (kept where it
  // is too), wrapping at the margin.
  std::string out =
      "\x1b[?25l\x1b[0m\x1b[?1047l\x1b"
      "7\x1b[?6l\x1b[r\x1b"
      "8\x1b[?7h";
  if (intoHistory) {
    // From where the terminal's cursor is: the unseen lines, then one
    // screen of line feeds, which scroll everything from the top down to
    // the cursor's row into history (and nothing below it).
    out += "\r";
    for (std::size_t i = history_.size() - unseen_; i < history_.size(); ++i) {
      renderLine(history_[i], static_cast<std::size_t>(-1), out);
      out += "\r\n";
    }
    out.append(static_cast<std::size_t>(rows_), '\n');
  }
  out += "\x1b[?6l";
  if (alt_) {
    out += paintScreen(main_);
    out += cursorTo(std::min(main_.cursorRow, rows_ - 1), std::min(main_.cursorCol, cols_ - 1));
    out += "\x1b[?1049h";
  }
  out += paintScreen(current());
  out += paintModes();

  VTermState* state = vterm_obtain_state(vt_);
  VTermValue v;
  std::uint16_t attrs = 0;
  if (vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v) && v.boolean) attrs |= attrBold;
  if (vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v))
    attrs |= static_cast<std::uint16_t>((v.number & 3) << attrUnderlineShift);
  if (vterm_state_get_penattr(state, VTERM_ATTR_ITALIC, &v) && v.boolean) attrs |= attrItalic;
  if (vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v) && v.boolean) attrs |= attrBlink;
  if (vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v) && v.boolean) attrs |= attrReverse;
  if (vterm_state_get_penattr(state, VTERM_ATTR_STRIKE, &v) && v.boolean) attrs |= attrStrike;
  std::uint32_t fg = 0, bg = 0;
  if (vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v)) fg = packColour(v.color, true);
  if (vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v)) bg = packColour(v.color, false);
  out += sgrFor(attrs, fg, bg);

  VTermPos pos{};
  vterm_state_get_cursorpos(state, &pos);
  out += cursorTo(pos.row, pos.col);
  out += cursorVisible_ ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

std::string ScreenModel::restore() const {
  std::string out = "\x1b[0m";
  if (alt_) out += "\x1b[?1049l";
  out +=
      "\x1b"
      "7\x1b[r\x1b"
      "8";  // no scroll region, the cursor where it was
  out +=
      "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
      "\x1b[?1004l\x1b[?2004l\x1b[?1l\x1b>\x1b[?25h";
  if (reverse_) out += "\x1b[?5l";
  if (cursorStyled()) out += "\x1b[0 q";
  return out;
}

std::string ScreenModel::text(std::size_t history) {
  settle();
  std::string out;
  const std::size_t from = history_.size() - std::min(history, history_.size());
  for (std::size_t i = from; i < history_.size(); ++i)
    out += lineText(history_[i]) + "\n";
  for (int row = 0; row < rows_; ++row)
    out += lineText(readLine(row)) + "\n";
  return out;
}

std::string ScreenModel::serialize(bool inUse) {
  settle();
  nlohmann::json header = {{"cols", cols_},
                           {"rows", rows_},
                           {"history", history_.size()},
                           {"unseen", unseen_},
                           {"complete", complete_ && !inUse}};
  std::string out(fileMagic);
  out += header.dump() + "\n";
  for (const Line& line : history_) {
    renderLine(line, static_cast<std::size_t>(-1), out);
    out += "\n";
  }
  // The screen itself as the paint that recreates it, without the history.
  out += paint(false);
  return out;
}

base::Result<std::unique_ptr<ScreenModel>> ScreenModel::deserialize(std::string_view data) {
  const Error damaged("the kept screen is damaged");
  if (data.substr(0, fileMagic.size()) != fileMagic) return damaged;
  data.remove_prefix(fileMagic.size());
  const std::size_t eol = data.find('\n');
  if (eol == std::string_view::npos) return damaged;
  auto header = nlohmann::json::parse(data.substr(0, eol), nullptr, false);
  data.remove_prefix(eol + 1);
  auto number = [&](const char* key, std::int64_t max) -> std::int64_t {
    if (!header.is_object() || !header.contains(key) || !header[key].is_number_integer()) return -1;
    const auto v = header[key].get<std::int64_t>();
    return v >= 0 && v <= max ? v : -1;
  };
  const std::int64_t cols = number("cols", maxModelCols), rows = number("rows", maxModelRows);
  const std::int64_t history = number("history", maxHistoryLines);
  const std::int64_t unseen = number("unseen", maxHistoryLines);
  if (cols < 1 || rows < 1 || history < 0 || unseen < 0 || !header.contains("complete") ||
      !header["complete"].is_boolean()) {
    return damaged;
  }
  auto model = std::make_unique<ScreenModel>(static_cast<int>(cols), static_cast<int>(rows));

  // Each kept line is read back through a terminal one row high and as wide
  // as a model gets, cleared between lines.
  ScreenModel reader(maxModelCols, 1);
  for (std::int64_t i = 0; i < history; ++i) {
    const std::size_t end = data.find('\n');
    if (end == std::string_view::npos) return damaged;
    reader.write("\x1b[0m\r\x1b[2K");
    reader.write(data.substr(0, end));
    model->history_.push_back(reader.readLine(0));
    data.remove_prefix(end + 1);
  }
  model->feed(data);
  model->settle();
  // Feeding the paint scrolls nothing, so the kept lines are the history.
  model->unseen_ = std::min(static_cast<std::size_t>(unseen), model->history_.size());
  model->complete_ = header["complete"].get<bool>();
  return model;
}

}  // namespace velmar::client
