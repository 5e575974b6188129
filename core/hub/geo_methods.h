// The core's geo data method: one database updated on request in a detached task, its
// progress reported by the geo updater's status hook.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/method/dispatch.h"
#include "kernel/common/errors/error.h"

namespace zelk::core {

using GeoUpdateOperation = std::function<netio::Task<Result<void>>()>;

// "MMDB", "ASN", "GEOIP", "GEOSITE" and their update operations; names compared exactly.
const std::map<std::string, GeoUpdateOperation>& geoUpdaters();

// The result text: "" once the update has started, else why it did not.
std::string startGeoUpdate(const std::string& name,
                           const std::map<std::string, GeoUpdateOperation>& updaters = geoUpdaters());

// The method table's entry. Also routes the updater's status reports to the core's
// geo-status hook slot, which keeps the claims of updates the updater starts on its own.
MethodHandler updateGeoDataMethod();

}  // namespace zelk::core
