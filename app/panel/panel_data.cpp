/*
 * Keeps the account records in memory and a JSON copy of each in the secure preferences. An update
 * replaces the record, tells the listeners and then writes the copy in a spawned task; a restore
 * reads the copy back and gives way to a record that is already there. The refresh signal runs
 * beside this with listeners of its own.
 */
#include "app/panel/panel_data.h"

#include "app/common/json/json_parse.h"
#include "app/l10n/l10n.h"

namespace zelk::app {

// Expiry is named before a missing plan: a record with plan id 0 that has also expired gets the
// expired message.
PanelSubscriptionStatus subscriptionStatusFromInfo(const SubscribeInfo& info, int64_t nowMillis) {
  const auto& l = AppLocalizations::of();
  const bool expired = info.isExpired(nowMillis);
  if (info.plan.id != 0 && !expired) return {true, std::nullopt};
  return {false, expired ? l.planExpired() : l.noPlan()};
}

void PanelData::updateUserInfo(UserInfo info) {
  std::string cached = info.toJson().dump();
  user_ = std::move(info);
  Changed();
  // The lambda captures nothing and takes its values as parameters, because parameters live in the
  // coroutine's frame while captures would go with the lambda.
  scope_.Spawn([](SecurePreferences* secure, std::string text) -> ui::Task<void> {
    (void)co_await secure->setString(kUserKey, std::move(text));
  }(&secure_, std::move(cached)));
}

void PanelData::updateSubscribeInfo(SubscribeInfo info, int64_t nowMillis) {
  std::string cached = info.toJson().dump();
  // Set before Changed(), so that listeners see the record and its status together.
  status_ = subscriptionStatusFromInfo(info, nowMillis);
  subscribe_ = std::move(info);
  Changed();
  scope_.Spawn([](SecurePreferences* secure, std::string text) -> ui::Task<void> {
    (void)co_await secure->setString(kSubscribeKey, std::move(text));
  }(&secure_, std::move(cached)));
}

ui::Task<void> PanelData::restoreUserInfoFromCache() {
  if (user_) co_return;
  auto text = co_await secure_.getString(kUserKey);
  // Looked at again after the wait: an update may have arrived meanwhile, and the older copy must
  // not replace it.
  if (!text || user_) co_return;
  ui::Json json = ui::ParseJsonOrDiscarded(*text);
  if (!json.is_object()) co_return;
  user_ = UserInfo::fromJson(json);
  Changed();
}

ui::Task<void> PanelData::restoreSubscribeInfoFromCache(int64_t nowMillis) {
  if (subscribe_) co_return;
  auto text = co_await secure_.getString(kSubscribeKey);
  if (!text || subscribe_) co_return;
  ui::Json json = ui::ParseJsonOrDiscarded(*text);
  if (!json.is_object()) co_return;
  auto info = SubscribeInfo::fromJson(json);
  if (!info) co_return;
  status_ = subscriptionStatusFromInfo(*info, nowMillis);
  subscribe_ = std::move(*info);
  Changed();
}

ui::Task<void> PanelData::clear() {
  user_.reset();
  subscribe_.reset();
  status_.reset();
  Changed();
  (void)co_await secure_.remove(kUserKey);
  (void)co_await secure_.remove(kSubscribeKey);
}

void PanelData::notify(PanelRefreshKind kind) {
  signal_ = {kind, signal_.tick + 1};
  // A copy, since a listener may call notify() again and change signal_ during the round.
  const PanelRefreshSignal now = signal_;
  auto listeners = signal_listeners_;  // a listener may unlisten itself
  for (auto& [id, fn] : listeners) fn(now);
}

uint64_t PanelData::listen(std::function<void()> fn) {
  // Both listener maps draw ids from one counter, so an id is never in both and unlisten() can
  // erase from each.
  listeners_[next_id_] = std::move(fn);
  return next_id_++;
}

uint64_t PanelData::listenSignal(std::function<void(const PanelRefreshSignal&)> fn) {
  signal_listeners_[next_id_] = std::move(fn);
  return next_id_++;
}

void PanelData::unlisten(uint64_t id) {
  listeners_.erase(id);
  signal_listeners_.erase(id);
}

void PanelData::Changed() {
  // Runs over a copy, so listeners may be added or removed meanwhile. One removed during the round
  // is still called in it.
  auto listeners = listeners_;
  for (auto& [id, fn] : listeners) fn();
}

}  // namespace zelk::app
