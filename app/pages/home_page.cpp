/*
 * Joins the page stack, tab bar, sidebar and subscription loader around the navigation state. A
 * tapped tab goes out as toPage() on the navigation action; the listener on the navigation state
 * calls FollowNavigation(), which shows the page and refills the tab bar. Pages come from their
 * factories on the first visit and stay in built_. The loader reaches the shell through callbacks
 * that switch the loading overlay and store a failure.
 */
#include "app/pages/home_page.h"

#include <algorithm>

#include "app/actions/view/navigation_action.h"
#include "app/l10n/labels.h"
#include "app/pages/page_style.h"
#include "app/providers/app_state.h"
#include "app/providers/navigation.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {

HomePage::HomePage(ui::store::Container& container, PanelAccount& account, HomePageLinks links)
    : container_(container), account_(account), factories_(std::move(links.pages)), tab_bar_([this](int index) {
        // The state is read at the tap, so the index is checked against the items of that moment
        // and not those the bar was last given.
        const NavigationState state = container_.read(navigationStateProvider);
        if (index >= 0 && index < static_cast<int>(state.navigationItems.size())) {
          container_.notifier(navigationActionProvider).toPage(state.navigationItems[index].label);
        }
      }) {
  InstallPageCss("home", ".zk-home { background-color: " + widgets::CssColor(widgets::Scheme().surface) + "; }");
  content_.add_css_class("zk-home");
  pages_.set_hexpand(true);
  pages_.set_vexpand(true);
  pages_.set_transition_type(Gtk::StackTransitionType::CROSSFADE);
  pages_.set_transition_duration(150);
  content_.set_child(pages_);
  tab_bar_.set_valign(Gtk::Align::END);
  tab_bar_.set_visible(false);
  content_.add_overlay(tab_bar_);
  traversal_.addScope(tab_bar_);
  content_.set_hexpand(true);
  content_.set_vexpand(true);
  // The navigation offers the pages this shell has.
  std::vector<PageLabel> labels;
  for (const auto& [label, factory] : factories_) labels.push_back(label);
  if (!labels.empty()) shown_ = labels.front();
  container_.notifier(builtPagesProvider).setValue(labels);
  // The current label may name a page this shell lacks; it is put on the first page before the
  // listener below reads the state.
  if (std::ranges::find(labels, container_.read(currentPageLabelProvider)) == labels.end())
    container_.notifier(currentPageLabelProvider).setValue(shown_);
  modals_ = Gtk::make_managed<widgets::ModalHost>(content_);
  sidebar_ = std::make_unique<AppSidebarContainer>(container_, GTK_WIDGET(modals_->gobj()), std::move(links.sidebar));
  frame_ = Glib::wrap(sidebar_->widget());
  // Firing at once runs FollowNavigation() inside the constructor, so the stack has its page
  // before the loader starts.
  navigation_ = container_.listen(
      navigationStateProvider, [this](const NavigationState*, const NavigationState& next) { FollowNavigation(next); },
      /*fire_immediately=*/true);
  SubscriptionLoaderLinks loaderLinks;
  loaderLinks.setLoading = [this](bool on) { SetLoading(on); };
  loaderLinks.hasProfileWithUrl = std::move(links.hasProfileWithUrl);
  loaderLinks.groupsEmpty = std::move(links.groupsEmpty);
  loaderLinks.showFailure = [this](std::optional<std::string> message) { failure_.set(std::move(message)); };
  loaderLinks.loaded = std::move(links.subscriptionLoaded);
  loader_ = std::make_unique<SubscriptionLoader>(account_, std::move(loaderLinks));
  // A signal published before the shell existed (the start-up's, the sign-in's) is handled now.
  const PanelRefreshSignal& signal = account_.data().signal();
  // Just one of the two runs; a tick of 0 means that no signal was published yet.
  if (signal.tick > 0) {
    loader_->handlePanelRefresh(signal);
  } else {
    loader_->start();
  }
}

// The listener and the loader go first because both call back into this object. The overlay and
// the pages are owned here by unique_ptr, so each is taken out of its GTK parent before its owner
// destroys it.
HomePage::~HomePage() {
  navigation_ = {};
  loader_.reset();
  if (overlay_) content_.remove_overlay(*overlay_);
  for (auto& [label, page] : built_) {
    traversal_.removeScope(*page);
    pages_.remove(*page);
  }
  built_.clear();
}

Gtk::Widget* HomePage::page(PageLabel label) const {
  const auto it = built_.find(label);
  return it == built_.end() ? nullptr : it->second.get();
}

void HomePage::Show(PageLabel label) {
  const auto factory = std::ranges::find(factories_, label, &std::pair<PageLabel, HomePageFactory>::first);
  if (factory == factories_.end()) return;  // a page this shell does not have: the shown one stays
  // The first visit inserts an empty slot, which the factory fills. If the factory gives null, the
  // slot is erased again, so page() finds no empty entry and the next visit retries.
  auto& page = built_[label];
  if (!page) {
    page = factory->second(scope_pages_);
    if (!page) {
      built_.erase(label);
      return;
    }
    page->set_hexpand(true);
    page->set_vexpand(true);
    pages_.add(*page);
    traversal_.addScope(*page);
  }
  shown_ = label;
  pages_.set_visible_child(*page);
}

void HomePage::FollowNavigation(const NavigationState& state) {
  Show(state.pageLabel);
  // Show() does nothing for an unknown label; with no page built yet that would leave the stack
  // blank, so the first page steps in.
  if (built_.empty() && !factories_.empty()) Show(factories_.front().first);
  const bool mobile = state.viewMode == ViewMode::mobile;
  tab_bar_.set_visible(mobile);
  pages_.set_margin_bottom(mobile ? 70 : 0);
  if (!mobile) return;
  std::vector<widgets::LiquidTabItem> items;
  for (const auto& item : state.navigationItems) items.push_back({item.icon, PageLabelL10n::label(item.label)});
  tab_bar_.setItems(std::move(items), static_cast<int>(state.currentIndex));
}

void HomePage::SetLoading(bool on) {
  // Repeated calls with the same value end here, so a second overlay is not stacked and a missing
  // one is not removed.
  if (on == (overlay_ != nullptr)) return;
  if (!on) {
    content_.remove_overlay(*overlay_);
    overlay_.reset();
    return;
  }
  // Dismissing only takes the overlay away; this callback tells the loader nothing.
  overlay_ = std::make_unique<LoadingOverlay>([this] { SetLoading(false); });
  content_.add_overlay(*overlay_);
}

}  // namespace zelk::app::pages
