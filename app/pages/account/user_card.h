// The account page's first card: who is signed in (the e-mail, full or masked), the plan and
// its end in a header band coloured by the expiry warning, the wallet strip with the balance
// and its top-up, the traffic used with its bar, the devices online, when the traffic resets,
// and the store actions that fit the subscription (buy a plan, renew, reset traffic). Built
// anew from the records at every repaint of the page. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>

#include "app/pages/dashboard/subscription_figures.h"
#include "app/panel/panel_records.h"

namespace zelk::app::account {

struct UserCardInput {
  const UserInfo& user;
  const SubscribeInfo& subscribe;
  int64_t nowMillis = 0;
  bool storeShown = true;
  bool emailVisible = true;
};

struct UserCardActions {
  std::function<void()> toggleEmail;
  std::function<void()> recharge;
  std::function<void()> buyPlan;
  std::function<void(int64_t planId)> renew;
  std::function<void(int64_t planId)> resetTraffic;
};

// The balance shown by the wallet strip; none leaves the strip out.
std::optional<int64_t> accountBalanceCents(const std::optional<UserInfo>& user);

class UserInfoCard : public Gtk::Box {
 public:
  UserInfoCard(const UserCardInput& input, UserCardActions actions);

  const dashboard::SubscriptionFigures& figures() const { return figures_; }
  Gtk::Label& emailLabel() { return email_; }
  Gtk::Label& expiryPill() { return expiry_; }
  Gtk::Label& trafficText() { return traffic_; }
  Gtk::Label& percentLabel() { return percent_; }
  Gtk::Label* balanceLabel() { return balance_; }
  Gtk::Label* devicesLabel() { return devices_; }
  Gtk::Button& eyeButton() { return eye_; }
  Gtk::Button* rechargeButton() { return recharge_; }
  Gtk::Button* buyButton() { return buy_; }
  Gtk::Button* renewButton() { return renew_; }
  Gtk::Button* resetButton() { return reset_; }
  bool warning() const { return figures_.urgent; }

 private:
  void BuildHeader(const UserCardInput& input);
  void BuildWallet(int64_t cents);
  void BuildBody(const UserCardInput& input);

  UserCardActions actions_;
  dashboard::SubscriptionFigures figures_;
  Gtk::Label email_, expiry_, traffic_, percent_;
  Gtk::Button eye_;
  Gtk::Label* balance_ = nullptr;
  Gtk::Label* devices_ = nullptr;
  Gtk::Button* recharge_ = nullptr;
  Gtk::Button* buy_ = nullptr;
  Gtk::Button* renew_ = nullptr;
  Gtk::Button* reset_ = nullptr;
};

}  // namespace zelk::app::account
