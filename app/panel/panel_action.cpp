/*
 * Restores cached panel state at start, recovers the account when the network returns, and takes a
 * release description from check to download. Work that callers do not wait for is spawned into
 * `scope_`, and absent links shorten a path instead of failing it. The recovery runs strictly in
 * order: configuration, host check, silent re-login, signal, then the account refresh. Automatic
 * and user-requested update checks share one handler, which reports problems only to the user who
 * asked.
 */
#include "app/panel/panel_action.h"

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/common/utils/version.h"
#include "app/l10n/l10n.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

// Strings are returned without quotes and other values as JSON text, so a version of 12 gives
// "12". Missing and null give none, which lets callers put in a default; an empty string is
// returned as it is.
std::optional<std::string> ResultText(const ui::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

ui::Task<void> PanelAction::restorePanelCache() {
  if (links_.account) {
    co_await links_.account->data().restoreUserInfoFromCache();
    co_await links_.account->data().restoreSubscribeInfoFromCache(links_.account->nowMillis());
    co_await links_.account->currency().restoreFromCache();
  }
  if (!links_.panel || !links_.secure) co_return;
  // An address the client already has wins over the remembered one, which may be older.
  if (auto current = links_.panel->apiBaseUrl(); current && !ui::Trim(*current).empty()) co_return;
  std::optional<std::string> stored = co_await links_.secure->getString("api_base_url");
  if (stored && !ui::Trim(*stored).empty()) links_.panel->updateBaseUrl(*stored);
}

void PanelAction::refreshPanelDataInBackground() {
  if (links_.account) {
    scope_.Spawn(links_.account->refreshPanelDataSilently(/*includeCurrency=*/true));
    return;
  }
  if (!links_.service) return;
  // The service is passed as an argument, not captured: arguments are copied into the coroutine
  // frame, while the temporary closure is gone after this statement.
  scope_.Spawn(
      [](ConfigService* service) -> ui::Task<void> { (void)co_await service->checkAvailability(); }(links_.service));
}

void PanelAction::scheduleAutoCheckUpdateAfterUiReady() { scope_.Spawn(AutoCheckUpdate()); }

ui::Task<void> PanelAction::AutoCheckUpdate() {
  co_await ui::Delay(links_.uiReadyDelay);
  // The setting is read after the delay, so a change made in the meantime still counts.
  if (!links_.autoCheckUpdate || !links_.autoCheckUpdate() || !links_.checkForUpdate) co_return;
  if (links_.service) co_await links_.service->ensureOssConfigLoaded();
  std::optional<ui::Json> result = co_await links_.checkForUpdate();
  co_await checkUpdateResultHandle(std::move(result), /*isUser=*/false);
}

ui::Task<void> PanelAction::onNetworkRestored() {
  const ui::TimePoint now = Now();
  if (last_restore_ && now - *last_restore_ < kNetworkRestoredInterval) co_return;
  // Stamped before the first suspension, so a second change that arrives while this recovery is
  // waiting is turned away too. With a call at 0 s, one at 2.9 s returns and one at 3 s runs.
  last_restore_ = now;
  ui::commonPrint().log("[网络恢复] 补拉 OSS / 订阅");
  if (!links_.service) co_return;
  co_await links_.service->ensureOssConfigLoaded();
  bool ready = co_await links_.service->checkAvailability(/*forceRefresh=*/true);
  if (!ready) {
    co_await ui::Delay(links_.hostRetryDelay);
    ready = co_await links_.service->checkAvailability(/*forceRefresh=*/true);
  }
  if (!ready) {
    ui::commonPrint().log("[网络恢复] host 未就绪，等待下次连通性变化再试", ui::PrintLevel::warning);
    last_restore_.reset();  // the next change may try again at once
    co_return;
  }
  co_await ui::Delay(links_.restoredSettleDelay);
  PanelAccount* account = links_.account;
  if (!account || !account->signedIn()) co_return;
  (void)co_await account->session().refreshTokenOnAppStartup(/*force=*/false);
  // Checked again because the re-login may have ended the session; the loader must not be
  // signalled for an account that is gone.
  if (!account->signedIn()) co_return;
  account->data().notify(PanelRefreshKind::networkRestored);
  scope_.Spawn(account->refreshPanelDataSilently(/*includeCurrency=*/true));
}

ui::Task<void> PanelAction::checkUpdateResultHandle(std::optional<ui::Json> result, bool isUser) {
  const auto& l = AppLocalizations::of();
  if (!result || !result->is_object()) {
    if (isUser) (void)co_await globalState().showMessage(l.checkUpdateError(), l.checkUpdate(), false);
    co_return;
  }
  // Starts as a failure and is replaced by the dialog's result or the caught exception. The
  // message is shown after the try block because C++ does not allow co_await inside a catch
  // handler.
  ui::Result<void> shown = ui::Fail(ui::Error::State("the update dialog did not finish"));
  try {
    shown = co_await ShowUpdate(std::move(*result));
  } catch (...) {
    shown = ui::Fail(ui::Error::FromCurrentException());
  }
  if (!shown && isUser) {
    (void)co_await globalState().showMessage(l.checkUpdateProcessFailed(shown.error().Message()), l.checkUpdate(),
                                             false);
  }
}

ui::Task<ui::Result<void>> PanelAction::ShowUpdate(ui::Json result) {
  const auto& l = AppLocalizations::of();
  const std::string version = ResultText(result, "version").value_or(l.newVersion());
  const std::string notes = ResultText(result, "body").value_or(l.newVersionAvailable());
  const std::string link = ResultText(result, "download_url").value_or("");
  const bool forced = result.contains("forceUpdate") && ui::parseForceUpdateFlag(result["forceUpdate"]);
  // After a silent launch the window is brought up first, so that the dialog can be seen.
  if (links_.silentLaunch && links_.silentLaunch() && links_.showWindow) links_.showWindow();
  std::optional<std::string> sha256 = ResultText(result, "sha256");
  // A forced update offers no way around it.
  std::optional<bool> update;
  if (links_.discoverDialog) {
    update = co_await links_.discoverDialog(notes, forced, version);
  } else {
    ui::Result<std::optional<bool>> answer =
        co_await globalState().showMessage(notes, version, /*cancelable=*/!forced, l.update(), /*dismissible=*/!forced);
    if (!answer) co_return ui::Fail(answer.error());
    update = *answer;
  }
  // A refusal and a dialog closed without an answer both end here as success, so the caller shows
  // no error for them.
  if (update != std::optional<bool>(true) || !links_.runDownloadFlow) co_return ui::Result<void>{};
  co_await links_.runDownloadFlow(link, forced, version, std::move(sha256));
  co_return ui::Result<void>{};
}

}  // namespace zelk::app
