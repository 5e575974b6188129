// The main page: connect and disconnect with one tap and see at a glance what the connection
// is doing. Today: the account summary (with the subscription loader's last failure) over the
// round connect button that fills the rest of the page. Main loop only.
#pragma once

#include <gtkmm/box.h>

#include "app/common/async/async.h"
#include "app/pages/account_summary.h"
#include "app/pages/connect_button.h"
#include "app/pages/home_page.h"

namespace zelk::app::dashboard {

class DashboardView : public Gtk::Box {
 public:
  DashboardView(pages::HomePageScope& scope);  // NOLINT: built by the shell's page list only
  ~DashboardView() override;

  pages::AccountSummary& summary() { return summary_; }
  pages::ConnectButton& connectButton() { return connect_; }

 private:
  // The connect button's press, with the running state it showed.
  void OnQuickConnectTap(bool running);

  pages::HomePageScope& scope_;
  pages::AccountSummary summary_;
  pages::ConnectButton connect_;
  int failure_listener_ = -1;
  ui::TaskScope tasks_;  // last: the connect requests end with the page
};

}  // namespace zelk::app::dashboard
