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

}  // namespace
}  // namespace velmar::base
