// What the proxies page derives for its tabs: the groups it shows (those of the current mode,
// filtered by the page's search), the current group, the card type and the number of columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/enum/enum.h"
#include "app/models/derived/derived_state.h"
#include "app/store/store.h"

namespace zelk::app {

extern const ui::store::DerivedProvider<ProxiesTabState> proxiesTabStateProvider;
// The group names in order and the current group: the tab controller is made again only when
// one of them changes.
extern const ui::store::DerivedProvider<VM2<std::vector<std::string>, std::optional<std::string>>>
    proxiesTabControllerStateProvider;
// The proxy cards per row for the content width and the page's layout.
extern const ui::store::DerivedProvider<int64_t> proxiesColumnsProvider;

// Wider than 600 (or not a number): 2. Otherwise width / 300 rounded up, within 2..5, then one
// less for the loose layout (at least 1) and one more for the tight one (at most 6).
int64_t proxiesColumnsOf(double contentWidth, ProxiesLayout layout);

}  // namespace zelk::app
