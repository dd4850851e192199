#include "internal/buildinfo/version.h"

namespace velmar::buildinfo {
namespace generated {
extern const char vcsRevision[];
extern const char vcsModified[];
}  // namespace generated

BuildItems buildItems() {
  return BuildItems{VELMAR_RELEASE_VERSION, VELMAR_MODULE_VERSION, generated::vcsRevision,
                    generated::vcsModified};
}

std::string versionFrom(const BuildItems& items) {
  if (!items.buildVersion.empty()) return std::string(items.buildVersion);
  if (!items.moduleVersion.empty() && items.moduleVersion != "(devel)") {
    return std::string(items.moduleVersion);
  }
  if (!items.vcsRevision.empty()) {
    std::string version = "dev-" + std::string(items.vcsRevision.substr(0, 7));
    if (items.vcsModified == "true") version += "-dirty";
    return version;
  }
  return "dev";
}

std::string Version() { return versionFrom(buildItems()); }

}  // namespace velmar::buildinfo
