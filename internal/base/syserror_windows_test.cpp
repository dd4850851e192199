// The system's texts for its error codes. The build also runs this file under
// a German user language, where the system's texts are German unless asked
// for in English.
#include <gtest/gtest.h>
#include <windows.h>

#include "internal/base/syserror.h"
#include "internal/base/wide_windows.h"

namespace velmar::base {
namespace {

std::string formatted(DWORD code, DWORD language) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0) return {};
  std::string text = toUtf8(std::wstring_view(buf, n));
  LocalFree(buf);
  return text;
}

TEST(SystemMessage, TheSystemsEnglishTextWithItsPeriod) {
  const std::string english =
      formatted(ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_FALSE(english.empty());
  const std::string text = systemMessage(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(text + "\r\n", english);
  EXPECT_EQ(text.back(), '.');
  if (formatted(ERROR_FILE_NOT_FOUND, 0) == english) {
    GTEST_SKIP() << "the user's language here is English: its independence is not shown";
  }
}

}  // namespace
}  // namespace velmar::base
