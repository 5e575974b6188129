// The account page, the home shell's "profile" item: the user and subscription card with the
// wallet strip, the support card and the logout card. It holds copies of the records the
// account data last published: cached ones show at once and are refreshed quietly, with none
// cached a visible load runs behind a spinner, and an expired sign-in returns to the sign-in
// page. The logout asks first, then forgets the session, the badges and the subscription
// profile and shows the sign-in page alone. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/account/user_card.h"
#include "app/panel/panel_account.h"
#include "app/panel/plan_records.h"
#include "app/store/store.h"

namespace zelk::app::account {

struct ProfileLinks {
  std::function<int64_t()> nowMillis;  // unset: the account's clock
  std::function<bool()> storeShown;
  std::function<void()> openPlans;     // the shell's plans page
  std::function<void()> openRecharge;  // the balance top-up
  std::function<void(PlanDetail)> openPlanDetail;
  std::function<void(Gtk::Widget& context, int64_t planId)> startResetTraffic;
  std::function<void()> showLogin;  // "/login" alone on the stack
  std::function<void()> updateTray;
  // The support card under the user card (none: no card).
  std::function<Gtk::Widget*()> buildSupportCard;
};

class ProfileFragment : public Gtk::Box {
 public:
  ProfileFragment(ui::store::Container& container, PanelAccount& account, ProfileLinks links);
  ~ProfileFragment() override;

  bool isLoading() const { return is_loading_; }
  const std::optional<std::string>& error() const { return error_; }
  UserInfoCard* userCard() const { return card_; }
  Gtk::Button& refreshButton() { return refresh_; }
  Gtk::Button& retryButton() { return retry_; }
  Gtk::Button& errorLogoutButton() { return error_logout_; }
  Gtk::Button* logoutCard() const { return logout_card_; }
  Gtk::Label& errorText() { return error_text_; }
  Gtk::Label& emptyText() { return empty_; }
  // Reloads as the refresh button does.
  void reload();
  // The support card's builder (it needs the page to open its sheets over).
  void setSupportCard(std::function<Gtk::Widget*()> build) {
    links_.buildSupportCard = std::move(build);
    Repaint();
  }

 private:
  ui::Task<void> loadDataIfNeeded();
  ui::Task<void> fetchData(bool immediate, bool silent);
  ui::Task<void> handleAuthExpired();
  void updateSubscriptionStatus();
  ui::Task<void> handleLogout();
  Gtk::Button* buildLogoutCard();
  void Repaint();
  void OnRecords();

  ui::store::Container& container_;
  PanelAccount& account_;
  ProfileLinks links_;
  std::optional<UserInfo> user_info_;
  std::optional<SubscribeInfo> subscribe_info_;
  bool is_loading_ = true;
  std::optional<std::string> error_;
  bool is_email_visible_ = true;
  uint64_t records_listener_ = 0;
  std::vector<ui::store::Subscription> watches_;
  // The page's views: loading, the error view, the empty text, the content.
  Gtk::Box bar_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button refresh_;
  Gtk::Spinner spinner_;
  Gtk::Box error_view_{Gtk::Orientation::VERTICAL};
  Gtk::Label error_text_;
  Gtk::Button retry_, error_logout_;
  Gtk::Label empty_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::Orientation::VERTICAL};
  UserInfoCard* card_ = nullptr;
  Gtk::Button* logout_card_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;  // last: ends before the members it uses
};

}  // namespace zelk::app::account
