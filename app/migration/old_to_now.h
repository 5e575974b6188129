// The conversion of the older storage layout: everything (settings, profiles, scripts,
// rules) in one JSON document with text ids. Every old id gets one new generated id, script
// texts move into files of the scripts directory, profile documents are copied under their
// new names, and the settings document gets the keys of the current layout beside its old
// ones.
#pragma once

#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/models/derived/derived_state.h"

namespace zelk::app {

// An old rule without a text id, an old script or profile whose id is not text, or an entry
// that does not read as a rule or profile fails the whole conversion.
ui::Result<MigrationData> _oldToNowTask(ui::Json settings, const std::string& oldDataDir,
                                        const std::string& newDataDir);
// The same on a worker thread, over one data directory.
ui::Future<ui::Result<MigrationData>> oldToNowTask(ui::Json settings, std::string dataDir);

// The file holding an old profile's document in the old profiles directory, or none.
std::optional<std::string> _resolveMigrationProfileSource(const std::string& oldProfilesDir, const std::string& oldId);

}  // namespace zelk::app
