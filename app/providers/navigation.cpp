#include "app/providers/navigation.h"

#include <algorithm>
#include <cmath>

#include "app/providers/config_state.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

namespace {

using Modes = std::vector<NavigationItemMode>;

// The pages themselves are built by the home page; an item carries no builder until then.
NavigationItem Item(PageLabel label, const char* icon, Modes modes) {
  NavigationItem item;
  item.icon = icon;
  item.label = label;
  item.modes = std::move(modes);
  return item;
}

bool OfferedIn(const NavigationItem& item, NavigationItemMode mode) {
  return std::ranges::find(item.modes, mode) != item.modes.end();
}

}  // namespace

std::vector<NavigationItem> navigationItemsOf(bool openLogs, bool hasMore, bool hasStore) {
  using M = NavigationItemMode;
  return {
      Item(PageLabel::dashboard, "user-home-symbolic", {M::mobile, M::desktop}),
      Item(PageLabel::connections, "network-transmit-receive-symbolic", {M::more}),
      Item(PageLabel::resources, "folder-symbolic", {M::more}),
      Item(PageLabel::logs, "text-x-generic-symbolic", openLogs ? Modes{M::desktop, M::more} : Modes{}),
      Item(PageLabel::plans, "starred-symbolic", hasStore ? Modes{M::desktop, M::mobile} : Modes{}),
      Item(PageLabel::more, "view-more-symbolic", hasMore ? Modes{M::desktop, M::mobile} : Modes{}),
      Item(PageLabel::profile, "avatar-default-symbolic", {M::desktop, M::mobile}),
  };
}

const ui::store::NotifierProvider<BuiltPages> builtPagesProvider{"builtPagesProvider"};

// The store holds no remote configuration yet; without one there is no "More" page and the
// store's plans are offered.
const ui::store::DerivedProvider<NavigationItemsState> navigationItemsStateProvider{
    "navigationItemsStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const bool openLogs = ref.watch(appSettingProvider, [](const AppSettingProps& s) { return s.openLogs; });
      const auto& built = ref.watch(builtPagesProvider);
      NavigationItemsState state;
      for (auto& item : navigationItemsOf(openLogs))
        if (std::ranges::find(built, item.label) != built.end()) state.value.push_back(std::move(item));
      return state;
    }};

const ui::store::DerivedProvider<NavigationItemsState> currentNavigationItemsStateProvider{
    "currentNavigationItemsStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const double width = ref.watch(viewWidthProvider);
      const auto mode = std::isnan(width) || width > 600 ? NavigationItemMode::desktop : NavigationItemMode::mobile;
      NavigationItemsState current;
      for (const auto& item : ref.watch(navigationItemsStateProvider).value)
        if (OfferedIn(item, mode)) current.value.push_back(item);
      return current;
    }};

const ui::store::DerivedProvider<NavigationState> navigationStateProvider{
    "navigationStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      NavigationState state;
      state.pageLabel = ref.watch(currentPageLabelProvider);
      state.navigationItems = ref.watch(currentNavigationItemsStateProvider).value;
      state.viewMode = ref.watch(viewModeProvider);
      state.locale = ref.watch(appSettingProvider, [](const AppSettingProps& s) { return s.locale; });
      for (size_t i = 0; i < state.navigationItems.size(); ++i)
        if (state.navigationItems[i].label == state.pageLabel) state.currentIndex = static_cast<int64_t>(i);
      return state;
    }};

}  // namespace zelk::app
