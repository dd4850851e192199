#include "internal/platform/path.h"

#include <gtest/gtest.h>

namespace velmar::platform {
namespace {

TEST(PathTest, WindowsAbsolute) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\x", true},
      {"c:/x", true},
      {"C:\\", true},
      {"\\\\server\\share", true},
      {"//server/share", true},
      {"\\\\?\\C:\\x", true},
      {"C:x", false},
      {"\\x", false},
      {"/x", false},
      {"x\\y", false},
      {"", false},
      {"C:", false},
      {"1:\\x", false},
  };
  for (auto [path, want] : cases)
    EXPECT_EQ(isAbsoluteWindowsPath(path), want) << path;
}

TEST(PathTest, PosixAbsolute) {
  EXPECT_TRUE(isAbsolutePosixPath("/"));
  EXPECT_TRUE(isAbsolutePosixPath("/usr/bin"));
  EXPECT_FALSE(isAbsolutePosixPath("usr/bin"));
  EXPECT_FALSE(isAbsolutePosixPath(""));
}

TEST(PathTest, CleanWindows) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:/p/./velmar.exe", "C:\\p\\velmar.exe"},
      {"C:\\a\\\\b\\", "C:\\a\\b"},
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:\\..\\b", "C:\\b"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"//server/share/", "\\\\server\\share\\"},
      {"C:\\a\\.\\b\\..\\..\\c", "C:\\c"},
      {"\\\\.\\C:\\p\\.\\velmar.exe", "\\\\.\\C:\\p\\velmar.exe"},
      {"\\\\.\\C:\\..\\x", "\\\\.\\C:\\x"},
      {"//./pipe/x", "\\\\.\\pipe\\x"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(cleanWindowsPath(in), want) << in;
}

TEST(PathTest, CleanPosix) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},   {"/", "/"},
      {"//", "/"},        {"a/../..", ".."},  {"", "."},         {"/a/b/..", "/a"},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(cleanPosixPath(in), want) << in;
}

}  // namespace
}  // namespace velmar::platform
