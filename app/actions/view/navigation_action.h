// NavigationAction: switches the current page; the home page follows the label.
#pragma once

#include "app/common/async/async.h"
#include "app/enum/enum.h"
#include "app/store/store.h"

namespace zelk::app {

class NavigationAction : public ui::store::Notifier<ui::Unit> {
 public:
  ui::Unit Build(ui::store::Ref&) override { return {}; }
  void toPage(PageLabel label);
};

extern const ui::store::NotifierProvider<NavigationAction> navigationActionProvider;

}  // namespace zelk::app
