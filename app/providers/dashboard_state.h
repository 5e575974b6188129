// What the dashboard derives: whether it is in front, its widgets and width, and whether the
// connect control may start the proxy (and if not, what it says instead).
#pragma once

#include <optional>
#include <string>

#include "app/models/derived/derived_state.h"
#include "app/store/store.h"

namespace zelk::app {

// The window has the focus and the dashboard is the current page.
extern const ui::store::DerivedProvider<bool> dashboardUiActiveProvider;
// The widgets of the settings and the content width.
extern const ui::store::DerivedProvider<DashboardState> dashboardStateProvider;
// Some group of the core holds at least one proxy.
extern const ui::store::DerivedProvider<bool> dashboardHasProxyNodesProvider;
// While running always; stopped only with proxy nodes (a valid subscription is not needed).
extern const ui::store::DerivedProvider<bool> dashboardCanConnectProvider;
// None while running; with proxy nodes the subscription status's message; without them the
// request to update the nodes.
extern const ui::store::DerivedProvider<std::optional<std::string>> dashboardConnectBlockedMessageProvider;

}  // namespace zelk::app
