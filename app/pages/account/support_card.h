// The account page's second card, "Help and support": the rows that open the other support
// pages (orders, the traffic detail, the tickets, the invitations, the usage documentation, the service's website and
// group, the tools on the mobile layout), each shown as the remote configuration says, with the order and ticket badges
// of the unread state. A new remote configuration or layout rebuilds the rows. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/store/store.h"

namespace zelk::app::account {

struct SupportLinks {
  std::function<void()> openOrders;
  std::function<void()> openKnowledge;
  std::function<void()> openTickets;
  std::function<void()> openTrafficDetail;
  std::function<void()> openInvite;
  std::function<void()> openCustomerService;
  // The user record's commission balance in cents, none without a record.
  std::function<std::optional<int64_t>()> commissionBalance;
  std::function<void()> openTools;
  // The platform's launcher; false when nothing could open the address.
  std::function<bool(const std::string&)> openUrl;
  std::function<void(const std::string&)> showMessage;  // a snack bar of 4 s
  // The gift card box, made once and kept while the card lives (none: no box).
  std::function<std::unique_ptr<Gtk::Widget>()> makeGiftCardBox;
};

// "99+" from 100 on.
std::string badgeText(int64_t count);

class SupportCard : public Gtk::Box {
 public:
  SupportCard(ui::store::Container& container, SupportLinks links);
  ~SupportCard() override;

  // The row of the label, when shown.
  Gtk::Button* row(const std::string& label) const;
  // The badge of the row ("3", "99+"), or none; whether its dot shows.
  std::optional<std::string> badgeOf(const std::string& label) const;
  bool dotOf(const std::string& label) const;
  void rebuild();
  Gtk::Widget* giftCardBox() const { return gift_box_ && gift_box_->get_parent() ? gift_box_.get() : nullptr; }

 private:
  enum class Link { website, group };
  Gtk::Button* Row(const char* icon, const std::string& label, std::function<void()> tap,
                   std::optional<int64_t> badge = std::nullopt, bool dot = false,
                   std::optional<std::string> trailing = std::nullopt);
  void LaunchUrl(Link kind);

  ui::store::Container& container_;
  SupportLinks links_;
  Gtk::Box rows_{Gtk::Orientation::VERTICAL};
  std::unique_ptr<Gtk::Widget> gift_box_;  // kept across rebuilds: its code and state stay
  std::map<std::string, Gtk::Button*> by_label_;
  std::map<std::string, std::string> badges_;
  std::map<std::string, bool> dots_;
  std::vector<ui::store::Subscription> watches_;
  uint64_t badge_listener_ = 0;
};

}  // namespace zelk::app::account
