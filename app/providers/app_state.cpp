/*
 * Defines the store's application-state providers and the holder methods that do more than replace
 * a value. Holders change state by building a new value and handing it to setValue, and most skip
 * that when nothing visible changed, so listeners are not woken for nothing. PendingDelayTests and
 * UpdatingKeys keep private bookkeeping beside the published key set, and the two must be changed
 * together. UpdatingKeys also follows the core's status, and Providers fetches its list through
 * the core handler.
 */
#include "app/providers/app_state.h"

#include <algorithm>
#include <cmath>

#include "app/core/controller/core_controller.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

// The header's extern declarations give these const objects external linkage; without them each
// would be private to this unit.
const ui::store::NotifierProvider<TotalTraffic> totalTrafficProvider{"totalTrafficProvider"};
const ui::store::NotifierProvider<Traffics> trafficsProvider{"trafficsProvider"};
const ui::store::NotifierProvider<Providers> providersProvider{"providersProvider"};
const ui::store::NotifierProvider<Groups> groupsProvider{"groupsProvider"};
const ui::store::NotifierProvider<DelayDataSource> delayDataSourceProvider{"delayDataSourceProvider"};
const ui::store::NotifierProvider<PendingDelayTests> pendingDelayTestsProvider{"pendingDelayTestsProvider"};
const ui::store::NotifierProvider<UpdatingKeys> updatingKeysProvider{"updatingKeysProvider"};
const ui::store::NotifierProvider<CheckIpNum> checkIpNumProvider{"checkIpNumProvider"};
const ui::store::NotifierProvider<SortNum> sortNumProvider{"sortNumProvider"};
const ui::store::NotifierProvider<Version> versionProvider{"versionProvider"};
const ui::store::NotifierProvider<RunTime> runTimeProvider{"runTimeProvider"};
const ui::store::NotifierProvider<CoreStatusHolder> coreStatusProvider{"coreStatusProvider"};
const ui::store::NotifierProvider<AuthorizedTunEnable> authorizedTunEnableProvider{"authorizedTunEnableProvider"};
const ui::store::NotifierProvider<Init> initProvider{"initProvider"};
const ui::store::NotifierProvider<CurrentPageLabel> currentPageLabelProvider{"currentPageLabelProvider"};
const ui::store::NotifierProvider<ViewSize> viewSizeProvider{"viewSizeProvider"};
const ui::store::NotifierProvider<SideWidth> sideWidthProvider{"sideWidthProvider"};
const ui::store::NotifierProvider<LocalIp> localIpProvider{"localIpProvider"};
const ui::store::NotifierProvider<CurrentSSID> currentSSIDProvider{"currentSSIDProvider"};
const ui::store::NotifierProvider<LoadedLocale> loadedLocaleProvider{"loadedLocaleProvider"};
const ui::store::NotifierProvider<BatteryOptimizationDisable> batteryOptimizationDisableProvider{
    "batteryOptimizationDisableProvider"};
const ui::store::NotifierProvider<SystemUiOverlayStyleState> systemUiOverlayStyleStateProvider{
    "systemUiOverlayStyleStateProvider"};

// The next three form a chain from size to width to mode to flag: a width of 700 gives laptop,
// hence false for the mobile view.
const ui::store::DerivedProvider<double> viewWidthProvider{"viewWidthProvider", Lifetime::kKeepAlive,
                                                           [](Ref& ref) { return ref.watch(viewSizeProvider).width; }};
const ui::store::DerivedProvider<ViewMode> viewModeProvider{
    "viewModeProvider", Lifetime::kKeepAlive, [](Ref& ref) { return ViewModeOf(ref.watch(viewWidthProvider)); }};
const ui::store::DerivedProvider<bool> isMobileViewProvider{"isMobileViewProvider", Lifetime::kKeepAlive, [](Ref& ref) {
                                                              return ref.watch(viewModeProvider) == ViewMode::mobile;
                                                            }};
// The key is the string given to UpdatingKeys::start; the result stays true while a token for it
// is outstanding.
const ui::store::DerivedFamily<bool, std::string> isUpdatingProvider{
    "isUpdatingProvider", Lifetime::kAutoDispose,
    [](Ref& ref, const std::string& key) { return ref.watch(updatingKeysProvider).contains(key); }};
// Watches nothing, and hands out a pointer to the shared instance that callers do not own.
const ui::store::DerivedProvider<CoreController*> coreHandlerProvider{"coreHandlerProvider", Lifetime::kKeepAlive,
                                                                      [](Ref&) { return &CoreController::instance(); }};

// Both limits are inclusive: 600 is mobile, 600.5 and 840 are laptop. NaN fails both comparisons
// and falls through.
ViewMode ViewModeOf(double width) {
  if (width <= 600) return ViewMode::mobile;
  if (width <= 840) return ViewMode::laptop;
  return ViewMode::desktop;  // wider, or NaN
}

// None, zero and negative values pass through unscaled. Of the positive ones, 250 becomes 75, and
// 5 becomes 1.5, which rounds to 2.
std::optional<int64_t> ShownDelay(std::optional<int64_t> value) {
  if (!value || *value <= 0) return value;
  return std::llround(static_cast<double>(*value) * 0.3);
}

// Replaces only the first match, in a copy of the list. Without a match setValue is not called.
// The return inside the loop is needed, since both next and the provider have been moved from by
// then.
void Providers::setProvider(std::optional<ExternalProvider> provider) {
  if (!provider) return;
  auto next = value();
  for (auto& p : next) {
    if (p.name != provider->name) continue;
    p = std::move(*provider);
    setValue(std::move(next));
    return;
  }
}

ui::Future<ui::Unit> Providers::syncProviders() { return scope_.Start(Sync()); }

ui::Task<void> Providers::Sync() {
  auto listed = co_await ref().read(coreHandlerProvider)->getExternalProviders();
  // The holder may have been disposed while the core was answering, so this check must stay
  // between the await and setValue.
  if (!mounted()) co_return;
  setValue(listed ? std::move(*listed) : std::vector<ExternalProvider>{});
}

void Traffics::addTraffic(Traffic traffic) {
  if (!mounted()) return;
  const auto& list = value();
  // Only neighbours are compared: samples A, A, B, A are kept as A, B, A.
  if (!list.empty() && list[list.size() - 1] == traffic) return;
  auto shared = list;  // shares the items: append adds to them and gives the next version
  setValue(shared.append(std::move(traffic)));
}

void Traffics::clear() {
  auto emptied = value().copyWith();
  emptied.clear();
  setValue(std::move(emptied));
}

void DelayDataSource::setDelay(const Delay& delay) {
  const auto shown = ShownDelay(delay.value);
  const auto& now = value();
  // Looks up with find, since operator[] would insert and the current state is const. A stored
  // none differs from a missing entry, so a first result of none is still recorded.
  if (auto url = now.find(delay.url); url != now.end()) {
    if (auto name = url->second.find(delay.name); name != url->second.end() && name->second == shown) return;
  }
  DelayMap next = now;
  next[delay.url][delay.name] = shown;
  setValue(std::move(next));
}

void PendingDelayTests::acquire(const std::set<std::string>& keys) {
  bool added = false;
  // The increment stands left of the || so that it runs for each key; with the operands swapped,
  // keys after the first new one would go uncounted.
  for (const auto& k : keys) added = (++counts_[k] == 1) || added;
  if (added) Publish();
}

void PendingDelayTests::release(const std::vector<std::string>& keys) {
  bool removed = false;
  for (const auto& k : keys) {
    auto it = counts_.find(k);
    // Happens when clear() ran while a batch was still in flight; its late release is ignored.
    if (it == counts_.end()) continue;
    // The last holder erases the entry instead of leaving a zero, because Publish treats every key
    // in counts_ as pending.
    if (it->second < 2) {
      counts_.erase(it);
      removed = true;
    } else {
      --it->second;
    }
  }
  if (removed) Publish();
}

// Drops the keys whatever their counts, so overlapping batches lose theirs too.
void PendingDelayTests::clear() {
  if (counts_.empty()) return;
  counts_.clear();
  Publish();
}

void PendingDelayTests::Publish() {
  std::set<std::string> keys;
  for (const auto& [k, _] : counts_) keys.insert(k);
  setValue(std::move(keys));
}

std::set<std::string> UpdatingKeys::Build(Ref& ref) {
  ref.listen(coreStatusProvider, [this](const CoreStatus*, const CoreStatus& status) {
    // Any other status ends the marks, connecting included.
    if (status == CoreStatus::connected) return;
    // Keys are collected first because Discard erases from scopes_, which must not happen during
    // this iteration.
    std::vector<std::string> core;
    for (const auto& [key, scope] : scopes_)
      if (scope == UpdatingScope::core) core.push_back(key);
    Discard(core);
  });
  return {};
}

// Each call gets its own token, which the caller hands back to stop. If a key is started twice,
// with tokens 1 and 2, stopping 1 leaves it marked and stopping 2 clears it.
int64_t UpdatingKeys::start(const std::string& key) {
  const int64_t token = ++last_token_;
  tokens_[key].insert(token);
  scopes_[key] = UpdatingScope::core;
  // A second start must not replace the state, since UpdateShouldNotify would announce even an
  // equal set.
  if (!value().contains(key)) {
    auto next = value();
    next.insert(key);
    setValue(std::move(next));
  }
  return token;
}

void UpdatingKeys::stop(const std::string& key, int64_t token) {
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return;
  // A token from before a Discard matches nothing here, so a late stop cannot end a newer run of
  // the same key. This relies on last_token_ never being reset.
  it->second.erase(token);
  if (it->second.empty()) Discard({key});
}

// Ends the marks without regard to tokens still outstanding.
void UpdatingKeys::stopKeys(const std::vector<std::string>& keys) { Discard(keys); }

// The one place where keys leave tokens_, scopes_ and the published set, which keeps the three in
// step.
void UpdatingKeys::Discard(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  for (const auto& k : keys) {
    tokens_.erase(k);
    scopes_.erase(k);
  }
  std::set<std::string> next;
  for (const auto& k : value())
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) next.insert(k);
  // next is a subset of the current keys, so equal sizes mean nothing was removed.
  if (next.size() != value().size()) setValue(std::move(next));
}

}  // namespace zelk::app

// Each line matches an extern template declaration in the header; a type declared there but not
// instantiated here can fail to link. The first three have no Holding line because their holders
// derive from Notifier directly.
template class zelk::ui::store::Notifier<zelk::ui::FixedList<zelk::app::Traffic>>;
template class zelk::ui::store::Notifier<zelk::app::CoreStatus>;
template class zelk::ui::store::Notifier<std::set<std::string>>;
template class zelk::ui::store::Notifier<zelk::app::Traffic>;
template class zelk::app::Holding<zelk::app::Traffic>;
template class zelk::ui::store::Notifier<std::vector<zelk::app::Group>>;
template class zelk::app::Holding<std::vector<zelk::app::Group>>;
// One pair serves all int64_t holders, as a specialisation may be explicitly instantiated only
// once in a program.
template class zelk::ui::store::Notifier<int64_t>;
template class zelk::app::Holding<int64_t>;
template class zelk::ui::store::Notifier<std::optional<int64_t>>;
template class zelk::app::Holding<std::optional<int64_t>>;
template class zelk::ui::store::Notifier<zelk::app::TunAuthorizationState>;
template class zelk::app::Holding<zelk::app::TunAuthorizationState>;
template class zelk::ui::store::Notifier<bool>;
template class zelk::app::Holding<bool>;
template class zelk::ui::store::Notifier<zelk::app::PageLabel>;
template class zelk::app::Holding<zelk::app::PageLabel>;
template class zelk::ui::store::Notifier<zelk::app::WindowProps::Size>;
template class zelk::app::Holding<zelk::app::WindowProps::Size>;
template class zelk::ui::store::Notifier<double>;
template class zelk::app::Holding<double>;
template class zelk::ui::store::Notifier<std::optional<std::string>>;
template class zelk::app::Holding<std::optional<std::string>>;
template class zelk::ui::store::Notifier<zelk::app::SystemUiOverlayStyle>;
template class zelk::app::Holding<zelk::app::SystemUiOverlayStyle>;
template class zelk::ui::store::Notifier<std::vector<zelk::app::ExternalProvider>>;
template class zelk::app::Holding<std::vector<zelk::app::ExternalProvider>>;
template class zelk::ui::store::Notifier<zelk::app::DelayMap>;
template class zelk::app::Holding<zelk::app::DelayMap>;
