// The "/configs" routes: the general-settings snapshot, the replacement of the whole kernel
// configuration from a file or a payload, the live patch of settings and listeners, and the
// on-demand geo database update (also served at "/upgrade/geo").
#pragma once

#include <string_view>

#include "kernel/hub/route/maintenance_services.h"
#include "kernel/hub/route/route_result.h"

namespace zelk::route {

// GET /configs
RouteResult getConfigs(const MaintenanceServices& services);
// PUT /configs; `force` is the query parameter "force".
web::Task<RouteResult> updateConfigs(MaintenanceServices services, std::string body, std::string force);
// PATCH /configs
RouteResult patchConfigs(const MaintenanceServices& services, std::string_view body);
// POST /configs/geo, POST /upgrade/geo
web::Task<RouteResult> updateGeoDatabases(MaintenanceServices services);

}  // namespace zelk::route
