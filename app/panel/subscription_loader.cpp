/*
 * Reloads the subscription when the panel signals a refresh. A signal is turned into a forced or
 * unforced request, checkAndLoad lets one load run at a time under an overlay and a time limit,
 * and Run fetches the subscription and has the nodes imported. The flags checking_, loaded_ and
 * pending_forced_ link these steps. Run also returns success for outcomes it has already dealt
 * with, such as a missing sign-in, so its result alone does not say that nodes arrived.
 */
#include "app/panel/subscription_loader.h"

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

// A flag of the remote configuration: missing, null or true count as on, false, 0 and "0" as off.
bool RemoteFlagOn(const ui::Json& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end() || it->is_null()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  // Case and outer spaces do not matter, so " False " is off; other text, such as "no", counts as
  // on.
  if (it->is_string())
    return ui::Trim(it->get<std::string>()) != "0" && ui::Lower(ui::Trim(it->get<std::string>())) != "false";
  return true;
}

}  // namespace

SubscriptionLoader::SubscriptionLoader(PanelAccount& account, SubscriptionLoaderLinks links)
    : account_(account), links_(std::move(links)) {
  signal_listener_ = account_.data().listenSignal([this](const PanelRefreshSignal& s) { handlePanelRefresh(s); });
}

// The listener captures this, so it has to go before the members do. scope_ is declared last and
// is therefore destroyed first, while the fields its tasks use still exist.
SubscriptionLoader::~SubscriptionLoader() { account_.data().unlisten(signal_listener_); }

void SubscriptionLoader::handlePanelRefresh(const PanelRefreshSignal& signal) {
  bool force = true;
  switch (signal.kind) {
    case PanelRefreshKind::login:
      if (signal.tick < 1) return;
      break;
    case PanelRefreshKind::startup: {
      // Start-up is skipped only when idle, loaded and with groups to show. During a running load
      // the request goes on, so that checkAndLoad can queue it.
      if (!checking_ && loaded_ && !links_.groupsEmpty()) return;
      const auto& config = account_.config().current();
      // "UpdateSubscribeOnLaunch" of the remote configuration; on without one.
      force = !config || RemoteFlagOn(config->document, "UpdateSubscribeOnLaunch");
      break;
    }
    case PanelRefreshKind::payment:
    case PanelRefreshKind::networkRestored:
      // The load below is forced anyway; clearing the flag means that if it fails, a later
      // unforced request still loads.
      loaded_ = false;
      break;
  }
  scope_.Spawn(checkAndLoad(force));
}

void SubscriptionLoader::start() { scope_.Spawn(checkAndLoad(false)); }

void SubscriptionLoader::SetLoading(bool on) {
  if (links_.setLoading) links_.setLoading(on);
}

void SubscriptionLoader::Fail(std::string message) {
  if (links_.showFailure) links_.showFailure(std::move(message));
}

ui::Task<void> SubscriptionLoader::checkAndLoad(bool force) {
  if (checking_) {
    // Several forced requests during one load collapse into this flag and cause one rerun;
    // unforced ones are dropped.
    if (force) pending_forced_ = true;
    co_return;
  }
  if (!force && loaded_) co_return;
  checking_ = true;
  // These two links are called without a check, so they must be set; the other callbacks may be
  // empty.
  const bool overlay = !links_.hasProfileWithUrl() && links_.groupsEmpty();
  SetLoading(overlay);
  // Ties the timer to this load: if the load takes number 5, its end moves the counter to 6, and a
  // timer waking with 5 leaves the overlay alone.
  const uint64_t generation = ++safety_generation_;
  if (overlay) {
    // self and generation are parameters because a coroutine copies those into its frame. Captures
    // would live in the lambda object, which is gone before the delay ends.
    scope_.Spawn([](SubscriptionLoader* self, uint64_t generation) -> ui::Task<void> {
      co_await ui::Delay(self->links_.safetyLimit);
      if (self->safety_generation_ != generation) co_return;
      ui::commonPrint().log("[订阅更新] 加载遮罩超时，自动关闭", ui::PrintLevel::warning);
      self->SetLoading(false);
    }(this, generation));
  }
  // The outer optional is empty on a timeout; the inner result is Run's own success or error.
  auto ran = co_await ui::WithTimeout(scope_.Start(Run(force)), links_.runLimit);
  bool ok = ran && *ran;
  if (!ran) {
    ui::commonPrint().log("[订阅更新] 静默加载超时", ui::PrintLevel::error);
    Fail(AppLocalizations::of().updateProfileFailed("timeout"));
  } else if (!*ran) {
    ui::commonPrint().log("[订阅更新] 检查订阅状态失败: " + (*ran).error().Text(), ui::PrintLevel::error);
  }
  ++safety_generation_;  // the safety timer stands down
  checking_ = false;
  SetLoading(false);
  // Without groups the loader stays not loaded, so a later unforced request tries again.
  if (ok && !links_.groupsEmpty()) loaded_ = true;
  if (ok && account_.signedIn() && links_.loaded) links_.loaded();
  if (pending_forced_) {
    // Cleared before the rerun starts, otherwise each rerun would order another one.
    pending_forced_ = false;
    scope_.Spawn(checkAndLoad(true));
  }
}

ui::Task<ui::Result<void>> SubscriptionLoader::Run(bool force) {
  const auto& l = AppLocalizations::of();
  if (!account_.signedIn()) {
    Fail(l.pleaseLogin());
    co_return ui::Result<void>{};
  }
  co_await account_.session().prepareSubscribeSession();
  // Checked again because the account may have been signed out while the preparation was
  // suspended.
  if (!account_.signedIn()) co_return ui::Result<void>{};
  auto info = co_await account_.subscribe().fetchSubscribeInfoResolvingUrl(force, /*sessionPrepared=*/true);
  if (!info) {
    ui::commonPrint().log("[订阅更新] fetchSubscribeInfo 失败: " + info.error().Text(), ui::PrintLevel::warning);
    if (isSessionInvalidApiError(info.error())) {
      co_await account_.session().navigateToLoginAfterSessionExpired();
      co_return ui::Result<void>{};
    }
    // The panel cannot be reached: the stored link may still bring the nodes.
    if (!links_.hasProfileWithUrl()) {
      Fail(info.error().Message());
      co_return ui::Result<void>{};
    }
  } else {
    account_.data().updateSubscribeInfo(info->data, account_.nowMillis());
    // Read after the update above, so the check applies to the subscription just fetched.
    const auto& status = account_.data().status();
    if (status && !status->valid) {
      Fail(status->message.value_or(l.noPlan()));
      if (links_.hasProfileWithUrl()) co_await account_.session().clearSubscriptionProfile();
      co_return ui::Result<void>{};
    }
  }
  auto outcome = co_await account_.sync().importOrUpdateNodesWithFallback();
  // The sync reports an error only for a lost session, so each error here leads to sign-in; other
  // failures arrive as errorMessage.
  if (!outcome) {
    co_await account_.session().navigateToLoginAfterSessionExpired();
    co_return ui::Result<void>{};
  }
  if (outcome->errorMessage) {
    Fail(*outcome->errorMessage);
    // Returned as an error so that checkAndLoad neither sets loaded_ nor calls the loaded link.
    co_return ui::Fail(ui::Error::State(*outcome->errorMessage));
  }
  if (links_.showFailure) links_.showFailure(std::nullopt);
  co_return ui::Result<void>{};
}

}  // namespace zelk::app
