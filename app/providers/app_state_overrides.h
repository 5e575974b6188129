// The application state record that the bootstrap makes before the store exists, and the
// start-up overrides that seed the application-state holders from it.
#pragma once

#include <cstdint>
#include <vector>

#include "app/common/utils/fixed_list.h"
#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/derived/derived_state.h"
#include "app/providers/app_state.h"
#include "app/providers/core_lists.h"
#include "app/store/store.h"

namespace zelk::app {

struct AppState {
  ui::FixedList<TrackerInfo> requests{Requests::kCapacity};
  ui::FixedList<Log> logs{Logs::kCapacity};
  ui::FixedList<Traffic> traffics{Traffics::kCapacity};
  int64_t version = 0;                       // the platform's; 0 on Linux
  Brightness brightness = Brightness::dark;  // the platform's at start
  std::vector<Group> groups;
  std::vector<ExternalProvider> providers;
  DelayMap delayMap;
};

// The 19 seeds, in this order: init, currentPageLabel, sortNum, viewSize, sideWidth,
// delayDataSource, groups, systemBrightness, runTime, providers, localIp, requests, version,
// logs, traffics, totalTraffic, authorizedTunEnable, systemUiOverlayStyleState, coreStatus.
// The bounded lists are the record's own: the holders start over the same items.
std::vector<ui::store::Override> buildAppStateOverrides(const AppState& state);

}  // namespace zelk::app
