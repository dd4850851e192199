#include "cmd/velmar-client/overdraw.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velmar::client {
namespace {

// An unended sequence kept for the next call; a longer one turns the filter off.
constexpr std::size_t maxTail = 8192;
// Parameters beyond this are not read (libvterm's own limit is higher).
constexpr long maxParam = 65535;
// Ops compared at once, at most: a flood of tiny sequences costs no more memory.
constexpr std::size_t maxOps = 1 << 16;

bool printable(unsigned char c) {
  return c >= 0x20 && c < 0x7f;
}

// Where the printable run starting at `from` ends: eight bytes at a time
// while none of them is a control, DEL or above.
std::size_t printableEnd(std::string_view in, std::size_t from) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::size_t at = from;
  for (; at + 8 <= in.size(); at += 8) {
    std::uint64_t x;
    std::memcpy(&x, in.data() + at, 8);
    const std::uint64_t below = (x - ones * 0x20) & ~x & highs;           // a byte under 0x20
    const std::uint64_t above = ((x + ones * (127 - 0x7e)) | x) & highs;  // a byte over 0x7e
    if ((below | above) != 0) break;
  }
  while (at < in.size() && printable(static_cast<unsigned char>(in[at])))
    ++at;
  return at;
}

// What one sequence or control does to what the filter follows.
enum class Effect {
  neutral,   // nothing on the screen, nor the cursor (colours, most modes, the title)
  boundary,  // ends what is compared; the cursor is unknown afterwards
  off,       // changes how later output behaves: the filter turns off
  cup,       // moves the cursor: see the move
  pen,       // colours and attributes
  erase,     // erases cells around the cursor: see the erase
  incomplete,
};

struct Sequence {
  Effect effect = Effect::off;
  std::size_t length = 0;
  char final = 0;
  long args[2] = {-1, -1};  // -1: missing
  int count = 0;            // parameters given
  std::string_view params;
};

// The DEC private modes set or reset by `params` (digits and ';').
Effect privateModes(std::string_view params, bool set) {
  Effect effect = Effect::neutral;
  std::size_t at = 0;
  while (at <= params.size()) {
    std::size_t end = params.find(';', at);
    if (end == std::string_view::npos) end = params.size();
    long mode = 0;
    if (end - at > 5) return Effect::off;
    for (std::size_t i = at; i < end; ++i)
      mode = mode * 10 + (params[i] - '0');
    switch (mode) {
      case 3:  // 132 columns
        return Effect::off;
      case 6:   // origin mode: moves become relative to the margins
      case 69:  // left and right margins
        if (set) return Effect::off;
        effect = Effect::boundary;
        break;
      case 7:  // autowrap
        if (!set) return Effect::off;
        effect = Effect::boundary;
        break;
      case 1:
      case 5:
      case 9:
      case 12:
      case 25:
      case 1000:
      case 1001:
      case 1002:
      case 1003:
      case 1004:
      case 1005:
      case 1006:
      case 1015:
      case 2004:
      case 2026:
        break;  // keys, mouse, cursor and reports: nothing on the screen
      default:  // the alternate screen, saved cursors, and what libvterm ignores
        effect = Effect::boundary;
        break;
    }
    at = end + 1;
  }
  return effect;
}

// The standard modes set or reset by `params`.
Effect standardModes(std::string_view params, bool set) {
  std::size_t at = 0;
  while (at <= params.size()) {
    std::size_t end = params.find(';', at);
    if (end == std::string_view::npos) end = params.size();
    const std::string_view mode = params.substr(at, end - at);
    if (mode == "4") {  // insert mode
      if (set) return Effect::off;
    } else if (mode != "20") {  // 20: new line mode, for line feeds only
      return Effect::off;
    }
    at = end + 1;
  }
  return Effect::neutral;
}

Sequence controlSequence(std::string_view in, std::size_t start) {
  Sequence s;
  std::size_t j = start + 2;
  char leader = 0;
  if (j < in.size() && in[j] >= 0x3c && in[j] <= 0x3f) leader = in[j++];
  const std::size_t paramsAt = j;
  bool colon = false, large = false;
  long value = -1;
  auto next = [&] {
    if (s.count < 2) s.args[s.count] = value;
    ++s.count;
    value = -1;
  };
  for (; j < in.size(); ++j) {
    const char c = in[j];
    if (c >= '0' && c <= '9') {
      value = std::min((value < 0 ? 0 : value) * 10 + (c - '0'), maxParam + 1);
      large = large || value > maxParam;
    } else if (c == ';' || c == ':') {
      colon = colon || c == ':';
      next();
    } else {
      break;
    }
  }
  const std::string_view params = in.substr(paramsAt, j - paramsAt);
  s.params = params;
  if (!params.empty()) next();
  const std::size_t interAt = j;
  while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2f)
    ++j;
  if (j >= in.size()) {
    s.effect = j - start > maxTail ? Effect::off : Effect::incomplete;
    return s;
  }
  const char final = in[j];
  s.length = j + 1 - start;
  s.final = final;
  if (final < 0x40 || final > 0x7e) return s;  // a control or a stray byte inside: off
  const std::string_view inter = in.substr(interAt, j - interAt);
  if (!inter.empty()) {
    s.effect = !leader && inter == " " && final == 'q' ? Effect::neutral : Effect::off;
    return s;
  }
  const bool plainArgs = !colon && !large && s.count <= 2;
  if (leader == '?') {
    if (final == 'h' || final == 'l') {
      s.effect = colon || large ? Effect::off : privateModes(params, final == 'h');
    } else if (final == 'J' || final == 'K' || final == 'n') {
      s.effect = Effect::boundary;
    }
    return s;
  }
  if (leader) {
    if ((leader == '>' || leader == '=') &&
        std::string_view("cmnqt").find(final) != std::string_view::npos) {
      s.effect = Effect::boundary;
    }
    return s;
  }
  switch (final) {
    case 'm':
      s.effect = Effect::pen;
      break;
    case 'H':
    case 'f':
    case 'G':
    case 'd':
    case 'C':
    case 'D':
      s.effect = plainArgs && (s.count <= 1 || final == 'H' || final == 'f') ? Effect::cup
                                                                             : Effect::boundary;
      break;
    case 'J':
    case 'K':
      s.effect = plainArgs && s.count <= 1 && s.args[0] <= 2 ? Effect::erase : Effect::boundary;
      break;
    case 'h':
    case 'l':
      s.effect = colon || large ? Effect::off : standardModes(params, final == 'h');
      break;
    case '@':
    case 'A':
    case 'B':
    case 'E':
    case 'F':
    case 'I':
    case 'L':
    case 'M':
    case 'P':
    case 'S':
    case 'T':
    case 'X':
    case 'Z':
    case 'b':
    case 'c':
    case 'g':
    case 'n':
    case 'r':
    case 's':
    case 't':
    case 'u':
      s.effect = Effect::boundary;
      break;
    default:
      break;  // off
  }
  return s;
}

// A string (OSC, DCS, APC, PM, SOS) from `start`: an OSC ends with BEL or
// ESC \, the others with ESC \ only.
Sequence controlString(std::string_view in, std::size_t start) {
  Sequence s;
  const bool osc = in[start + 1] == ']';
  for (std::size_t j = start + 2; j < in.size(); ++j) {
    const auto c = static_cast<unsigned char>(in[j]);
    if (c == 0x07 && osc) {
      s.length = j + 1 - start;
      s.effect = Effect::neutral;
      return s;
    }
    if (c == 0x1b) {
      if (j + 1 >= in.size()) break;
      if (in[j + 1] != '\\') return s;  // off
      s.length = j + 2 - start;
      s.effect = osc ? Effect::neutral : Effect::boundary;
      return s;
    }
    if (c < 0x20 || c == 0x7f) return s;  // off
  }
  s.effect = in.size() - start > maxTail ? Effect::off : Effect::incomplete;
  return s;
}

Sequence escapeSequence(std::string_view in, std::size_t start) {
  Sequence s;
  if (start + 1 >= in.size()) {
    s.effect = Effect::incomplete;
    return s;
  }
  const char kind = in[start + 1];
  if (kind == '[') return controlSequence(in, start);
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    return controlString(in, start);
  }
  std::size_t j = start + 1;
  while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2f)
    ++j;
  if (j >= in.size()) {
    s.effect = j - start > 16 ? Effect::off : Effect::incomplete;
    return s;
  }
  const char final = in[j];
  s.length = j + 1 - start;
  if (final < 0x30 || final > 0x7e) return s;  // off
  const std::string_view inter = in.substr(start + 1, j - start - 1);
  if (inter.empty()) {
    if (final == '=' || final == '>') {
      s.effect = Effect::neutral;  // keypad
    } else if (std::string_view("78MDEcHno|}~\\").find(final) != std::string_view::npos) {
      s.effect = Effect::boundary;
    }
  } else if ((inter.size() == 1 &&
              std::string_view("()*+").find(inter[0]) != std::string_view::npos) ||
             (inter == "#" && final == '8')) {
    // Character sets (every glyph keeps its one column), or the screen filled with E.
    s.effect = Effect::boundary;
  }
  return s;
}

// The pen attributes an SGR sequence with `params` sets; 0 when it sets
// one the filter does not know (or in a form it does not read), which
// keeps it and everything before it.
enum : std::uint16_t {
  penBold = 1 << 0,
  penUnderline = 1 << 1,
  penItalic = 1 << 2,
  penBlink = 1 << 3,
  penReverse = 1 << 4,
  penConceal = 1 << 5,
  penStrike = 1 << 6,
  penFont = 1 << 7,
  penForeground = 1 << 8,
  penBackground = 1 << 9,
  penAll = (1 << 10) - 1,
};

std::uint16_t penAttributes(std::string_view params) {
  constexpr std::size_t maxArgs = 16;  // libvterm reads no more
  long values[maxArgs];
  std::size_t count = 0;
  long v = -1;  // missing
  for (std::size_t i = 0;; ++i) {
    if (i == params.size() || params[i] == ';') {
      if (count == maxArgs) return 0;
      values[count++] = v;
      v = -1;
      if (i == params.size()) break;
    } else if (params[i] >= '0' && params[i] <= '9') {
      v = (v < 0 ? 0 : v) * 10 + (params[i] - '0');
      if (v > maxParam) return 0;
    } else {
      return 0;  // a colon: sub-parameters
    }
  }
  std::uint16_t attrs = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const long v = values[i] < 0 ? 0 : values[i];
    if (v == 0) {
      attrs |= penAll;
    } else if (v == 1 || v == 22) {
      attrs |= penBold;
    } else if (v == 3 || v == 23) {
      attrs |= penItalic;
    } else if (v == 4 || v == 21 || v == 24) {
      attrs |= penUnderline;
    } else if (v == 5 || v == 25) {
      attrs |= penBlink;
    } else if (v == 7 || v == 27) {
      attrs |= penReverse;
    } else if (v == 8 || v == 28) {
      attrs |= penConceal;
    } else if (v == 9 || v == 29) {
      attrs |= penStrike;
    } else if (v >= 10 && v <= 19) {
      attrs |= penFont;
    } else if ((v >= 30 && v <= 37) || v == 39 || (v >= 90 && v <= 97)) {
      attrs |= penForeground;
    } else if ((v >= 40 && v <= 47) || v == 49 || (v >= 100 && v <= 107)) {
      attrs |= penBackground;
    } else if (v == 38 || v == 48) {
      // 5;INDEX or 2;R;G;B, each within a byte
      const std::size_t n = i + 1 < count && values[i + 1] == 5   ? 1
                            : i + 1 < count && values[i + 1] == 2 ? 3
                                                                  : 0;
      if (n == 0 || i + 1 + n >= count) return 0;
      for (std::size_t k = i + 2; k <= i + 1 + n; ++k) {
        if (values[k] < 0 || values[k] > 255) return 0;
      }
      attrs |= v == 38 ? penForeground : penBackground;
      i += 1 + n;
    } else {
      return 0;
    }
  }
  return attrs;
}

std::string cursorMove(int row, int col) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

}  // namespace

bool OverdrawFilter::covered(int row, int col0, int col1) const {
  if (screenCovered_) return true;
  const Stretch& st = stretch_[static_cast<std::size_t>(row)];
  if (st.pass == pass_ && st.col0 <= col0 && col1 <= st.col1) return true;
  const std::uint32_t* cells = stamp_.data() + static_cast<std::size_t>(row) * cols_;
  for (int c = col0; c < col1; ++c) {
    if (cells[c] != pass_) return false;
  }
  return true;
}

// Every cell of a row's stretch is marked too.
void OverdrawFilter::cover(int row, int col0, int col1) {
  Stretch& st = stretch_[static_cast<std::size_t>(row)];
  if (st.pass == pass_ && st.col0 <= col0 && col1 <= st.col1) return;
  std::uint32_t* cells = stamp_.data() + static_cast<std::size_t>(row) * cols_;
  std::fill(cells + col0, cells + col1, pass_);
  if (st.pass != pass_) {
    st = {pass_, col0, col1};
  } else if (col0 <= st.col1 && st.col0 <= col1) {
    st.col0 = std::min(st.col0, col0);
    st.col1 = std::max(st.col1, col1);
  } else if (col1 - col0 > st.col1 - st.col0) {
    st.col0 = col0;
    st.col1 = col1;
  }
}

// Decides which ops since the last boundary later ones make invisible, and
// leaves them out: a run of text whose cells are all drawn over or erased
// later, a move followed by another before anything that depends on where
// the cursor is, and an SGR whose attributes are all set again before
// anything is drawn with them. The last run is always kept: the glyph
// written last is what a combining character that follows would join.
void OverdrawFilter::flush(std::string_view in) {
  if (ops_.size() < 2) {
    ops_.clear();
    return;
  }
  if (++pass_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0);
    std::fill(stretch_.begin(), stretch_.end(), Stretch{});
    pass_ = 1;
  }
  screenCovered_ = false;
  std::size_t lastText = ops_.size();
  for (std::size_t k = ops_.size(); k-- > 0;) {
    if (ops_[k].kind == Op::text) {
      lastText = k;
      break;
    }
  }
  // What comes later, before anything depends on the cursor or the pen:
  // an absolute move, and the attributes set.
  bool moveAhead = false;
  std::uint16_t penAhead = 0;
  bool any = false;
  for (std::size_t k = ops_.size(); k-- > 0;) {
    Op& op = ops_[k];
    switch (op.kind) {
      case Op::text:
        op.dropped = k != lastText && covered(op.row, op.col0, op.col1);
        if (!screenCovered_) cover(op.row, op.col0, op.col1);
        if (op.dropped) {
          op.moveAfter = !moveAhead;  // (a move in its place, when one is needed)
          moveAhead = true;
        } else {
          moveAhead = false;
          penAhead = 0;
        }
        break;
      case Op::erase:
        if (op.rowsFrom == 0 && op.rowsTo == rows_) screenCovered_ = true;
        if (!screenCovered_) {
          for (int r = op.rowsFrom; r < op.rowsTo; ++r)
            cover(r, 0, cols_);
          if (op.row >= 0) cover(op.row, op.col0, op.col1);
        }
        moveAhead = false;
        penAhead = 0;  // erased cells take the pen's background
        break;
      case Op::move:
        op.dropped = moveAhead;
        moveAhead = true;
        break;
      case Op::pen:
        op.dropped = op.attrs != 0 && (op.attrs & ~penAhead) == 0;
        penAhead |= op.attrs;
        break;
      case Op::reads:
        moveAhead = false;
        break;
    }
    // What libvterm had before this call stays.
    if (op.begin < skip_) op.dropped = false;
    any = any || op.dropped;
  }
  if (any) {
    for (const Op& op : ops_) {
      if (op.dropped) drop(in, op);
    }
  }
  ops_.clear();
}

void OverdrawFilter::drop(std::string_view in, const Op& op) {
  if (!copying_) {
    out_.assign(in.substr(skip_, op.begin - skip_));
    copying_ = true;
  } else {
    out_.append(in.substr(emitted_, op.begin - emitted_));
  }
  if (op.moveAfter) out_ += cursorMove(op.row, std::min(op.col1, cols_ - 1));
  emitted_ = op.end;
  dropped_ += op.end - op.begin;
}

void OverdrawFilter::turnOff(std::string_view in) {
  flush(in);
  active_ = false;
  tail_.clear();
}

std::string_view OverdrawFilter::filter(std::string_view bytes, int cols, int rows) {
  if (!active_ || cols <= 0 || rows <= 0) return bytes;
  if (bytes.size() + tail_.size() > std::numeric_limits<std::uint32_t>::max()) {
    turnOff({});  // (a model is fed far less at a time)
    return bytes;
  }
  std::string_view in = bytes;
  skip_ = 0;
  if (!tail_.empty()) {
    joined_.assign(tail_);
    joined_.append(bytes);
    in = joined_;
    skip_ = tail_.size();
    tail_.clear();
  }
  if (cols != cols_ || rows != rows_ || stamp_.empty()) {
    cols_ = cols;
    rows_ = rows;
    stamp_.assign(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);
    stretch_.assign(static_cast<std::size_t>(rows), Stretch{});
    pass_ = 0;
  }
  cursor_ = {};
  ops_.clear();
  ops_.reserve(4096);
  copying_ = false;
  emitted_ = skip_;

  auto boundary = [&] {
    flush(in);
    cursor_.known = false;
  };
  for (std::size_t i = 0; i < in.size() && active_;) {
    // What is compared is bounded (the cursor stays known).
    if (ops_.size() >= maxOps) flush(in);
    const auto c = static_cast<unsigned char>(in[i]);
    if (utf8Need_ > 0 && (c < utf8Low_ || c > utf8High_)) {
      // A character cut short or malformed: what libvterm's decoder makes
      // of it, and of the text after it, is not followed.
      turnOff(in);
      continue;
    }
    if (printable(c)) {
      const std::size_t end = printableEnd(in, i + 1);
      const std::size_t length = end - i;
      if (!cursor_.known || length > static_cast<std::size_t>(cols_ - cursor_.col)) {
        boundary();  // where it goes is unknown, or it wraps
      } else {
        Op op;
        op.row = cursor_.row;
        op.col0 = cursor_.col;
        op.col1 = cursor_.col + static_cast<int>(length);
        op.begin = static_cast<std::uint32_t>(i);
        op.end = static_cast<std::uint32_t>(end);
        ops_.push_back(op);
        cursor_.col = op.col1;
        // In the last column the next character wraps, or not: unknown.
        if (cursor_.col >= cols_) cursor_.known = false;
      }
      i = end;
      continue;
    }
    if (c >= 0x80) {
      // Well-formed UTF-8 only (no overlong form, surrogate or beyond U+10FFFF).
      if (utf8Need_ > 0) {
        --utf8Need_;
        utf8Low_ = 0x80;
        utf8High_ = 0xbf;
      } else if (c >= 0xc2 && c <= 0xdf) {
        utf8Need_ = 1;
      } else if (c >= 0xe0 && c <= 0xef) {
        utf8Need_ = 2;
        utf8Low_ = c == 0xe0 ? 0xa0 : 0x80;
        utf8High_ = c == 0xed ? 0x9f : 0xbf;
      } else if (c >= 0xf0 && c <= 0xf4) {
        utf8Need_ = 3;
        utf8Low_ = c == 0xf0 ? 0x90 : 0x80;
        utf8High_ = c == 0xf4 ? 0x8f : 0xbf;
      } else {
        turnOff(in);
        continue;
      }
      boundary();  // wide and combining characters are not followed
      ++i;
      continue;
    }
    if (c != 0x1b) {
      if (c == '\r') {
        if (cursor_.known) cursor_.col = 0;
        Op op;
        op.kind = Op::reads;
        ops_.push_back(op);
      } else if (c == 0x07) {
        // the bell: nothing on the screen
      } else if (c == 0x18 || c == 0x1a) {
        turnOff(in);
      } else {
        boundary();
      }
      ++i;
      continue;
    }
    const Sequence s = escapeSequence(in, i);
    switch (s.effect) {
      case Effect::incomplete:
        boundary();
        tail_.assign(in.substr(i));
        i = in.size();
        continue;
      case Effect::off:
        turnOff(in);
        continue;
      case Effect::neutral:
        break;
      case Effect::pen: {
        Op op;
        op.kind = Op::pen;
        op.attrs = penAttributes(s.params);
        op.begin = static_cast<std::uint32_t>(i);
        op.end = static_cast<std::uint32_t>(i + s.length);
        ops_.push_back(op);
        break;
      }
      case Effect::boundary:
        boundary();
        break;
      case Effect::cup: {
        auto arg = [&](int k) { return s.count > k && s.args[k] > 0 ? s.args[k] : 1; };
        Op op;
        op.kind = s.final == 'H' || s.final == 'f' ? Op::move : Op::reads;
        op.begin = static_cast<std::uint32_t>(i);
        op.end = static_cast<std::uint32_t>(i + s.length);
        ops_.push_back(op);
        if (op.kind == Op::move) {
          cursor_.known = true;
          cursor_.row = static_cast<int>(std::min<long>(arg(0), rows_)) - 1;
          cursor_.col = static_cast<int>(std::min<long>(arg(1), cols_)) - 1;
        } else if (cursor_.known) {
          const long n = arg(0);
          if (s.final == 'G') cursor_.col = static_cast<int>(std::min<long>(n, cols_)) - 1;
          if (s.final == 'd') cursor_.row = static_cast<int>(std::min<long>(n, rows_)) - 1;
          if (s.final == 'C')
            cursor_.col = static_cast<int>(std::min<long>(cursor_.col + n, cols_ - 1));
          if (s.final == 'D') cursor_.col = static_cast<int>(std::max<long>(cursor_.col - n, 0));
        }
        break;
      }
      case Effect::erase: {
        if (!cursor_.known) {
          boundary();
          break;
        }
        const long mode = s.count > 0 && s.args[0] > 0 ? s.args[0] : 0;
        Op op;
        op.kind = Op::erase;
        op.row = cursor_.row;
        op.col0 = mode == 0 ? cursor_.col : 0;
        op.col1 = mode == 1 ? cursor_.col + 1 : cols_;
        op.begin = static_cast<std::uint32_t>(i);
        op.end = static_cast<std::uint32_t>(i + s.length);
        if (s.final == 'J') {
          if (mode == 0) {
            op.rowsFrom = cursor_.row + 1;
            op.rowsTo = rows_;
          } else if (mode == 1) {
            op.rowsFrom = 0;
            op.rowsTo = cursor_.row;
          } else {
            op.rowsFrom = 0;
            op.rowsTo = rows_;
          }
        }
        ops_.push_back(op);
        break;
      }
    }
    i += s.length;
  }
  // libvterm does not join a character that comes in two writes: what it
  // makes of it is not followed.
  if (active_ && utf8Need_ > 0) turnOff(in);
  if (active_) flush(in);
  if (!copying_) return in.substr(skip_);
  out_.append(in.substr(emitted_));
  return out_;
}

}  // namespace velmar::client
