// The main page: connect and disconnect with one tap and see at a glance what the connection
// is doing. Three bands: at the top the core status pill, the connection pill (running time and
// rates) and the notice and feature buttons, with the subscription loader's last failure under
// them; in the middle the round connect button; at the bottom a floating card with the
// subscription summary, the node selector and the outbound mode switch. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/connect_button.h"
#include "app/pages/dashboard/mode_switch.h"
#include "app/pages/dashboard/status_pills.h"
#include "app/pages/dashboard/subscription_card.h"
#include "app/pages/home_page.h"

namespace zelk::app::dashboard {

struct DashboardLinks {
  // The node selector of the floating card; none: the card has no selector.
  std::function<std::unique_ptr<Gtk::Widget>(ui::store::Container&)> proxySelector;
  // The clock of the subscription figures; unset: the account's.
  std::function<int64_t()> nowMillis;
};

class DashboardView : public Gtk::Box {
 public:
  explicit DashboardView(pages::HomePageScope& scope, DashboardLinks links = {});
  ~DashboardView() override;

  pages::ConnectButton& connectButton() { return connect_; }
  SubscriptionCard& subscriptionCard() { return subscription_; }
  ModeSwitch& modeSwitch() { return mode_; }
  CoreStatusPill& coreStatus() { return core_status_; }
  ConnectionPill& connectionPill() { return connection_; }
  Gtk::Box& floatingCard() { return card_; }
  Gtk::Button& featureButton() { return feature_; }
  Gtk::Label& failureLine() { return failure_; }
  // Whether the mode section shows, and whether it takes input.
  bool modeSectionShown() const { return mode_section_.get_visible(); }

 private:
  // The connect button's press, with the running state it showed.
  void OnQuickConnectTap(bool running);
  // The cards of the features this desktop has, in a sheet.
  void OpenFeatureSheet();
  void FollowCard();
  void FollowWidth();

  pages::HomePageScope& scope_;
  DashboardLinks links_;
  Gtk::Box top_{Gtk::Orientation::VERTICAL}, pills_{Gtk::Orientation::HORIZONTAL};
  CoreStatusPill core_status_;
  ConnectionPill connection_;
  Gtk::Button notices_, feature_;
  Gtk::Label failure_;
  pages::ConnectButton connect_;
  Gtk::Box card_{Gtk::Orientation::VERTICAL};
  SubscriptionCard subscription_;
  Gtk::Box selector_divider_, mode_section_{Gtk::Orientation::VERTICAL}, mode_divider_;
  std::unique_ptr<Gtk::Widget> selector_;
  ModeSwitch mode_;
  int failure_listener_ = -1;
  std::vector<ui::store::Subscription> subscriptions_;
  ui::TaskScope tasks_;  // last: the connect requests end with the page
};

}  // namespace zelk::app::dashboard
