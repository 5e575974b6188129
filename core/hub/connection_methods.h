// The connection screen's methods over the statistics manager's tracked connections.
#pragma once

#include <string>

#include "core/method/method_call.h"
#include "kernel/component/statistic/manager.h"

namespace zelk::core {

// {"downloadTotal", "uploadTotal", "connections", "memory"}.
Json handleGetConnections(const statistic::Manager& manager);
// Closes every tracked connection; one that fails to close does not stop the walk.
void handleCloseConnections(const statistic::Manager& manager);
// True when a connection had the id and was closed.
bool handleCloseConnection(const statistic::Manager& manager, const std::string& id);

}  // namespace zelk::core
