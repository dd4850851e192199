#include "internal/base/utf.h"

#include <gtest/gtest.h>

namespace velmar::base {
namespace {

TEST(Utf8Test, DecodesOneStep) {
  struct Case {
    std::string in;
    Utf8Step want;
  };
  const Case cases[] = {
      {"A", {U'A', 1, true}},
      {"\x7f", {0x7F, 1, true}},
      {"\xc2\x80", {0x80, 2, true}},
      {"\xdf\xbf", {0x7FF, 2, true}},
      {"\xe0\xa0\x80", {0x800, 3, true}},
      {"\xef\xbf\xbd", {0xFFFD, 3, true}},
      {"\xf0\x90\x80\x80", {0x10000, 4, true}},
      {"\xf4\x8f\xbf\xbf", {0x10FFFF, 4, true}},
      // Invalid: one byte at a time.
      {"\x80", {0xFFFD, 1, false}},
      {"\xff", {0xFFFD, 1, false}},
      {"\xf8\x88\x80\x80\x80", {0xFFFD, 1, false}},
      {"\xc3", {0xFFFD, 1, false}},
      {"\xe4\xb8", {0xFFFD, 1, false}},
      {"\xc3(", {0xFFFD, 1, false}},
      {"\xc0\x80", {0xFFFD, 1, false}},
      {"\xe0\x80\x80", {0xFFFD, 1, false}},
      {"\xf0\x80\x80\x80", {0xFFFD, 1, false}},
      {"\xed\xa0\x80", {0xFFFD, 1, false}},
      {"\xed\xbf\xbf", {0xFFFD, 1, false}},
      {"\xf4\x90\x80\x80", {0xFFFD, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Utf8Step got = decodeUtf8(c.in, 0);
    EXPECT_EQ(got.valid, c.want.valid);
    EXPECT_EQ(got.length, c.want.length);
    if (c.want.valid) {
      EXPECT_EQ(got.codePoint, c.want.codePoint);
    }
    EXPECT_EQ(isValidUtf8(c.in), c.want.valid && c.want.length == c.in.size());
  }
}

TEST(Utf8Test, AppendRoundTripsEveryLengthBoundary) {
  for (char32_t cp :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string s;
    appendUtf8(s, cp);
    const Utf8Step st = decodeUtf8(s, 0);
    EXPECT_TRUE(st.valid);
    EXPECT_EQ(st.codePoint, cp);
    EXPECT_EQ(st.length, s.size());
  }
}

TEST(Utf8Test, SanitizeReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"", ""},
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe4\xb8", r + r},
      {"\xc0\xaf/", r + r + "/"},
      {"\xed\xa0\x80z", r + r + r + "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const std::string got = sanitizeUtf8(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(isValidUtf8(got));
  }
}

TEST(Utf16Test, ConvertsBothWays) {
  const std::string utf8 = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  const std::u16string utf16 = u"a\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(toUtf16(utf8), utf16);
  EXPECT_EQ(toUtf8(utf16), utf8);
  EXPECT_EQ(toUtf16("x\xffy"), u"x\uFFFDy");
  // Unpaired surrogates become U+FFFD.
  const char16_t lone[] = {u'a', 0xD83D, u'b', 0xDE00, 0};
  EXPECT_EQ(toUtf8(lone),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  const char16_t trailingHigh[] = {0xD83D, 0};
  EXPECT_EQ(toUtf8(trailingHigh), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmar::base
