// The gift card box of the support card: it opens to a code field and Redeem, redeems the
// trimmed code at the panel (by the newer gift-card endpoint when the service's "exchange"
// switch is 2), shows the outcome in a snack bar and runs the owner's action after a success.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/revealer.h>

#include <functional>
#include <memory>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/panel_account.h"
#include "app/store/store.h"

namespace zelk::app::account {

struct GiftCardLinks {
  std::function<void()> onRedeemed;
  std::function<void(const std::string&)> showMessage;  // a snack bar of 4 s
};

class ProfileGiftCardRedeem : public Gtk::Box {
 public:
  ProfileGiftCardRedeem(ui::store::Container& container, PanelAccount& account, GiftCardLinks links);
  ~ProfileGiftCardRedeem() override;

  Gtk::Button& header() { return header_; }
  Gtk::Entry& codeField() { return code_; }
  Gtk::Button& redeemButton() { return redeem_; }
  bool expanded() const { return expanded_; }
  bool redeeming() const { return redeeming_; }

 private:
  ui::Task<void> redeemGiftCard();
  void Repaint();

  ui::store::Container& container_;
  PanelAccount& account_;
  GiftCardLinks links_;
  bool expanded_ = false, redeeming_ = false;
  Gtk::Button header_;
  Gtk::Image* arrow_ = nullptr;
  Gtk::Revealer content_;
  Gtk::Entry code_;
  Gtk::Button redeem_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

}  // namespace zelk::app::account
