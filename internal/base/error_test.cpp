#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/syserror.h"

namespace velmar::base {
namespace {

TEST(ErrorTest, EmptyErrorMeansSuccess) {
  const Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(none.cause(), nullptr);
  EXPECT_EQ(none.osCode(), 0);
  EXPECT_FALSE(none.is(ErrorKind::generic));
  EXPECT_FALSE(none.wrap("context")) << "wrapping success stays success";
}

TEST(ErrorTest, WrapBuildsContextChain) {
  const Error root("unexpected end of stream", ErrorKind::unexpectedEnd);
  const Error wrapped = root.wrap("read frame").wrap("connection 3");
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.text(), "connection 3: read frame: unexpected end of stream");
  EXPECT_EQ(wrapped.message(), "connection 3");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "read frame: unexpected end of stream");
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->message(), "unexpected end of stream");
  EXPECT_EQ(wrapped.cause()->cause()->cause(), nullptr);
  // The kind of any error along the chain is found; the wrapper adds none.
  EXPECT_TRUE(wrapped.is(ErrorKind::unexpectedEnd));
  EXPECT_FALSE(wrapped.is(ErrorKind::endOfStream));
  // Wrapping leaves the original untouched.
  EXPECT_EQ(root.text(), "unexpected end of stream");
}

TEST(ErrorTest, OperatingSystemErrorsKeepTheirCode) {
  constexpr int notFound = 2;  // ENOENT and ERROR_FILE_NOT_FOUND alike
  const Error bare = Error::os(notFound);
  EXPECT_EQ(bare.text(), systemMessage(notFound));
  EXPECT_EQ(bare.osCode(), notFound);

  const Error withContext = Error::os(notFound, "open stdout file");
  EXPECT_EQ(withContext.text(), "open stdout file: " + systemMessage(notFound));
  EXPECT_EQ(withContext.message(), "open stdout file");
  ASSERT_NE(withContext.cause(), nullptr);
  EXPECT_EQ(withContext.cause()->osCode(), notFound);

  const Error outer = withContext.wrap("spawn");
  EXPECT_EQ(outer.osCode(), notFound);
  EXPECT_EQ(outer.text(), "spawn: open stdout file: " + systemMessage(notFound));
  EXPECT_EQ(Error("plain").osCode(), 0);
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());

  Result<int> bad = Error("no value");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "no value");

  Result<std::string> moved = std::string(100, 'x');
  std::string taken = std::move(moved).value();
  EXPECT_EQ(taken.size(), 100u);
}

}  // namespace
}  // namespace velmar::base
