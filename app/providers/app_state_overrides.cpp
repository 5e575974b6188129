/*
 * Turns an AppState snapshot into store overrides that give the holders their starting values.
 * Groups, delays, providers, requests, logs, traffic samples, version and brightness come from the
 * snapshot, while the others get fixed defaults.
 */
#include "app/providers/app_state_overrides.h"

#include "app/providers/shell_state.h"

namespace zelk::app {

std::vector<ui::store::Override> buildAppStateOverrides(const AppState& state) {
  using ui::store::OverrideWithValue;
  // The delay map goes in directly, bypassing setDelay and its scaling, so it must already hold
  // delays as shown. The core status starts as connecting here, whereas CoreStatusHolder's own
  // Build gives disconnected.
  return {
      OverrideWithValue(initProvider, false),
      OverrideWithValue(currentPageLabelProvider, PageLabel::dashboard),
      OverrideWithValue(sortNumProvider, int64_t{0}),
      OverrideWithValue(viewSizeProvider, WindowProps::Size{}),
      OverrideWithValue(sideWidthProvider, 0.0),
      OverrideWithValue(delayDataSourceProvider, state.delayMap),
      OverrideWithValue(groupsProvider, state.groups),
      OverrideWithValue(systemBrightnessProvider, state.brightness),
      OverrideWithValue(runTimeProvider, std::optional<int64_t>()),
      OverrideWithValue(providersProvider, state.providers),
      OverrideWithValue(localIpProvider, std::optional<std::string>()),
      OverrideWithValue(requestsProvider, state.requests),
      OverrideWithValue(versionProvider, state.version),
      OverrideWithValue(logsProvider, state.logs),
      OverrideWithValue(trafficsProvider, state.traffics),
      OverrideWithValue(totalTrafficProvider, Traffic{}),
      OverrideWithValue(authorizedTunEnableProvider, TunAuthorizationState::none),
      OverrideWithValue(systemUiOverlayStyleStateProvider, SystemUiOverlayStyle{}),
      OverrideWithValue(coreStatusProvider, CoreStatus::connecting),
  };
}

}  // namespace zelk::app
