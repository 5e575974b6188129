// The connections page: what the core tracks now, read once a second while the page is on
// screen (not while the window is minimised or another page is active), narrowed by the search
// text and by chain chips, each row opening the connection's details in a side sheet. A row's
// block button closes that connection at the core; the close-all action closes every one.
// The page keeps nothing once it is gone. Main loop only.
#pragma once

#include <giomm/liststore.h>
#include <glibmm/object.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/listview.h>
#include <gtkmm/searchentry.h>
#include <gtkmm/stack.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/common/async/task.h"
#include "app/pages/settings/tracker_info_list.h"
#include "app/store/store.h"
#include "app/widgets/polling/active_polling.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

// One connection of the list model, kept for as long as the core tracks it: a poll updates
// the record in place and tells the row that shows it, so the rows keep their widgets.
class TrackerRowItem : public Glib::Object {
 public:
  static Glib::RefPtr<TrackerRowItem> create(TrackerInfo info) {
    return Glib::make_refptr_for_instance(new TrackerRowItem(std::move(info)));
  }
  const TrackerInfo& info() const { return info_; }
  void update(TrackerInfo info) {
    info_ = std::move(info);
    changed_.emit();
  }
  sigc::signal<void()>& signal_changed() { return changed_; }

 private:
  explicit TrackerRowItem(TrackerInfo i) : info_(std::move(i)) {}
  TrackerInfo info_;
  sigc::signal<void()> changed_;
};

class ConnectionsView : public Gtk::Box {
 public:
  // `ownAppBar`: the page draws its title and close-all action (as a page of the navigation);
  // a sheet's frame has them instead.
  explicit ConnectionsView(ui::store::Container& store, bool ownAppBar = true);
  ~ConnectionsView() override;

  const TrackerInfoListController& controller() const { return controller_; }
  widgets::ActivePolling& polling() { return polling_; }
  guint rows() const { return rows_->get_n_items(); }
  Gtk::SearchEntry& searchEntry() { return *search_; }
  // None inside a sheet.
  Gtk::Button* closeAllButton() { return close_all_; }
  // Adds a chain chip as a keyword, unless it is one already.
  void addKeyword(const std::string& keyword);
  // Closes every connection at the core without waiting, then reads the list again.
  void closeAll();
  // Closes one connection, waits for the core's answer, then reads the list again.
  void block(const std::string& id);
  // Sorts the connections read from the core and shows them.
  void applyConnections(std::vector<TrackerInfo> infos) { controller_.setTrackerInfos(std::move(infos)); }
  // Opens the details of the row at the position.
  void openDetails(guint position);

 private:
  ui::Future<ui::Unit> Poll(std::function<bool()> isCurrent);
  ui::Task<void> Refresh();
  void Show(const TrackerInfosState& state);

  ui::store::Container& store_;
  TrackerInfoListController controller_;
  Glib::RefPtr<Gio::ListStore<TrackerRowItem>> rows_;
  std::unordered_map<std::string, Glib::RefPtr<TrackerRowItem>> items_;  // the model's items by id
  Gtk::SearchEntry* search_ = nullptr;
  Gtk::Box* chips_ = nullptr;
  Gtk::Button* close_all_ = nullptr;
  Gtk::Stack* body_ = nullptr;
  Gtk::ListView* view_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  widgets::ActivePolling polling_;
};

// The page framed for the tools hub's More section.
Gtk::Widget* ConnectionsSheet(ui::store::Container& store, widgets::SheetType type);

}  // namespace zelk::app::settings_pages
