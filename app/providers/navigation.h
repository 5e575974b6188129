// The pages the shell offers and where the user is: the navigation items of the settings and
// the remote configuration, those of the current view width, the navigation state the
// sidebar and the home page follow, and the pages of the "more" selector.
#pragma once

#include <vector>

#include "app/models/derived/navigation_state.h"
#include "app/providers/app_state.h"
#include "app/store/store.h"

namespace zelk::app {

// The navigation items in their fixed order (dashboard, connections, resources, logs, plans,
// more, profile), each with the modes in which it is offered; an item offered nowhere stays
// in the list with no modes.
std::vector<NavigationItem> navigationItemsOf(bool openLogs, bool hasMore = false, bool hasStore = true);

// The pages the shell has built; an item whose page is not among them is not offered at all.
class BuiltPages : public Holding<std::vector<PageLabel>> {};
extern const ui::store::NotifierProvider<BuiltPages> builtPagesProvider;

extern const ui::store::DerivedProvider<NavigationItemsState> navigationItemsStateProvider;
// The items of the desktop mode on a view wider than 600 (or of no known width), else those
// of the mobile mode.
extern const ui::store::DerivedProvider<NavigationItemsState> currentNavigationItemsStateProvider;
// currentIndex: the last current item of the current page, 0 when none is.
extern const ui::store::DerivedProvider<NavigationState> navigationStateProvider;
// The pages of the "more" selector: offered there, and not in the sidebar unless the view is
// the mobile one.
extern const ui::store::DerivedProvider<MoreToolsSelectorState> moreToolsSelectorStateProvider;

}  // namespace zelk::app
