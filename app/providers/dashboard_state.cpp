/*
 * Computes the dashboard's values from other providers and recomputes them when a watched one
 * changes. Selectors narrow several watches to the part that matters, so unrelated changes stay
 * quiet. The connect check and the blocked message share the run state and the node check, so they
 * agree on when nodes are needed.
 */
#include "app/providers/dashboard_state.h"

#include <algorithm>

#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/content_width.h"
#include "app/providers/group_views.h"
#include "app/providers/shell_triggers.h"
#include "app/providers/subscription_status.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

const ui::store::DerivedProvider<bool> dashboardUiActiveProvider{
    "dashboardUiActiveProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      // While the window is unfocused, && skips the page watch; regaining the focus reruns this
      // and reads the page then.
      return ref.watch(desktopWindowFocusedProvider) && ref.watch(currentPageLabelProvider) == PageLabel::dashboard;
    }};

const ui::store::DerivedProvider<DashboardState> dashboardStateProvider{
    "dashboardStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      // Only the widget list is selected, so a change to another setting, such as autoRun, does
      // not rebuild the state.
      return DashboardState{ref.watch(appSettingProvider, [](const AppSettingProps& s) { return s.dashboardWidgets; }),
                            ref.watch(contentWidthProvider)};
    }};

const ui::store::DerivedProvider<bool> dashboardHasProxyNodesProvider{
    "dashboardHasProxyNodesProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      return ref.watch(groupsProvider, [](const std::vector<Group>& groups) {
        // Groups without members do not count. Reducing the list to a bool keeps a changed
        // selection inside a group from passing on.
        return std::ranges::any_of(groups, [](const Group& g) { return !g.all.empty(); });
      });
    }};

const ui::store::DerivedProvider<bool> dashboardCanConnectProvider{
    "dashboardCanConnectProvider", Lifetime::kAutoDispose,
    [](Ref& ref) { return ref.watch(isStartProvider) || ref.watch(dashboardHasProxyNodesProvider); }};

const ui::store::DerivedProvider<std::optional<std::string>> dashboardConnectBlockedMessageProvider{
    "dashboardConnectBlockedMessageProvider", Lifetime::kAutoDispose, [](Ref& ref) -> std::optional<std::string> {
      if (ref.watch(isStartProvider)) return std::nullopt;
      // Checked before the subscription: with no nodes and an expired plan, the request to update
      // the nodes wins.
      if (!ref.watch(dashboardHasProxyNodesProvider)) return AppLocalizations::of().clickToUpdateNodes();
      return ref.watch(subscriptionStatusProvider, [](const SubscriptionStatus& s) { return s.message; });
    }};

}  // namespace zelk::app
