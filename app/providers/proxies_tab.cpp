/*
 * Derives the proxies page's tab data from other providers, in two steps. The first gathers the
 * searched groups, the current profile's group name, the card type and the column count; the
 * second cuts that down to the group names and the current one. Nothing here holds state of its
 * own: a change in a watched provider makes the value over again.
 */
#include "app/providers/proxies_tab.h"

#include <algorithm>
#include <cmath>

#include "app/providers/config_state.h"
#include "app/providers/content_width.h"
#include "app/providers/group_views.h"
#include "app/providers/page_families.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

int64_t proxiesColumnsOf(double contentWidth, ProxiesLayout layout) {
  constexpr int64_t kWide = 2;
  // NaN fails each comparison, so it needs its own test, and it must leave here: converting it to
  // an integer below is undefined.
  if (std::isnan(contentWidth) || contentWidth > 600) return kWide;
  // A width of 600 gives ceil(2.0) = 2, and 0 or -50 gives 0, raised to 2; loose then returns 1
  // and tight 3.
  const int64_t base = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(std::max(contentWidth, 0.0) / 300)), 2, 5);
  switch (layout) {
    case ProxiesLayout::loose:
      return std::max<int64_t>(base - 1, 1);
    case ProxiesLayout::standard:
      return base;
    case ProxiesLayout::tight:
      return std::min<int64_t>(base + 1, 6);
  }
  return base;
}

const ui::store::DerivedProvider<int64_t> proxiesColumnsProvider{
    "proxiesColumnsProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const auto layout = ref.watch(proxiesStyleSettingProvider, [](const ProxiesStyleProps& s) { return s.layout; });
      return proxiesColumnsOf(ref.watch(contentWidthProvider), layout);
    }};

const ui::store::DerivedProvider<ProxiesTabState> proxiesTabStateProvider{
    "proxiesTabStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      ProxiesTabState state;
      state.groups = ref.watch(filterGroupsStateProvider(ref.watch(queryProvider(QueryTag::proxies)))).value;
      state.currentGroupName = ref.watch(currentProfileProvider, [](const std::optional<Profile>& p) {
        return p ? p->currentGroupName : std::nullopt;
      });
      state.proxyCardType =
          ref.watch(proxiesStyleSettingProvider, [](const ProxiesStyleProps& s) { return s.cardType; });
      state.columns = ref.watch(proxiesColumnsProvider);
      return state;
    }};

const ui::store::DerivedProvider<VM2<std::vector<std::string>, std::optional<std::string>>>
    proxiesTabControllerStateProvider{
        "proxiesTabControllerStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
          const ProxiesTabState& tab = ref.watch(proxiesTabStateProvider);
          std::vector<std::string> names;
          names.reserve(tab.groups.size());
          // Names alone are copied, so a group whose members or selection change still yields an
          // equal value.
          for (const Group& g : tab.groups) names.push_back(g.name);
          return VM2<std::vector<std::string>, std::optional<std::string>>{std::move(names), tab.currentGroupName};
        }};

}  // namespace zelk::app
