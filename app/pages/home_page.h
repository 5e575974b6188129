// The home shell "/home": the sidebar of the wide window with one destination per page the
// shell has, the current page, and the loading overlay over the pages while the subscription
// loader fetches and applies the subscription (tapping the dimmed area dismisses it). Lives as
// long as the route. Main loop only.
#pragma once

#include <gtkmm/overlay.h>

#include <functional>
#include <memory>

#include "app/pages/account_summary.h"
#include "app/pages/connect_button.h"
#include "app/pages/loading_overlay.h"
#include "app/pages/page_router.h"
#include "app/panel/subscription_loader.h"
#include "app/models/derived/navigation_state.h"
#include "app/store/store.h"
#include "app/widgets/sidebar/app_sidebar_container.h"
#include "app/widgets/tabbar/liquid_tab_bar.h"

namespace zelk::app::pages {

struct HomePageLinks {
  std::function<bool()> hasProfileWithUrl;
  std::function<bool()> groupsEmpty;
  SidebarOptions sidebar;
};

class HomePage : public Page {
 public:
  HomePage(ui::store::Container& container, PanelAccount& account, HomePageLinks links);
  ~HomePage() override;
  Gtk::Widget& widget() override { return *frame_; }

  bool loadingShown() const { return overlay_ != nullptr; }
  AccountSummary& summary() { return summary_; }
  SubscriptionLoader& loader() { return *loader_; }
  ConnectButton& connectButton() { return connect_; }
  widgets::LiquidTabBar& tabBar() { return tab_bar_; }

 private:
  void SetLoading(bool on);
  // The mobile view mode: the tab bar over the bottom edge, the page 70 clear of it.
  void FollowNavigation(const NavigationState& state);

  ui::store::Container& container_;
  PanelAccount& account_;
  Gtk::Overlay content_;
  Gtk::Box page_{Gtk::Orientation::VERTICAL};
  AccountSummary summary_;
  ConnectButton connect_;
  widgets::LiquidTabBar tab_bar_;
  ui::store::Subscription navigation_;
  std::unique_ptr<LoadingOverlay> overlay_;
  std::unique_ptr<AppSidebarContainer> sidebar_;
  Gtk::Widget* frame_ = nullptr;  // the sidebar's row, wrapped
  std::unique_ptr<SubscriptionLoader> loader_;  // calls back into the page
  ui::TaskScope scope_;  // last: the connect requests end with the page
};

}  // namespace zelk::app::pages
