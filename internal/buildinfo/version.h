// The holder's version text, from what the build recorded.
#pragma once

#include <string>
#include <string_view>

namespace velmar::buildinfo {

// What the build supplies; an item it does not supply is empty.
struct BuildItems {
  std::string_view buildVersion;   // release version, e.g. "v0.3.7"
  std::string_view moduleVersion;  // "(devel)" when none was recorded
  std::string_view vcsRevision;    // hexadecimal commit id
  std::string_view vcsModified;    // "true" or "false"
};

// The items of this build.
BuildItems buildItems();

// The version text for the given items: the release version, else the module
// version, else "dev-<rev7>[-dirty]", else "dev".
std::string versionFrom(const BuildItems& items);

// The version text of this build.
std::string Version();

}  // namespace velmar::buildinfo
