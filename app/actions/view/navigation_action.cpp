/*
 * Hands the page label straight to the store's current page holder, so the change is there as soon
 * as the call returns.
 */
#include "app/actions/view/navigation_action.h"

#include "app/providers/app_state.h"

namespace zelk::app {

const ui::store::NotifierProvider<NavigationAction> navigationActionProvider{"navigationActionProvider",
                                                                             ui::store::Lifetime::kKeepAlive};

void NavigationAction::toPage(PageLabel label) { ref().notifier(currentPageLabelProvider).setValue(label); }

}  // namespace zelk::app
