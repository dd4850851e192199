// Output that later output draws over, left out before libvterm parses it.
//
// A full-screen program that redraws while nobody looks leaves megabytes of
// frames of which only the last shows; libvterm takes some 40 ns a character
// whatever becomes of it, so a reattach spends nearly all its time drawing
// frames nobody will see. The filter reads the same bytes libvterm gets and
// drops a run of plain text when, before anything it cannot follow, later
// text or erases cover every cell the run wrote. What libvterm ends up with
// is the same as from the whole output: the cells, the cursor, the pen, the
// modes and the lines that scrolled off.
//
// It follows only what it can follow exactly: absolute and simple cursor
// moves, colours and attributes, printable ASCII that does not wrap, line
// and screen erases, and modes that change nothing on the screen. Anything
// else ends what it compares (and the cursor's position is unknown until an
// absolute move). A sequence that changes how text or moves behave later
// (insert mode, origin mode, no autowrap, margins, single shifts, double
// width lines, or anything it does not know) turns the filter off for good:
// from then on every byte goes to libvterm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::client {

class OverdrawFilter {
 public:
  // The bytes for libvterm in place of `bytes`, the next output of the
  // program, on a screen of `cols` x `rows`. The result is valid until the
  // next call.
  std::string_view filter(std::string_view bytes, int cols, int rows);

  // Still dropping output (false once something it cannot follow came).
  bool active() const { return active_; }
  // Bytes left out so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Op {
    enum Kind : std::uint8_t {
      text,   // a run of text
      erase,  // cells erased around the cursor
      move,   // an absolute move
      pen,    // colours and attributes
      reads,  // a move from where the cursor is
    };
    Kind kind = text;
    bool dropped = false;
    bool moveAfter = false;            // text: a move takes the cursor where the run left it
    std::uint16_t attrs = 0;           // pen: the attributes it sets (0: unknown ones too)
    int row = 0;                       // text, and the partly erased row of an erase (-1: none)
    int col0 = 0, col1 = 0;            // the columns [col0, col1) written on `row`
    int rowsFrom = 0, rowsTo = 0;      // rows erased whole: [rowsFrom, rowsTo)
    std::uint32_t begin = 0, end = 0;  // its bytes
  };
  struct Cursor {
    bool known = false;
    int row = 0, col = 0;
  };

  void flush(std::string_view in);
  void drop(std::string_view in, const Op& op);
  void turnOff(std::string_view in);
  bool covered(int row, int col0, int col1) const;
  void cover(int row, int col0, int col1);

  bool active_ = true;
  std::uint64_t dropped_ = 0;
  std::string tail_;  // the start of a sequence that libvterm has and whose end has not come
  int utf8Need_ = 0;  // continuation bytes libvterm still waits for
  unsigned char utf8Low_ = 0x80, utf8High_ = 0xbf;  // what the next one may be

  // Per call.
  int cols_ = 0, rows_ = 0;
  Cursor cursor_;
  std::vector<Op> ops_;  // since the last point it cannot see past
  std::string joined_;   // tail_ and the bytes
  std::string out_;      // the bytes kept, once one run was dropped
  bool copying_ = false;
  std::size_t emitted_ = 0;  // what of the input the output accounts for
  std::size_t skip_ = 0;     // the input's first bytes libvterm had already
  // Cells covered by later ops, marked with the number of the pass; and
  // per row one stretch of them, which answers most questions at once.
  struct Stretch {
    std::uint32_t pass = 0;
    int col0 = 0, col1 = 0;
  };
  std::vector<std::uint32_t> stamp_;
  std::vector<Stretch> stretch_;
  std::uint32_t pass_ = 0;
  bool screenCovered_ = false;
};

}  // namespace velmar::client
