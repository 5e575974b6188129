// The main page: connect and disconnect with one tap and see at a glance what the connection
// is doing. Three bands: at the top the core status pill, the connection pill (running time and
// rates) and the notice and feature buttons, with the subscription loader's last failure and
// the scrolling notice bar under them; in the middle the round connect button; at the bottom a
// floating card with the subscription summary, the node selector (which opens the node sheet)
// and the outbound mode switch. After the first frame the newest notice pops up, once a day,
// and so does the daily check-in where the service offers it.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/connect_button.h"
#include "app/pages/dashboard/checkin_popup.h"
#include "app/pages/dashboard/mode_switch.h"
#include "app/pages/dashboard/scrolling_notice_bar.h"
#include "app/pages/dashboard/status_pills.h"
#include "app/pages/dashboard/subscription_card.h"
#include "app/pages/home_page.h"
#include "app/pages/proxies/proxy_selector_card.h"
#include "app/panel/notice_client.h"
#include "app/prefs/preferences.h"

namespace zelk::app::dashboard {

struct DashboardLinks {
  // The clock of the subscription figures; unset: the account's.
  std::function<int64_t()> nowMillis;
  // Where the notice popup records the day it was read; none: the process's preferences.
  Preferences* preferences = nullptr;
  // The shop's page of one plan (renewing from the subscription card); unset: the plans.
  std::function<void(PlanDetail)> openPlanDetail;
  // The shop's traffic reset of the current plan; unset: the card offers none.
  std::function<ui::Task<void>(Gtk::Widget& context, int64_t planId)> resetTraffic;
  // The notice centre over the page, with the dashboard's notices client and what renews its
  // notice bar; unset: the bar opens the notice it scrolls and the button does nothing.
  std::function<void(Gtk::Widget& context, NoticeClient& client, std::function<ui::Task<void>()> refreshNotices)>
      openNotices;
};

// The preference that holds the local day (yyyy-MM-dd) the notice popup was last read on by
// the account of that e-mail.
std::string noticePopupReadKey(const std::string& email);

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
  pages::ProxySelector& proxySelector() { return selector_; }
  Gtk::Button& featureButton() { return feature_; }
  Gtk::Label& failureLine() { return failure_; }
  ScrollingNoticeBar& noticeBar() { return notice_bar_; }
  CheckinPopup& checkinPopup() { return checkin_; }
  // The notice popup's flow, as the first frame starts it: once per run and account, not on
  // a day it was read on. Completes when the popup closed or was not needed.
  ui::Task<void> showNoticePopup();
  // Whether the mode section shows, and whether it takes input.
  bool modeSectionShown() const { return mode_section_.get_visible(); }

 private:
  // The connect button's press, with the running state it showed.
  void OnQuickConnectTap(bool running);
  // The cards of the features this desktop has, in a sheet.
  void OpenFeatureSheet();
  void FollowCard();
  void FollowWidth();
  // The account's subscription status into the store, where the node selector reads it.
  void MirrorSubscriptionStatus();
  ui::Task<void> LoadNotices();
  void OpenNoticeCentre();
  Preferences& Prefs() { return links_.preferences ? *links_.preferences : preferences(); }

  pages::HomePageScope& scope_;
  DashboardLinks links_;
  Gtk::Box top_{Gtk::Orientation::VERTICAL}, pills_{Gtk::Orientation::HORIZONTAL};
  CoreStatusPill core_status_;
  ConnectionPill connection_;
  Gtk::Button notices_, feature_;
  Gtk::Label failure_;
  NoticeClient notice_client_;
  ScrollingNoticeBar notice_bar_;
  pages::ConnectButton connect_;
  Gtk::Box card_{Gtk::Orientation::VERTICAL};
  SubscriptionCard subscription_;
  Gtk::Box selector_divider_, mode_section_{Gtk::Orientation::VERTICAL}, mode_divider_;
  pages::ProxySelector selector_;
  ModeSwitch mode_;
  CheckinPopup checkin_;
  int failure_listener_ = -1;
  uint64_t account_listener_ = 0;
  std::vector<ui::store::Subscription> subscriptions_;
  ui::TaskScope tasks_;  // last: the connect requests end with the page
};

}  // namespace zelk::app::dashboard
