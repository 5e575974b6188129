/*
 * Holds the process-wide state and funnels what the user is told through one presenter. Message
 * boxes are built as common dialogs, and both kinds of common dialog pass through ShowOnPresenter,
 * which turns a missing navigator context into a failure. Passing notices are simply dropped in
 * that case. ReportFailure joins the two ways for safeRun, choosing a notice or a dialog by the
 * silence option.
 */
#include "app/state/global_state.h"

#include <array>

#include "app/common/utils/text.h"
#include "app/state/error_messages.h"

namespace zelk::app {
namespace {

// Messages of an empty or refused profile: expected while no profile is usable, not news.
constexpr std::array<std::string_view, 5> kSuppressed = {"getconfig has no proxies", "getconfig returned empty config",
                                                         "refuse to persist non-yaml", "refuse to persist sn2",
                                                         "profile file not found"};

}  // namespace

GlobalState& GlobalState::instance() {
  // Never deleted, so code that runs during static destruction can still reach it.
  static GlobalState* state = new GlobalState();
  return *state;
}

ui::Result<std::string> GlobalState::appEnv() const {
  if (!app_env_) return ui::Fail(ui::Error::State("appEnv read before it was set"));
  return *app_env_;
}

std::string GlobalState::ua(const PatchVortaConfig& patch,
                            const std::optional<std::string>& remoteSubscriptionUa) const {
  // Trimming first makes a User-Agent of spaces count as unset, so the subscription's one is
  // resolved instead.
  std::string global = ui::Trim(patch.globalUa.value_or(""));
  if (!global.empty()) return global;
  return resolveSubscriptionUserAgent(package_info_ ? package_info_->version : "", remoteSubscriptionUa, uaTag);
}

ui::Result<bool> GlobalState::canCrashCore() const {
  // The answer is false whatever the environment is; it is read only so that a call before the
  // bootstrap fails.
  if (auto env = appEnv(); !env) return ui::Fail(env.error());
  return false;
}

void GlobalState::showNotifier(const std::string& message) {
  if (message.empty()) return;
  // The search is done in lower case, so the entries of kSuppressed must be lower case as well.
  // They match anywhere: "Error: Profile file not found" is suppressed.
  std::string lower = ui::Lower(message);
  for (auto s : kSuppressed) {
    if (lower.find(s) != std::string::npos) {
      ui::commonPrint().log("suppressed empty-profile notifier: " + message, ui::PrintLevel::debug);
      return;
    }
  }
  if (presenter_ && presenter_->hasContext()) presenter_->notify(message);
}

void GlobalState::dismissNotifier(const std::string& message) {
  if (presenter_) presenter_->withdraw(message);
}

// Calls show before it returns, which is why the callers' lambdas may capture their dialog by
// reference and move it out.
template <class T>
ui::Future<ui::Result<T>> GlobalState::ShowOnPresenter(const std::function<ui::Future<T>(Presenter&)>& show) {
  if (!presenter_ || !presenter_->hasContext()) {
    return ui::MakeReadyFuture<ui::Result<T>>(ui::Fail(ui::Error::State("no navigator context to show a dialog")));
  }
  // The shown future is awaited as the only one, so its value is moved on, never copied.
  return ui::Start(
      [](ui::Future<T> f) -> ui::Task<ui::Result<T>> { co_return co_await std::move(f); }(show(*presenter_)));
}

ui::Future<ui::Result<std::optional<bool>>> GlobalState::showCommonDialog(Dialog dialog,
                                                                          std::optional<bool> dismissible) {
  return ShowOnPresenter<std::optional<bool>>(
      [&](Presenter& p) { return p.showDialog(std::move(dialog), dismissible.value_or(true)); });
}

ui::Future<ui::Result<std::optional<std::string>>> GlobalState::showCommonDialog(InputDialog dialog,
                                                                                 std::optional<bool> dismissible) {
  return ShowOnPresenter<std::optional<std::string>>(
      [&](Presenter& p) { return p.showInputDialog(std::move(dialog), dismissible.value_or(true)); });
}

ui::Future<ui::Result<std::optional<bool>>> GlobalState::showMessage(std::string message,
                                                                     std::optional<std::string> title, bool cancelable,
                                                                     std::optional<std::string> confirmText,
                                                                     std::optional<bool> dismissible) {
  const auto& l = AppLocalizations::of();
  Dialog d{title.value_or(l.tip()), std::move(message), {}};
  // Cancel closes with false, whereas a dismissed dialog gives none, so callers can tell the two
  // apart.
  if (cancelable) d.actions.push_back({l.cancel(), false});
  d.actions.push_back({confirmText.value_or(l.confirm()), true});
  return showCommonDialog(std::move(d), dismissible);
}

// Takes its arguments by value, because the coroutine may still need them after the caller's
// expression has ended.
ui::Task<ui::Result<void>> GlobalState::ReportFailure(ui::Error error, SafeRunOptions options) {
  ui::commonPrint().log(options.title.value_or("null") + " ===> " + error.Text() + ", " + error.StackTrace(),
                        ui::PrintLevel::warning);
  std::string text = userFacingErrorMessage(error, AppLocalizations::of());
  if (options.silence) {
    showNotifier(text);
    co_return ui::Result<void>{};
  }
  // Waits until the dialog is closed, so safeRun calls onEnd only after that.
  auto shown = co_await showMessage(text, AppLocalizations::of().tip());
  if (!shown) co_return ui::Fail(shown.error());
  co_return ui::Result<void>{};
}

}  // namespace zelk::app
