/*
 * Packs the inputs of each trigger into a triple that is compared as a whole, so a listener hears
 * once of a change in any part and nothing when the result is equal. The counters let a caller
 * fire a trigger while the other two parts stay the same.
 */
#include "app/providers/shell_triggers.h"

#include <algorithm>

#include "app/providers/config_state.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

const ui::store::NotifierProvider<DesktopWindowFocused> desktopWindowFocusedProvider{"desktopWindowFocusedProvider",
                                                                                     Lifetime::kKeepAlive};

const ui::store::DerivedProvider<VM3<bool, int64_t, bool>> checkIpProvider{
    "checkIpProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      // Reduced to a yes or no, so adding, removing or moving other widgets leaves the triple
      // equal.
      const bool detectionShown = ref.watch(appSettingProvider, [](const AppSettingProps& s) {
        return std::ranges::find(s.dashboardWidgets, DashboardWidget::networkDetection) != s.dashboardWidgets.end();
      });
      return VM3<bool, int64_t, bool>{ref.watch(initProvider), ref.watch(checkIpNumProvider), detectionShown};
    }};

const ui::store::DerivedProvider<VM3<bool, int64_t, ProxiesSortType>> needUpdateGroupsProvider{
    "needUpdateGroupsProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      // Moving between two pages that are not the proxies page also leaves the triple equal.
      return VM3<bool, int64_t, ProxiesSortType>{
          ref.watch(currentPageLabelProvider) == PageLabel::proxies, ref.watch(sortNumProvider),
          ref.watch(proxiesStyleSettingProvider, [](const ProxiesStyleProps& p) { return p.sortType; })};
    }};

}  // namespace zelk::app
