/*
 * Opens a payment address in an embedded WebKit view and turns leaving it into a single yes or no.
 * The view's signals drive just the progress bar; whether the payment was made is what the user
 * says in the dialog that Back opens. Choosing to cancel there keeps the page open, while the
 * other choices set answered_ and pass the result to done_ from an idle handler.
 */
#include "app/pages/shop/payment_web_view.h"

#include <glibmm/main.h>
#include <webkit/webkit.h>

#include "app/l10n/l10n.h"
#include "app/pages/shop/checkout_dialog.h"
#include "app/pages/shop/shop_style.h"
#include "app/widgets/context/context.h"

namespace zelk::app::shop {

PaymentWebViewPage::PaymentWebViewPage(std::string url, std::function<void(bool)> done)
    : done_(std::move(done)), root_(Gtk::Orientation::VERTICAL, 0), bar_(Gtk::Orientation::HORIZONTAL, 8) {
  InstallShopCss();
  host_ = std::make_unique<widgets::ModalHost>(root_);
  const auto& l = AppLocalizations::of();
  root_.add_css_class("zk-shop");
  BuildPageBar(
      bar_, l.orderPayment(), &back_, [this] { tasks_.Spawn(OnBack()); }, nullptr, nullptr);
  root_.append(bar_);
  progress_.set_size_request(-1, 3);
  progress_.set_pulse_step(0.1);
  root_.append(progress_);
  // The new view has a floating reference, which the box takes over when it is appended, so root_
  // owns it and view_ is a plain pointer.
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GtkWidget* view = GTK_WIDGET(view_);
  gtk_widget_set_hexpand(view, TRUE);
  gtk_widget_set_vexpand(view, TRUE);
  gtk_box_append(root_.gobj(), view);
  g_signal_connect(view_, "notify::estimated-load-progress",
                   G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer self) {
                     auto* page = static_cast<PaymentWebViewPage*>(self);
                     const double p = webkit_web_view_get_estimated_load_progress(v);
                     // Without a measurable progress the bar pulses; above 0 the estimate, which
                     // runs up to 1, is used directly as the fraction.
                     if (p <= 0) {
                       page->progress_.pulse();
                     } else {
                       page->progress_.set_fraction(p);
                     }
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       static_cast<PaymentWebViewPage*>(self)->progress_.set_visible(false);
                     if (event == WEBKIT_LOAD_STARTED)
                       static_cast<PaymentWebViewPage*>(self)->progress_.set_visible(true);
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer self) -> gboolean {
                     static_cast<PaymentWebViewPage*>(self)->progress_.set_visible(false);
                     // FALSE lets WebKit go on with its own handling and show its error page.
                     return FALSE;
                   }),
                   this);
  webkit_web_view_load_uri(view_, url.c_str());
}

PaymentWebViewPage::~PaymentWebViewPage() {
  // The handlers hold `this` as a raw pointer, so they are cut off before the members they use are
  // destroyed.
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
}

std::string PaymentWebViewPage::currentUri() const {
  // WebKit returns null while no address is set, which becomes an empty string here.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

ui::Task<void> PaymentWebViewPage::OnBack() {
  if (answered_) co_return;
  if (paid_) {
    answered_ = true;
    Glib::signal_idle().connect_once([done = done_] { done(true); });
    co_return;
  }
  auto action = co_await showPaymentLeaveDialog(root_);
  // answered_ is tested again because another press of Back may have been answered while this
  // dialog was open; without it done_ could run twice.
  if (!action || *action == LeaveAction::cancel || answered_) co_return;
  paid_ = *action == LeaveAction::paid;
  answered_ = true;
  // The answer closes this page: it is given after this task ended.
  Glib::signal_idle().connect_once([done = done_, paid = paid_] { done(paid); });
}

}  // namespace zelk::app::shop
