/*
 * Runs one plan fetch against a time limit and branches on the outcome: a detail goes to the
 * caller's link, a plan that is gone to a notice and perhaps the plans page, an error or a timeout
 * to a notice. The loading layer's close function sits in a scope-bound object, so leaving the
 * coroutine takes the layer down too.
 */
#include "app/pages/dashboard/plan_detail_opener.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include "app/l10n/l10n.h"
#include "app/l10n/panel_errors.h"
#include "app/pages/page_style.h"
#include "app/panel/json_fields.h"
#include "app/panel/plan_client.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

// The panels' own words for a plan that is gone, in an error reply.
bool ReplySaysPlanMissing(const ui::Error& error) {
  // Only a transport error that carries a response can match, and the message must be equal as a
  // whole; one with further text counts as an ordinary failure.
  const auto* transport = error.As<PanelTransportError>();
  if (!transport || !transport->response()) return false;
  const ui::Json& message = panel_json::Field(transport->response()->data, "message");
  return message.is_string() && message.get<std::string>() == "订阅计划不存在";
}

std::string FailureText(const std::string& raw) {
  const auto& l = AppLocalizations::of();
  std::string text = raw;
  // 11 is the length of "Exception: ". The search restarts from the front after each erase, so
  // "Exception: Exception: no plan" ends as "no plan".
  for (size_t at; (at = text.find("Exception: ")) != std::string::npos;) text.erase(at, 11);
  if (text.find("TimeoutException") != std::string::npos) return l.networkConnectionTimeout();
  if (text.find("SocketException") != std::string::npos) return l.networkConnectionFailed();
  if (text.find("未登录") != std::string::npos) return l.loginStatusExpired();
  return text;
}

// The loading dialog, closed when this goes (also with a page that goes meanwhile).
class LoadingDialog {
 public:
  explicit LoadingDialog(Gtk::Widget& context) {
    widgets::ModalHost* host = widgets::ModalHost::Of(context);
    // Without a host no layer is shown and close_ stays empty; the fetch goes on all the same.
    if (!host) return;
    pages::InstallPageCss("plan-loading", [] {
      const auto& s = widgets::Scheme();
      return ".zk-plan-loading { border-radius: 16px; padding: 24px 32px; background: " +
             widgets::CssColor(s.surfaceContainerHigh) +
             "; }\n.zk-plan-loading label { color: " + widgets::CssColor(s.onSurface) + "; }\n";
    });
    widgets::LayerOptions o;
    o.kind = widgets::LayerKind::dialog;
    o.dismissible = false;
    (void)widgets::ShowModal<int>(*host, o, [this](std::function<void(std::optional<int>)> close) -> Gtk::Widget* {
      // The builder writes through this, so the object must stay at one address.
      close_ = std::move(close);
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
      box->add_css_class("zk-plan-loading");
      box->set_halign(Gtk::Align::CENTER);
      box->set_valign(Gtk::Align::CENTER);
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->set_size_request(32, 32);
      spinner->start();
      box->append(*spinner);
      box->append(*Gtk::make_managed<Gtk::Label>(AppLocalizations::of().gettingPlanInfo()));
      return box;
    });
  }
  ~LoadingDialog() { Close(); }
  void Close() {
    // close_ is emptied before the call, so the destructor's Close after an explicit one finds
    // nothing to do.
    if (auto close = std::exchange(close_, nullptr)) close(std::nullopt);
  }

 private:
  std::function<void(std::optional<int>)> close_;
};

}  // namespace

ui::Task<void> navigateToPlanDetail(Gtk::Widget& context, PanelAccount& account, int64_t planId, PlanDetailLinks links,
                                    ui::Duration limit) {
  const auto& l = AppLocalizations::of();
  LoadingDialog loading(context);
  // The fetch may outlive the wait: it owns its client.
  auto client = std::make_shared<PlanClient>(account.api(), account.davive());
  // The lambda captures nothing: parameters are kept in the coroutine's frame, while captures
  // would go with the temporary lambda at the end of this statement.
  auto fetch = ui::Start([](std::shared_ptr<PlanClient> c, int64_t id) -> ui::Task<ui::Result<PlanDetail>> {
    co_return co_await c->fetchPlanDetail(id);
  }(client, planId));
  // Two levels: an empty optional means the limit passed, a filled one holds either the detail or
  // the fetch's error.
  std::optional<ui::Result<PlanDetail>> detail = co_await ui::WithTimeout(std::move(fetch), limit);
  loading.Close();
  if (detail && *detail) {
    if (links.openPlanDetail) links.openPlanDetail(std::move(**detail));
    co_return;
  }
  if (detail && (isSubscriptionPlanNotExistError(detail->error()) || ReplySaysPlanMissing(detail->error()))) {
    // The plans page opens only if the store is shown and both links are set; the notice below
    // comes either way.
    if (links.storeShown && links.storeShown() && links.openPlans) links.openPlans();
    globalState().showNotifier(l.planNotExistRedirectToPlans());
    co_return;
  }
  const std::string text = detail ? FailureText(detail->error().Message()) : l.requestTimeout();
  std::string shown = l.gettingPlanInfoFailed() + ": " + text;
  for (size_t at; (at = shown.find("Exception: ")) != std::string::npos;) shown.erase(at, 11);
  globalState().showNotifier(shown);
}

}  // namespace zelk::app::dashboard
