// The node selection sheet: a modal bottom sheet, 78 % of the page high, with a header (the
// title and three actions: renew the subscription's nodes, test the latency of the shown
// group, close), the proxies tab view (built one frame after the sheet, a spinner before) and
// a message bar that reports what the last action did. The two primary actions never run at
// once. When the selector that opened it goes away, the actions stop reporting. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/revealer.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <memory>
#include <optional>

#include "app/common/async/async.h"
#include "app/pages/proxies/proxies_tab_view.h"
#include "app/pages/proxies/proxy_selector_messages.h"
#include "app/panel/subscription_profile_sync.h"
#include "app/store/store.h"

namespace zelk::app::pages {

// The tab view inside the open sheet, shared by the selector and each opening of its sheet.
struct ProxiesTabViewKey {
  ProxiesTabView* view = nullptr;
};

struct ProxySelectorSheetOptions {
  std::function<bool()> isValid;  // the selector is still there; none: always
  std::function<void()> onReady;  // after the frame that first shows the tab view
  // Downloads and applies the subscription's nodes.
  std::function<ui::Task<ui::Result<SubscriptionSyncOutcome>>()> updateNodes;
  std::function<bool()> closeOnSelect;  // none: a selection closes the sheet
  std::shared_ptr<ProxiesTabViewKey> key = std::make_shared<ProxiesTabViewKey>();
};

class ProxySelectorSheetBody : public Gtk::Box {
 public:
  ProxySelectorSheetBody(ui::store::Container& container, ProxySelectorSheetOptions options,
                         std::shared_ptr<SafeMessageNotifier> messages, std::function<void()> close);
  ~ProxySelectorSheetBody() override;

  // The header's actions, as their taps run them (ignored while one runs).
  void latencyTest();
  void updateNodes();
  bool busy() const { return busy_; }
  bool actionsEnabled() const;
  Gtk::Button& latencyButton() { return *latency_; }
  Gtk::Button& renewButton() { return *renew_; }
  Gtk::Button& closeButton() { return *close_button_; }
  ProxiesTabView* tabView() const { return tab_; }
  const std::optional<ProxySheetMessage>& message() const { return messages_->value(); }

 private:
  Gtk::Button* HeaderAction(const std::string& icon, const std::string& caption, bool neutral);
  void RunGuarded(std::function<ui::Task<void>()> action);
  ui::Task<void> OnLatencyTest();
  ui::Task<void> OnUpdateNodes();
  bool Valid() const { return !options_.isValid || options_.isValid(); }
  void ShowMessage();
  void SetBusy(bool busy);
  void BuildTab();

  ui::store::Container& container_;
  ProxySelectorSheetOptions options_;
  std::shared_ptr<SafeMessageNotifier> messages_;
  std::function<void()> close_;
  Gtk::Button* renew_ = nullptr;
  Gtk::Button* latency_ = nullptr;
  Gtk::Button* close_button_ = nullptr;
  Gtk::Box tab_slot_{Gtk::Orientation::VERTICAL};
  Gtk::Spinner tab_spinner_;
  ProxiesTabView* tab_ = nullptr;
  Gtk::Revealer bar_;
  Gtk::Box bar_row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Spinner bar_spinner_;
  Gtk::Image bar_icon_;
  Gtk::Label bar_text_;
  bool busy_ = false;
  guint build_tick_ = 0;
  sigc::connection close_idle_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope scope_;  // last: running actions end with the sheet
};

// Opens the sheet over the page area that holds `context`; completes when it closed.
ui::Future<std::optional<int>> showProxySelectorSheet(Gtk::Widget& context, ui::store::Container& container,
                                                      ProxySelectorSheetOptions options);

}  // namespace zelk::app::pages
