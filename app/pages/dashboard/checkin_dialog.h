// The daily check-in dialog: a coloured header (a gift, a check mark once done), a line that
// invites the check-in, then the panel's answer in a banner (success or error), and the
// buttons "Later" / "Check In Now" ("Close" once done). The day of a successful check-in is
// stored under the dialog's key; closing without one stores nothing. A tap outside does not
// close it. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/prefs/preferences.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::dashboard {

// The check-in itself: the text to show, or the failure's text.
using CheckInCall = std::function<ui::Task<ui::Result<std::string>>()>;

class CheckinDialogBody : public Gtk::Box, public widgets::WindowSized {
 public:
  CheckinDialogBody(CheckInCall checkIn, Preferences& prefs, std::string key, std::function<void()> close);
  void fitWindow(int width, int height) override;

  Gtk::Button& laterButton() { return later_; }
  Gtk::Button& checkInButton() { return check_in_; }
  Gtk::Label& message() { return message_; }
  bool loading() const { return loading_; }
  bool done() const { return done_; }
  bool messageShown() const { return banner_.get_visible(); }

 private:
  void DoCheckIn();
  void Rebuild();

  CheckInCall check_in_call_;
  Preferences& prefs_;
  std::string key_;
  bool loading_ = false, done_ = false;
  std::optional<std::string> text_;
  Gtk::Box header_{Gtk::Orientation::VERTICAL}, badge_, body_{Gtk::Orientation::VERTICAL};
  Gtk::Image badge_icon_, banner_icon_;
  Gtk::Label title_, subtitle_, description_, message_;
  Gtk::Box banner_{Gtk::Orientation::HORIZONTAL}, buttons_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button later_, check_in_;
  Gtk::Spinner spinner_;
  Gtk::Label check_in_label_;
  ui::TaskScope tasks_;  // last: a check-in in flight ends with the dialog, recording nothing
};

// Opens the dialog over the page area that holds `context`; completes when it has closed.
ui::Future<std::optional<int>> showCheckinDialog(Gtk::Widget& context, CheckInCall checkIn, Preferences& prefs,
                                                 std::string key);

// Today's local date as the dialog stores it: yyyy-MM-dd.
std::string localDateToday();

}  // namespace zelk::app::dashboard
