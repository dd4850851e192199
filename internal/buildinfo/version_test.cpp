#include "internal/buildinfo/version.h"

#include <gtest/gtest.h>

namespace velmar::buildinfo {
namespace {

struct VersionCase {
  BuildItems items;
  const char* want;
};

TEST(VersionTest, Precedence) {
  const VersionCase cases[] = {
      {{"v0.3.7", "v1.2.0", "0123456789abcdef", "true"}, "v0.3.7"},
      {{"", "v1.2.0", "0123456789abcdef", "true"}, "v1.2.0"},
      {{"", "(devel)", "0123456789abcdef", "true"}, "dev-0123456-dirty"},
      {{"", "(devel)", "0123456789abcdef", "false"}, "dev-0123456"},
      {{"", "(devel)", "0123456789abcdef", ""}, "dev-0123456"},
      {{"", "(devel)", "0123456789abcdef", "TRUE"}, "dev-0123456"},
      {{"", "", "abc", "false"}, "dev-abc"},
      {{"", "(devel)", "", "true"}, "dev"},
      {{"", "", "", ""}, "dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionFrom(c.items), c.want)
        << c.items.buildVersion << "|" << c.items.moduleVersion << "|" << c.items.vcsRevision;
  }
}

TEST(VersionTest, ThisBuildHasAVersion) { EXPECT_FALSE(Version().empty()); }

}  // namespace
}  // namespace velmar::buildinfo
