// The "/restart" and "/upgrade" routes: the kernel process replaces itself with a new run of
// its own executable (after a self-update, with the new one), and the external web UI is
// downloaded again. The process never executes a path that a request names.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/hub/route/maintenance_services.h"
#include "kernel/hub/route/route_result.h"

namespace zelk::route {

// The running executable, as the kernel links it (/proc/self/exe).
Result<std::string> ExecutablePath();
// The full argument list the process was started with.
std::vector<std::string> ProcessArguments();

// Shuts the kernel down and replaces the process image with `executable`, passing the
// process's arguments and environment. Descriptors are not inherited by the new image (its
// listeners bind the same ports again). A failed replacement is fatal: status 1.
[[noreturn]] void restartExecutable(const std::function<void()>& shutdown, std::string executable);

// POST /restart
RouteResult restart(const MaintenanceServices& services);
// POST /upgrade; the query parameters "channel" and "force".
web::Task<RouteResult> upgradeCore(MaintenanceServices services, std::string channel, std::string force);
// POST /upgrade/ui
web::Task<RouteResult> updateUI(MaintenanceServices services);

}  // namespace zelk::route
