// The payment site of a checkout inside the application, for a desktop whose browser cannot
// be opened: a web view under a bar with the title "Order payment", a back arrow and a thin
// progress bar. Its web process starts with the page. Leaving asks whether the payment was
// made; `done` gets true for "Payment completed", false for "Give up payment", and the page
// stays for "Continue payment". Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/progressbar.h>

#include <functional>
#include <memory>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/page_router.h"
#include "app/widgets/modal/modal_host.h"

typedef struct _WebKitWebView WebKitWebView;

namespace zelk::app::shop {

class PaymentWebViewPage : public pages::Page {
 public:
  PaymentWebViewPage(std::string url, std::function<void(bool)> done);
  ~PaymentWebViewPage() override;
  Gtk::Widget& widget() override { return *host_; }

  Gtk::Button& backButton() { return back_; }
  WebKitWebView* view() const { return view_; }
  // The address the view shows now (empty before the first load).
  std::string currentUri() const;

 private:
  ui::Task<void> OnBack();

  std::function<void(bool)> done_;
  Gtk::Box root_, bar_;
  Gtk::Button back_;
  Gtk::ProgressBar progress_;
  WebKitWebView* view_ = nullptr;
  bool paid_ = false, answered_ = false;
  std::unique_ptr<widgets::ModalHost> host_;  // the page's dialogs stand over it
  ui::TaskScope tasks_;                       // last: its tasks go first
};

}  // namespace zelk::app::shop
