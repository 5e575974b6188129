#include "app/pages/home_page.h"

#include "app/actions/setup/setup_action.h"
#include "app/actions/view/navigation_action.h"
#include "app/l10n/labels.h"
#include "app/providers/app_state.h"
#include "app/providers/navigation.h"

namespace zelk::app::pages {

HomePage::HomePage(ui::store::Container& container, PanelAccount& account, HomePageLinks links)
    : container_(container),
      account_(account),
      summary_(account.data()),
      connect_(container, [this](bool running) {
        scope_.Spawn([](ui::store::Container* c, bool start) -> ui::Task<void> {
          (void)co_await c->notifier(setupActionProvider).updateStatus(start);
        }(&container_, !running));
      }),
      tab_bar_([this](int index) {
        const NavigationState state = container_.read(navigationStateProvider);
        if (index >= 0 && index < static_cast<int>(state.navigationItems.size())) {
          container_.notifier(navigationActionProvider).toPage(state.navigationItems[index].label);
        }
      }) {
  page_.append(summary_);
  connect_.set_vexpand(true);
  connect_.set_valign(Gtk::Align::CENTER);
  page_.append(connect_);
  page_.add_css_class("zk-summary");
  content_.set_child(page_);
  tab_bar_.set_valign(Gtk::Align::END);
  tab_bar_.set_visible(false);
  content_.add_overlay(tab_bar_);
  content_.set_hexpand(true);
  content_.set_vexpand(true);
  // The sidebar offers the pages this shell has.
  container_.notifier(builtPagesProvider).setValue({PageLabel::dashboard});
  container_.notifier(currentPageLabelProvider).setValue(PageLabel::dashboard);
  sidebar_ = std::make_unique<AppSidebarContainer>(container_, GTK_WIDGET(content_.gobj()), std::move(links.sidebar));
  frame_ = Glib::wrap(sidebar_->widget());
  navigation_ = container_.listen(
      navigationStateProvider, [this](const NavigationState*, const NavigationState& next) { FollowNavigation(next); },
      /*fire_immediately=*/true);
  SubscriptionLoaderLinks loaderLinks;
  loaderLinks.setLoading = [this](bool on) { SetLoading(on); };
  loaderLinks.hasProfileWithUrl = std::move(links.hasProfileWithUrl);
  loaderLinks.groupsEmpty = std::move(links.groupsEmpty);
  loaderLinks.showFailure = [this](std::optional<std::string> message) { summary_.showFailure(std::move(message)); };
  loader_ = std::make_unique<SubscriptionLoader>(account_, std::move(loaderLinks));
  // A signal published before the shell existed (the start-up's, the sign-in's) is handled now.
  const PanelRefreshSignal& signal = account_.data().signal();
  if (signal.tick > 0) {
    loader_->handlePanelRefresh(signal);
  } else {
    loader_->start();
  }
}

HomePage::~HomePage() {
  navigation_ = {};
  loader_.reset();
  if (overlay_) content_.remove_overlay(*overlay_);
}

void HomePage::FollowNavigation(const NavigationState& state) {
  const bool mobile = state.viewMode == ViewMode::mobile;
  tab_bar_.set_visible(mobile);
  page_.set_margin_bottom(mobile ? 70 : 0);
  if (!mobile) return;
  std::vector<widgets::LiquidTabItem> items;
  for (const auto& item : state.navigationItems) items.push_back({item.icon, PageLabelL10n::label(item.label)});
  tab_bar_.setItems(std::move(items), static_cast<int>(state.currentIndex));
}

void HomePage::SetLoading(bool on) {
  if (on == (overlay_ != nullptr)) return;
  if (!on) {
    content_.remove_overlay(*overlay_);
    overlay_.reset();
    return;
  }
  overlay_ = std::make_unique<LoadingOverlay>([this] { SetLoading(false); });
  content_.add_overlay(*overlay_);
}

}  // namespace zelk::app::pages
