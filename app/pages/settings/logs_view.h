// The logs page: the application's log (the kernel's lines and the application's own) as a
// virtualised list that follows new lines at its end and is brought up to date at most every
// 300 ms, however fast lines come. Scrolling back or the floating button pauses it (the lines on
// screen stay, see LogList); the button again resumes, and a long press on it exports the log
// to a file. The search text and the level chips filter it; a row opens the line's details.
// Main loop only.
#pragma once

#include <giomm/liststore.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/listview.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/searchentry.h>
#include <gtkmm/stack.h>

#include <glibmm/object.h>

#include <memory>
#include <vector>

#include "app/pages/settings/log_list.h"
#include "app/store/store.h"

namespace zelk::app::settings_pages {

// One line of the list model.
class LogRowItem : public Glib::Object {
 public:
  static Glib::RefPtr<LogRowItem> create(Log log) {
    return Glib::make_refptr_for_instance(new LogRowItem(std::move(log)));
  }
  const Log log;

 private:
  explicit LogRowItem(Log l) : log(std::move(l)) {}
};

// A line's text, wrapped anywhere (word or character). Its narrowest layout, one line per
// character, is the costliest measure of a row (each line shaped again with the whole paragraph
// as context) and decides nothing: the row's level and time below it never wrap and are always
// wider than one character. So that layout is not made; the natural width and the height for a
// width are the label's own.
class LogPayloadLabel : public Gtk::Label {
 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
};

class LogsView : public Gtk::Box {
 public:
  static constexpr int kUpdateEveryMs = 300;

  explicit LogsView(ui::store::Container& store);
  ~LogsView() override;

  const LogList& list() const { return list_; }
  // The rows in the list model now (after the filter).
  guint rows() const { return store_rows_->get_n_items(); }
  Gtk::Button& followButton() { return *follow_; }
  Gtk::SearchEntry& searchEntry() { return *search_; }
  Gtk::ScrolledWindow& scroller() { return *scroller_; }
  // Adds a level chip as a keyword, unless it is one already.
  void addKeyword(const std::string& keyword);

 private:
  // The line's details in a dialog.
  void OpenDetails(guint position);
  void Schedule();
  void Update();
  void Show();
  void SetFollowing(bool following);
  void ScrollToEnd();

  ui::store::Container& store_;
  LogList list_;
  Glib::RefPtr<Gio::ListStore<LogRowItem>> store_rows_;
  std::vector<size_t> model_numbers_;  // the sequence numbers of the model's rows
  Gtk::SearchEntry* search_ = nullptr;
  Gtk::Box* chips_ = nullptr;
  Gtk::Stack* body_ = nullptr;
  Gtk::ScrolledWindow* scroller_ = nullptr;
  Gtk::ListView* view_ = nullptr;
  Gtk::Button* follow_ = nullptr;
  sigc::connection pending_;
  ui::store::Subscription log_sub_;
  double last_scroll_ = 0;
  bool scrolling_ = false;  // a scroll of our own is under way
};

}  // namespace zelk::app::settings_pages
