// ProxiesTabView: the proxy groups of the current profile as tabs, each a grid of proxy cards
// (ProxyGroupView) in which the user picks the group's proxy. The tab shown is stored as the
// profile's current group after the frame that showed it; the tabs are made again only when
// the list of group names changes. Only the shown tab, its neighbours and the tabs visited
// since the names last changed have a grid. While the tab strip overflows, a more button lists
// all groups for a direct jump. Without groups the empty state shows. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/togglebutton.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/derived/derived_state.h"
#include "app/pages/proxies/proxy_group_view.h"
#include "app/store/store.h"
#include "app/widgets/empty/null_status.h"

namespace zelk::app::pages {

class ProxiesTabView : public Gtk::Box {
 public:
  // `onChosen` runs after a card changed its group's proxy.
  ProxiesTabView(ui::store::Container& container, std::function<void()> onChosen);
  ~ProxiesTabView() override;

  // The group of the tab shown; none without tabs.
  std::optional<Group> currentGroup() const;
  // Scrolls the shown group's grid to its selected proxy.
  void scrollToGroupSelected();
  // Shows the tab (as a tap on it does).
  void selectTab(size_t index);

  bool hasTabs() const { return tab_count_ > 0; }
  size_t currentIndex() const { return index_; }
  bool hasMore() const { return more_.get_visible(); }
  bool emptyShown() const { return switcher_->empty(); }
  const std::set<size_t>& visited() const { return visited_; }
  std::vector<Gtk::ToggleButton*> tabs() const { return tab_buttons_; }
  Gtk::Button& moreButton() { return more_; }
  // The grid of a group, when it has one now.
  ProxyGroupView* groupView(const std::string& name) const;
  // Opens the list of all groups (as the more button does).
  void showMoreMenu();

 private:
  void OnNames(const std::vector<std::string>& names, const std::optional<std::string>& current);
  void UpdateTabController(size_t length, std::optional<size_t> index);
  void OnIndex(size_t index);
  void Refresh();
  void BuildPages();
  void UpdateMore();

  ui::store::Container& container_;
  std::function<void()> on_chosen_;
  ProxiesTabState state_;
  std::vector<std::string> names_;
  size_t tab_count_ = 0;
  size_t index_ = 0;
  std::set<size_t> visited_;
  std::map<std::string, std::unique_ptr<ProxyGroupView>> key_map_;
  Gtk::Box content_{Gtk::Orientation::VERTICAL};
  Gtk::Overlay top_;
  Gtk::ScrolledWindow strip_;
  Gtk::Box tabs_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button more_;
  Gtk::Stack pages_;
  std::vector<Gtk::ToggleButton*> tab_buttons_;
  std::vector<Gtk::Box*> page_boxes_;
  widgets::NullStatusSwitcher* switcher_ = nullptr;
  sigc::connection store_name_;
  bool switching_ = false;
  std::vector<ui::store::Subscription> subscriptions_;
};

}  // namespace zelk::app::pages
