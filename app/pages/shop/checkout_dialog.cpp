/*
 * Each dialog here is a layer on the ModalHost found from a context widget, and answers through a
 * future that its close callback completes; without a host the future is ready at once with no
 * value. The checkout body is the one with state: its two buttons spawn coroutines that ask
 * links_.status, change checking_, message_ and countdown_, and call Update to show the result. A
 * settled outcome goes through CloseThen, which closes the layer first and runs the follow-up
 * afterwards. The checkout's own future tells only that it closed, so what became of the order
 * travels through the callbacks in CheckoutDialogLinks.
 */
#include "app/pages/shop/checkout_dialog.h"

#include <gdkmm/memorytexture.h>
#include <glibmm/main.h>
#include <gtkmm/picture.h>
#include <qrencode.h>

#include <algorithm>
#include <vector>

#include "app/l10n/l10n.h"
#include "app/pages/shop/shop_style.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::shop {
namespace {

widgets::LayerOptions FixedDialog() {
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  o.dismissible = false;
  return o;
}

}  // namespace

Gtk::Widget* MakeQrPicture(const std::string& text, int size) {
  // Version 0 lets the library pick the smallest symbol that holds the text; level M keeps it
  // readable with about 15% of it damaged.
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return nullptr;
  const int modules = code->width;
  const int margin = 8;
  // Modules get a whole number of pixels so that their edges stay sharp. With size 220 and 25
  // modules, (220 - 16) / 25 gives 8 px each and a side of 25 * 8 + 16 = 216. A symbol with more
  // modules than free pixels still gets 1 px each, and the side then exceeds size.
  const int scale = std::max(1, (size - 2 * margin) / modules);
  const int side = modules * scale + 2 * margin;
  // Starting all white leaves the margin and the light modules done, so the loops paint the dark
  // ones alone.
  std::vector<guint8> pixels(static_cast<size_t>(side) * side * 3, 0xFF);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit holds the colour; the other bits describe the module's role in the
      // symbol and must be masked off.
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        // Offset of the module's left edge in this pixel row, three bytes a pixel. With scale 8
        // and side 216, module x = 1, y = 0 starts at pixel 8 * 216 + 8 + 8 = 1744, byte 5232.
        guint8* row = pixels.data() + (static_cast<size_t>(margin + y * scale + dy) * side + margin + x * scale) * 3;
        std::fill(row, row + static_cast<size_t>(scale) * 3, 0);
      }
    }
  }
  QRcode_free(code);
  // The bytes object takes its own copy, so the texture does not depend on the local vector.
  auto bytes = Glib::Bytes::create(pixels.data(), pixels.size());
  auto texture =
      Gdk::MemoryTexture::create(side, side, Gdk::MemoryTexture::Format::R8G8B8, bytes, static_cast<gsize>(side) * 3);
  auto* picture = Gtk::make_managed<Gtk::Picture>(texture);
  picture->set_size_request(size, size);
  picture->set_can_shrink(false);
  picture->set_halign(Gtk::Align::CENTER);
  return picture;
}

CheckoutDialogBody::CheckoutDialogBody(std::string tradeNo, bool qrMode, std::optional<std::string> qrText,
                                       CheckoutDialogLinks links, std::function<void()> close)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12),
      trade_no_(std::move(tradeNo)),
      qr_mode_(qrMode),
      links_(std::move(links)),
      close_(std::move(close)) {
  InstallShopCss();
  const auto& l = AppLocalizations::of();
  add_css_class("zk-shop-dialog");
  set_halign(Gtk::Align::CENTER);
  set_valign(Gtk::Align::CENTER);
  set_size_request(qr_mode_ ? 340 : 380, -1);
  append(*MakeLabel(qr_mode_ ? l.scanCodeToPay() : l.paymentConfirmTitle(), "zk-shop-name"));
  // QR mode without a text falls through to the plain reminder; the error label is for a text that
  // could not be encoded.
  if (qr_mode_ && qrText) {
    if (Gtk::Widget* qr = MakeQrPicture(*qrText, 220)) {
      append(*qr);
    } else {
      append(*MakeLabel(l.qrCodeGenerationFailed(), "zk-error"));
    }
  } else {
    append(*MakeLabel(l.paymentConfirmDescription(), "zk-dim"));
  }
  status_.set_wrap(true);
  status_.set_xalign(0);
  append(status_);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->set_homogeneous(true);
  think_.set_label(l.thinkAgain());
  think_.add_css_class("zk-outlined");
  widgets::SetAccessibleName(think_, l.thinkAgain());
  // The coroutines touch members after each wait, so they belong to tasks_ and end with the body
  // instead of resuming on a destroyed one.
  think_.signal_clicked().connect([this] { tasks_.Spawn(ThinkAgain()); });
  paid_.add_css_class("zk-filled");
  paid_.signal_clicked().connect([this] { tasks_.Spawn(ConfirmPayment()); });
  row->append(think_);
  row->append(paid_);
  append(*row);
  Update();
}

// The timer's lambda holds a bare `this`, which nothing else would disconnect while the countdown
// is still running.
CheckoutDialogBody::~CheckoutDialogBody() { timer_.disconnect(); }

// Turns the state into widget texts and sensitivity, so each change of checking_, message_ or
// countdown_ needs a call after it. A running query outranks a stored message, which outranks the
// idle hint.
void CheckoutDialogBody::Update() {
  const auto& l = AppLocalizations::of();
  if (checking_) {
    status_.set_text(l.checkpaymentstatus());
  } else if (message_) {
    status_.set_text(*message_);
  } else {
    status_.set_text(qr_mode_ ? l.scancodetopay() : "");
  }
  think_.set_sensitive(!checking_);
  const std::string label = countdown_ > 0 ? l.iHavePaidCountdown(countdown_) : l.iHavePaid();
  paid_.set_label(label);
  // The accessible name leaves out the seconds, so it stays the same through the ticks.
  widgets::SetAccessibleName(paid_, l.iHavePaid());
  paid_.set_sensitive(countdown_ <= 0 && !checking_);
}

ui::Task<void> CheckoutDialogBody::ConfirmPayment() {
  const auto& l = AppLocalizations::of();
  // Only the first press starts the lock. If the answer comes after 3 s, the button stays locked
  // for about 7 more; later presses are held back by checking_ alone.
  if (!countdown_started_) {
    countdown_started_ = true;
    countdown_ = 10;
    timer_ = Glib::signal_timeout().connect_seconds(
        [this] {
          // The tenth tick brings the count to 0; Update then frees the button, unless a query
          // runs, and returning false removes the timer.
          if (countdown_ > 0) --countdown_;
          Update();
          return countdown_ > 0;
        },
        1);
  }
  // Set before the wait because both buttons share this flag: one query at a time, whichever
  // button began it.
  checking_ = true;
  Update();
  const int64_t status = co_await links_.status(trade_no_);
  checking_ = false;
  Update();
  if (status == 0) {
    // Kept in message_ and not written to the label directly, since the next countdown tick calls
    // Update and would overwrite it.
    message_ = l.orderPaidWaiting();
    Update();
  } else if (status == 1 || status == 3) {
    CloseThen(links_.paid);
  } else if (status == 2) {
    globalState().showNotifier(l.orderCanceled());
    CloseThen(nullptr);
  } else if (status == 4) {
    globalState().showNotifier(l.orderDeduction());
  } else {
    globalState().showNotifier(l.orderStatusUpdated());
  }
}

// The dialog goes after the running task of its own ended; then `then` runs.
void CheckoutDialogBody::CloseThen(std::function<void()> then) {
  if (closing_) return;
  closing_ = true;
  // The lambda copies close_ and owns `then`, and does not hold `this`, because closing may
  // destroy the body before `then` runs.
  Glib::signal_idle().connect_once([close = close_, then = std::move(then)] {
    close();
    if (then) then();
  });
}

ui::Task<void> CheckoutDialogBody::ThinkAgain() {
  if (checking_) co_return;
  checking_ = true;
  Update();
  const int64_t status = co_await links_.status(trade_no_);
  checking_ = false;
  Update();
  // Only a paid order settles here. Any other status, a failed query's -1 included, goes on to the
  // cancel question.
  if (status == 1 || status == 3) {
    CloseThen(links_.paid);
    co_return;
  }
  auto confirmed = co_await showCancelOrderConfirm(*this);
  if (confirmed && *confirmed) {
    auto cancel = links_.cancelOrder;
    CloseThen([cancel] {
      // The function is passed as a parameter so that it lives in the coroutine's frame until the
      // cancel ends. It is spawned outside tasks_, which goes with the dialog.
      if (cancel) ui::Spawn([](std::function<ui::Task<bool>()> c) -> ui::Task<void> { (void)co_await c(); }(cancel));
    });
  }
}

ui::Future<std::optional<bool>> showCheckoutDialog(Gtk::Widget& context, std::string tradeNo, bool qrMode,
                                                   std::optional<std::string> qrText, CheckoutDialogLinks links) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  if (!host) return ui::MakeReadyFuture<std::optional<bool>>(std::nullopt);
  return widgets::ShowModal<bool>(
      *host, FixedDialog(), [&](std::function<void(std::optional<bool>)> close) -> Gtk::Widget* {
        // The arguments are moved out of this function's parameters through reference captures, so
        // the builder has to run once and before ShowModal returns.
        return Gtk::make_managed<CheckoutDialogBody>(std::move(tradeNo), qrMode, std::move(qrText), std::move(links),
                                                     [close] { close(true); });
      });
}

// ThinkAgain treats no value like false: the checkout stays open.
ui::Future<std::optional<bool>> showCancelOrderConfirm(Gtk::Widget& context) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  if (!host) return ui::MakeReadyFuture<std::optional<bool>>(std::nullopt);
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  return widgets::ShowModal<bool>(*host, o, [](std::function<void(std::optional<bool>)> close) -> Gtk::Widget* {
    const auto& l = AppLocalizations::of();
    auto* box = MakeDialogBox(12);
    box->append(*MakeLabel(l.cancelOrderConfirm(), "zk-shop-name"));
    auto* note = MakeLabel(l.cancelOrderDesc(), "");
    note->add_css_class("zk-shop-warn");
    box->append(*note);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_homogeneous(true);
    auto* back = MakeButton(l.confirmReturn(), "zk-outlined");
    auto* go = MakeButton(l.continueCancel(), "zk-filled");
    back->signal_clicked().connect([close] { close(false); });
    go->signal_clicked().connect([close] { close(true); });
    row->append(*back);
    row->append(*go);
    box->append(*row);
    return box;
  });
}

ui::Future<std::optional<LeaveAction>> showPaymentLeaveDialog(Gtk::Widget& context) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  if (!host) return ui::MakeReadyFuture<std::optional<LeaveAction>>(std::nullopt);
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  return widgets::ShowModal<LeaveAction>(*host, o,
                                         [](std::function<void(std::optional<LeaveAction>)> close) -> Gtk::Widget* {
                                           const auto& l = AppLocalizations::of();
                                           auto* box = MakeDialogBox(10);
                                           box->append(*MakeLabel(l.paymentConfirmTitle(), "zk-shop-name"));
                                           box->append(*MakeLabel(l.paymentConfirmContent(), "zk-dim"));
                                           auto* paid = MakeButton(l.paymentCompleted(), "zk-filled");
                                           auto* leave = MakeButton(l.cancelPayment(), "zk-danger");
                                           auto* stay = MakeButton(l.continuePayment(), "zk-text");
                                           paid->signal_clicked().connect([close] { close(LeaveAction::paid); });
                                           leave->signal_clicked().connect([close] { close(LeaveAction::leave); });
                                           // LeaveAction::cancel means the leaving is called off;
                                           // the button labelled with cancelPayment is the one
                                           // that answers `leave`.
                                           stay->signal_clicked().connect([close] { close(LeaveAction::cancel); });
                                           box->append(*paid);
                                           box->append(*leave);
                                           box->append(*stay);
                                           return box;
                                         });
}

}  // namespace zelk::app::shop
