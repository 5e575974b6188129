// The home shell "/home": the pages of the navigation items, the sidebar of the wide window
// and the tab bar of the narrow one that switch between them, and the loading overlay over
// the pages while the subscription loader fetches and applies the subscription (tapping the
// dimmed area dismisses it). The arrow keys move focus inside the pages and the tab bar as
// PageTraversal says. A page is built the first time the user goes to it and kept while
// the shell lives, so it keeps its scroll positions and state. Lives as long as the route.
// Main loop only.
#pragma once

#include <gtkmm/overlay.h>
#include <gtkmm/stack.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/models/derived/navigation_state.h"
#include "app/pages/loader_failure.h"
#include "app/pages/loading_overlay.h"
#include "app/pages/page_router.h"
#include "app/pages/page_traversal.h"
#include "app/panel/subscription_loader.h"
#include "app/store/store.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/sidebar/app_sidebar_container.h"
#include "app/widgets/tabbar/liquid_tab_bar.h"

namespace zelk::app::pages {

// What a page of the shell is built with; it outlives every page.
struct HomePageScope {
  ui::store::Container& container;
  PanelAccount& account;
  LoaderFailure& loaderFailure;
};
using HomePageFactory = std::function<std::unique_ptr<Gtk::Widget>(HomePageScope&)>;

struct HomePageLinks {
  std::function<bool()> hasProfileWithUrl;
  std::function<bool()> groupsEmpty;
  std::function<void()> subscriptionLoaded;  // after each load that went through while signed in
  SidebarOptions sidebar;
  // The pages the shell has, by label; the navigation offers only these. The first is shown
  // while the current label names none of them.
  std::vector<std::pair<PageLabel, HomePageFactory>> pages;
};

class HomePage : public Page {
 public:
  HomePage(ui::store::Container& container, PanelAccount& account, HomePageLinks links);
  ~HomePage() override;
  Gtk::Widget& widget() override { return *frame_; }

  bool loadingShown() const { return overlay_ != nullptr; }
  SubscriptionLoader& loader() { return *loader_; }
  widgets::LiquidTabBar& tabBar() { return tab_bar_; }
  AppSidebarContainer& sidebar() { return *sidebar_; }
  // The page of the label when it was built, else none.
  Gtk::Widget* page(PageLabel label) const;
  PageLabel shownPage() const { return shown_; }

 private:
  void SetLoading(bool on);
  // The page of the current label (built on the first visit); in the mobile view mode the tab
  // bar over the bottom edge, the pages 70 clear of it.
  void FollowNavigation(const NavigationState& state);
  void Show(PageLabel label);

  ui::store::Container& container_;
  PanelAccount& account_;
  LoaderFailure failure_;
  HomePageScope scope_pages_{container_, account_, failure_};
  std::vector<std::pair<PageLabel, HomePageFactory>> factories_;
  std::map<PageLabel, std::unique_ptr<Gtk::Widget>> built_;
  PageLabel shown_ = PageLabel::dashboard;
  Gtk::Overlay content_;
  PageTraversal traversal_{content_};     // the arrows among the shown page and the tab bar
  widgets::ModalHost* modals_ = nullptr;  // over the pages: their sheets and dialogs
  Gtk::Stack pages_;
  widgets::LiquidTabBar tab_bar_;
  ui::store::Subscription navigation_;
  std::unique_ptr<LoadingOverlay> overlay_;
  std::unique_ptr<AppSidebarContainer> sidebar_;
  Gtk::Widget* frame_ = nullptr;                // the sidebar's row, wrapped
  std::unique_ptr<SubscriptionLoader> loader_;  // calls back into the page
};

}  // namespace zelk::app::pages
