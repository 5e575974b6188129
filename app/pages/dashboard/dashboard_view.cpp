#include "app/pages/dashboard/dashboard_view.h"

#include "app/actions/setup/setup_action.h"
#include "app/common/schedule/debouncer.h"
#include "app/l10n/l10n.h"
#include "app/providers/config_state.h"
#include "app/providers/dashboard_state.h"
#include "app/status/status_manager.h"

namespace zelk::app::dashboard {

DashboardView::DashboardView(pages::HomePageScope& scope)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      scope_(scope),
      summary_(scope.account.data()),
      connect_(scope.container, [this](bool running) { OnQuickConnectTap(running); }) {
  add_css_class("zk-summary");
  append(summary_);
  connect_.set_vexpand(true);
  connect_.set_valign(Gtk::Align::CENTER);
  append(connect_);
  failure_listener_ = scope_.loaderFailure.listen([this] { summary_.showFailure(scope_.loaderFailure.value()); });
  summary_.showFailure(scope_.loaderFailure.value());
}

DashboardView::~DashboardView() { scope_.loaderFailure.unlisten(failure_listener_); }

void DashboardView::OnQuickConnectTap(bool running) {
  ui::store::Container& c = scope_.container;
  if (!running) {
    // The state may have changed since the button was drawn.
    if (!c.read(dashboardCanConnectProvider)) {
      const auto blocked = c.read(dashboardConnectBlockedMessageProvider);
      showNotifier(blocked && !blocked->empty() ? *blocked : AppLocalizations::of().noPlan());
      return;
    }
    // Connecting from here always goes through the desktop's proxy setting.
    if (!c.read(networkSettingProvider).systemProxy) {
      c.notifier(networkSettingProvider).update([](const NetworkProps& n) {
        NetworkProps on = n;
        on.systemProxy = true;
        return on;
      });
    }
  }
  ui::debouncer().cancel(ui::FunctionTag::updateStatus);
  tasks_.Spawn([](ui::store::Container* c, bool start) -> ui::Task<void> {
    (void)co_await c->notifier(setupActionProvider).updateStatus(start);
  }(&c, !running));
}

}  // namespace zelk::app::dashboard
