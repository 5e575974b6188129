// The dialogs of a payment: the checkout dialog that stands over the page until the order's
// outcome is known (a QR code to scan, or a reminder to finish paying elsewhere; "I have paid"
// asks the panel, locked 10 s after its first press; "Think again" asks once more and offers to
// cancel), the cancel confirmation, and the question on leaving the payment web view. None of
// them closes by a tap beside it. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"

namespace zelk::app::shop {

struct CheckoutDialogLinks {
  std::function<void()> paid;
  std::function<ui::Task<bool>()> cancelOrder;
  // The order's status, -1 when it cannot be told.
  std::function<ui::Task<int64_t>(std::string tradeNo)> status;
};

// The QR symbol of the text as a picture (black on white, 8 px margin); none when it cannot
// be encoded.
Gtk::Widget* MakeQrPicture(const std::string& text, int size);

class CheckoutDialogBody : public Gtk::Box {
 public:
  CheckoutDialogBody(std::string tradeNo, bool qrMode, std::optional<std::string> qrText, CheckoutDialogLinks links,
                     std::function<void()> close);
  ~CheckoutDialogBody() override;
  Gtk::Button& paidButton() { return paid_; }
  Gtk::Button& thinkAgainButton() { return think_; }
  Gtk::Label& statusLabel() { return status_; }

 private:
  ui::Task<void> ConfirmPayment();
  ui::Task<void> ThinkAgain();
  void Update();
  void CloseThen(std::function<void()> then);

  std::string trade_no_;
  bool qr_mode_;
  CheckoutDialogLinks links_;
  std::function<void()> close_;
  Gtk::Label status_;
  Gtk::Button think_, paid_;
  bool checking_ = false;
  std::optional<std::string> message_;
  int countdown_ = 0;
  bool countdown_started_ = false;
  bool closing_ = false;
  sigc::connection timer_;
  ui::TaskScope tasks_;  // last: its tasks go first
};

// Completes when the dialog closed (by its outcome).
ui::Future<std::optional<bool>> showCheckoutDialog(Gtk::Widget& context, std::string tradeNo, bool qrMode,
                                                   std::optional<std::string> qrText, CheckoutDialogLinks links);
// "Continue cancel" true, "Return" false, none when dismissed.
ui::Future<std::optional<bool>> showCancelOrderConfirm(Gtk::Widget& context);

enum class LeaveAction { paid, leave, cancel };
ui::Future<std::optional<LeaveAction>> showPaymentLeaveDialog(Gtk::Widget& context);

}  // namespace zelk::app::shop
