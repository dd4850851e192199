#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace velmar::base {
namespace {

TEST(QuoteTest, EscapesLikeErrorTextsNeed) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"C:\\out dir\\a.txt", R"("C:\\out dir\\a.txt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"'single'", R"("'single'")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte-order mark
      {"\xff", R"("\xff")"},                          // never valid
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\xff\xc3\xa9\""},  // resynchronises after a bad byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// A cut value shows where it was cut and how long it was; the cut never
// splits a character.
TEST(QuoteTest, BoundedQuoteCutsLongValues) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const Case cases[] = {
      {"short", "bin/sh", 8, R"("bin/sh")"},
      {"exactly the limit", "12345678", 8, R"("12345678")"},
      {"one byte over", "123456789", 8, R"("12345678"... (9 bytes))"},
      {"escapes count as the byte they stand for", "\n\n\n\n", 2, R"("\n\n"... (4 bytes))"},
      {"character across the limit", "12345" + euro + "9", 7, R"("12345"... (9 bytes))"},
      {"character ending at the limit", "1234" + euro + "9", 7,
       "\"1234" + euro + "\"... (8 bytes)"},
      {"invalid bytes are single bytes", "\xff\xff\xff", 2, R"("\xff\xff"... (3 bytes))"},
      {"limit 0", "xy", 0, R"(""... (2 bytes))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteBounded(c.in, c.limit), c.want);
  }

  // A relative argv[0] of 3.5 MB of DEL bytes once made a 17 MB start error.
  const std::string dels(3500000, '\x7f');
  const std::string quoted = quoteBounded(dels);
  std::string shown;
  for (std::size_t i = 0; i < quotedValueLimit; ++i)
    shown += "\\x7f";
  EXPECT_EQ(quoted, "\"" + shown + "\"... (3500000 bytes)");
  EXPECT_EQ(quoteBounded("/usr/bin/env"), quote("/usr/bin/env"));
}

}  // namespace
}  // namespace velmar::base
