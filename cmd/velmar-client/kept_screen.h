// The screen model of a channel kept in the session directory between
// attaches (DIR/NAME.INSTANCE.CHANNEL.screen, mode 0600).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/velmar-client/screen_model.h"
#include "cmd/velmar-client/session.h"
#include "internal/base/error.h"

namespace velmar::client {

std::string keptScreenPath(const SessionPaths& paths, std::uint32_t channel);

// The kept model; nullptr when none is kept. A damaged file is an error.
base::Result<std::unique_ptr<ScreenModel>> loadKeptScreen(const std::string& path);
// Replaces the kept model (written beside and renamed into place).
base::Error keepScreen(const std::string& path, ScreenModel& model, bool inUse);

}  // namespace velmar::client
