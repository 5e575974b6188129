// The dashboard's invitation to the daily check-in: when the service switches it on, the
// signed-in user's plan has a future end and the user has not checked in today, the check-in
// dialog opens 800 ms after these checks, at most once a run and account. The subscription
// record is awaited at most 5 s; a page gone meanwhile shows nothing. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/dashboard/checkin_dialog.h"
#include "app/panel/panel_account.h"

namespace zelk::app::dashboard {

// The preference of the day the account of that e-mail last checked in on.
std::string checkinDateKey(const std::string& email);

class CheckinPopup {
 public:
  struct Timing {
    ui::Duration recordWait = std::chrono::seconds(5);
    ui::Duration showDelay = std::chrono::milliseconds(800);
  };
  CheckinPopup(Gtk::Widget& page, PanelAccount& account, std::function<Preferences&()> prefs, Timing timing);
  CheckinPopup(Gtk::Widget& page, PanelAccount& account, std::function<Preferences&()> prefs)
      : CheckinPopup(page, account, std::move(prefs), Timing{}) {}

  // The whole flow; completes when the dialog closed or was not offered.
  ui::Task<void> run();

 private:
  ui::Task<void> LoadAndShow(std::string email);

  Gtk::Widget& page_;
  PanelAccount& account_;
  std::function<Preferences&()> prefs_;
  Timing timing_;
};

}  // namespace zelk::app::dashboard
