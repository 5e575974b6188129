/*
 * Loads the proxy groups from the core, changes the selected proxy of a group and measures proxy
 * delays, writing the results to the store's providers. A selection is stored in the profile first
 * and sent to the core afterwards, with the former name kept so that a refusal can be undone.
 * Delay tests run as jobs that share a cancel flag and a set of pending keys, and losing the core
 * connection cancels them. Since the action can end while a core call is awaited, coroutines and
 * debounced callbacks hold a weak handle on self_ and test it before going on.
 */
#include "app/actions/proxies/proxies_action.h"

#include <algorithm>

#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/common/schedule/retry.h"
#include "app/compute/group_compute.h"
#include "app/core/controller/core_controller.h"
#include "app/core/rpc/rpc.h"
#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_views.h"
#include "app/providers/remote_state.h"
#include "app/state/global_state.h"

namespace zelk::app {

using namespace std::chrono_literals;
using ui::store::Lifetime;

const ui::store::NotifierProvider<ProxiesAction> proxiesActionProvider{"proxiesActionProvider", Lifetime::kKeepAlive};

namespace {

constexpr auto kGroupsRetryDelay = 200ms;
constexpr auto kGroupsAfterSelection = 120ms;
constexpr auto kGroupsAfterTestUrlChange = 300ms;

ProxiesActionLinks& Links() {
  static ProxiesActionLinks* links = new ProxiesActionLinks();  // outlives every container
  return *links;
}

void Print(const std::string& text, ui::PrintLevel level = ui::PrintLevel::info) { ui::commonPrint().log(text, level); }

// A failed core call that says the core is out of reach: the rest of a batch would fail too.
bool IsCoreUnavailable(const ui::Error& error) {
  // An error of another type gives null here, so it counts as a failure of that one call only.
  const auto* e = error.As<CoreMethodException>();
  return e && e->isCoreUnavailable();
}

bool HasMember(const Group& group, const std::string& name) {
  return std::any_of(group.all.begin(), group.all.end(), [&](const Proxy& p) { return p.name == name; });
}

}  // namespace

bool isGlobalGroup(const std::string& name) { return name == ProxiesAction::kGlobalGroup; }

bool isSpecialProxy(const std::string& name) { return name == "DIRECT" || name == "REJECT"; }

// A group listing DIRECT, HK, JP gives HK; one with only DIRECT and REJECT gives nothing.
std::optional<std::string> findFirstAvailableProxy(const Group& group) {
  for (const auto& p : group.all)
    if (!isSpecialProxy(p.name)) return p.name;
  return std::nullopt;
}

void ProxiesAction::SetLinks(ProxiesActionLinks links) { Links() = std::move(links); }

ui::Unit ProxiesAction::Build(ui::store::Ref& ref) {
  // Any status but connected ends the running tests, so their marks don't stay pending without a
  // core to answer.
  ref.listen(coreStatusProvider, [this](const CoreStatus*, const CoreStatus& next) {
    if (next != CoreStatus::connected) cancelDelayTests();
  });
  return {};
}

CoreController& ProxiesAction::core() { return *ref().read(coreHandlerProvider); }

std::string ProxiesAction::effectiveTestUrl() {
  auto& container = ref().container();
  // A function set through SetLinks takes precedence over the provider.
  if (Links().effectiveTestUrl) return Links().effectiveTestUrl(container);
  return container.read(effectiveTestUrlProvider);
}

std::string ProxiesAction::realTestUrl(const std::optional<std::string>& url) {
  return ui::takeFirstValid(url, {effectiveTestUrl()});
}

std::optional<Profile> ProxiesAction::currentProfile() { return ref().read(currentProfileProvider); }

// The result can be null, so callers check it before use.
const Group* ProxiesAction::findGroup(const std::string& name) { return getGroup(ref().read(groupsProvider), name); }

// An empty string has three sources: no current profile, no entry for the group, or an entry that
// clearComputedGroupFixedSelection emptied.
std::string ProxiesAction::currentSelectedName(const std::string& groupName) {
  auto profile = currentProfile();
  if (!profile) return "";
  auto it = profile->selectedMap.find(groupName);
  return it == profile->selectedMap.end() ? "" : it->second;
}

// ---- Groups -------------------------------------------------------------------------------

ui::Task<ui::Result<std::vector<Group>>> ProxiesAction::groupsAttempt() {
  const auto sortType = ref().read(proxiesStyleSettingProvider).sortType;
  // Read anew on every attempt, so a retry works with the delays, URL and selection of that
  // moment.
  DelayMap delays = ref().read(delayDataSourceProvider);
  std::string testUrl = effectiveTestUrl();
  auto profile = currentProfile();
  SelectedMap selected = profile ? profile->selectedMap : SelectedMap{};
  auto groups = co_await core().getProxiesGroups(std::move(testUrl), std::move(delays), std::move(selected), sortType);
  if (!groups) {
    Print("updateGroups error: " + groups.error().Text(), coreFailureLogLevel(groups.error()));
    // The failure is logged here and turned into an empty list, the value that the predicate in
    // updateGroups tests for.
    co_return std::vector<Group>{};
  }
  co_return std::move(*groups);
}

ui::Task<void> ProxiesAction::updateGroups(int maxAttempts) {
  Print("updateGroups");
  const std::weak_ptr alive(self_);
  auto groups = co_await ui::retry<std::vector<Group>>(
      [this, alive]() -> ui::Task<ui::Result<std::vector<Group>>> {
        // An attempt can begin after a pause, when the action may be gone; groupsAttempt would
        // then use a dead this.
        if (alive.expired()) co_return ui::Fail(ui::Error::State("the proxies action ended"));
        co_return co_await groupsAttempt();
      },
      [](const std::vector<Group>& list) { return list.empty(); }, maxAttempts, kGroupsRetryDelay);
  // Must come before ref(), which belongs to the action.
  if (alive.expired()) co_return;
  if (!groups) {
    Print("updateGroups failed: " + groups.error().Text(), coreFailureLogLevel(groups.error()));
    co_return;
  }
  ref().notifier(groupsProvider).setValue(std::move(*groups));
}

void ProxiesAction::updateGroupsDebounce(std::optional<ui::Duration> duration) {
  // The debouncer is shared and can outlive the action, hence the weak handle. The update itself
  // is spawned in the action's scope.
  ui::debouncer().call(
      ui::FunctionTag::updateGroups,
      [self = std::weak_ptr(self_)] {
        if (auto action = self.lock()) (*action)->scope_.Spawn((*action)->updateGroups());
      },
      duration.value_or(ui::Debouncer::kDefaultDuration));
}

// ---- Selection ----------------------------------------------------------------------------

std::string ProxiesAction::handleGlobalGroupSpecialProxy(const std::string& groupName, const std::string& proxyName) {
  // Only the global group replaces a special proxy. With DIRECT chosen and members DIRECT and HK,
  // the name becomes HK; with no ordinary member, DIRECT stays.
  if (!isGlobalGroup(groupName) || !isSpecialProxy(proxyName)) return proxyName;
  const Group* global = findGroup(groupName);
  if (!global) return proxyName;
  return findFirstAvailableProxy(*global).value_or(proxyName);
}

// Returns the name after the global group's replacement, whether or not it was stored. The profile
// is a local copy, so nothing changes in the store until put. An unchanged selection returns early
// and causes no write.
std::string ProxiesAction::updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) {
  std::string name = handleGlobalGroupSpecialProxy(groupName, proxyName);
  auto profile = currentProfile();
  if (!profile) return name;
  auto it = profile->selectedMap.find(groupName);
  if (it != profile->selectedMap.end() && it->second == name) return name;
  profile->selectedMap[groupName] = name;
  ref().notifier(profilesProvider).put(std::move(*profile));
  return name;
}

void ProxiesAction::updateCurrentGroupName(const std::string& groupName) {
  auto profile = currentProfile();
  // Choosing the same group again writes nothing.
  if (!profile || profile->currentGroupName == groupName) return;
  profile->currentGroupName = groupName;
  ref().notifier(profilesProvider).put(std::move(*profile));
}

ui::Task<void> ProxiesAction::changeProxy(std::string groupName, std::string proxyName, bool resetConnections,
                                          std::optional<std::string> rollbackName) {
  std::string rollback;
  // The rollback name has to be settled before the new selection is stored below, or the fallback
  // would read the new name. A name recorded by changeProxyDebounce or
  // clearComputedGroupFixedSelection wins over the argument, and the argument over the stored
  // selection. Example: with A in force, a burst of B then C records A; the core is sent C, and a
  // refusal brings back A.
  if (auto pending = pending_rollback_names_.find(groupName); pending != pending_rollback_names_.end()) {
    rollback = std::move(pending->second);
    // Removed once taken, so the next burst can record its own starting selection; try_emplace
    // would otherwise keep this one.
    pending_rollback_names_.erase(pending);
  } else if (rollbackName) {
    rollback = *rollbackName;
  } else {
    rollback = currentSelectedName(groupName);
  }
  updateCurrentSelectedMap(groupName, proxyName);

  const std::string what = "changeProxy(" + groupName + " -> " + proxyName + ")";
  const std::weak_ptr alive(self_);
  auto answer = co_await core().changeProxy({groupName, proxyName});
  if (alive.expired()) co_return;
  // An answer text is the core's refusal: the selection did not take either.
  if (!answer || !answer->empty()) {
    // Both kinds of failure end in the same rollback and notice, but a refusal is logged as a
    // warning, while a failed call gets its level from the error.
    ui::Error error = answer ? ui::Error::State(*answer) : answer.error();
    Print(what + " failed: " + error.Text(), answer ? ui::PrintLevel::warning : coreFailureLogLevel(error));
    updateCurrentSelectedMap(groupName, rollback);
    globalState().showNotifier(AppLocalizations::of().changeProxyFailedTip());
    co_return;
  }
  if (resetConnections) {
    ui::Result<void> reset;
    // The setting decides between closing the connections and only resetting them.
    if (ref().read(appSettingProvider).closeConnections) {
      reset = co_await core().closeConnections();
    } else {
      reset = co_await core().resetConnections();
    }
    if (alive.expired()) co_return;
    // Logged only: the core has already accepted the proxy, so the selection stands and the step
    // below still runs.
    if (!reset) Print(what + " connection reset failed: " + reset.error().Text(), coreFailureLogLevel(reset.error()));
  }
  ref().notifier(checkIpNumProvider).add();
}

void ProxiesAction::changeProxyDebounce(const std::string& groupName, const std::string& proxyName,
                                        const std::string& previousName) {
  // In a burst the rollback target is the selection in force before the burst.
  pending_rollback_names_.try_emplace(groupName, previousName);
  // Stored at once, so the choice is visible while the core call still waits for the burst to end.
  updateCurrentSelectedMap(groupName, proxyName);
  // The group is part of the key, so a choice in one group doesn't displace a waiting choice in
  // another.
  ui::debouncer().call({ui::FunctionTag::changeProxy, groupName}, [self = std::weak_ptr(self_), groupName, proxyName] {
    auto action = self.lock();
    if (!action) return;
    (*action)->scope_.Spawn([](ProxiesAction* a, std::string group, std::string proxy) -> ui::Task<void> {
      // The names arrive as parameters because the coroutine frame keeps those. Captures would die
      // with the temporary lambda while the coroutine is still suspended.
      co_await a->changeProxy(std::move(group), std::move(proxy));
      a->updateGroupsDebounce(kGroupsAfterSelection);
    }(*action, groupName, proxyName));
  });
}

void ProxiesAction::syncRuleGroupProxyToGlobal(const std::string& globalGroupName) {
  auto profile = currentProfile();
  if (!profile || !profile->currentGroupName) return;
  const std::string current = *profile->currentGroupName;
  // The global group can't be its own source.
  if (current == globalGroupName || isGlobalGroup(current)) return;
  const Group* global = findGroup(globalGroupName);
  if (!global) return;
  // The current group itself is preferred, and its selected proxy comes second. If the current
  // group is Auto and GLOBAL lists Auto, GLOBAL selects Auto; if it lists only HK, which Auto has
  // selected, GLOBAL selects HK.
  if (HasMember(*global, current)) {
    updateCurrentSelectedMap(globalGroupName, current);
    return;
  }
  auto it = profile->selectedMap.find(current);
  // An empty or special selection says nothing useful for the global group, which then keeps what
  // it has.
  if (it == profile->selectedMap.end() || it->second.empty() || isSpecialProxy(it->second)) return;
  if (HasMember(*global, it->second)) updateCurrentSelectedMap(globalGroupName, it->second);
}

std::optional<std::string> ProxiesAction::fixGlobalGroupProxySelection() {
  // Runs first, so the name read next already reflects the current rule group.
  syncRuleGroupProxyToGlobal(kGlobalGroup);
  std::string name = currentSelectedName(kGlobalGroup);
  if (name.empty()) {
    const Group* global = findGroup(kGlobalGroup);
    if (!global) return std::nullopt;
    auto first = findFirstAvailableProxy(*global);
    if (!first || first->empty()) return std::nullopt;
    name = *first;
  }
  // Also repairs a stored special proxy: DIRECT becomes the first ordinary member. Only the
  // profile changes here; no core call is made, and the caller gets the resulting name.
  return updateCurrentSelectedMap(kGlobalGroup, name);
}

ui::Task<void> ProxiesAction::clearComputedGroupFixedSelection(std::string groupName) {
  const Group* group = findGroup(groupName);
  // Other group types have no automatic choice to return to, so their selection is left alone.
  if (!group || !IsComputedSelected(group->type)) co_return;
  std::string fixed = currentSelectedName(groupName);
  if (fixed.empty()) co_return;
  // Recorded before the map is cleared, because changeProxy would otherwise take the empty name as
  // its rollback. An older entry from a waiting burst is kept, being the selection from before
  // that burst.
  pending_rollback_names_.try_emplace(groupName, fixed);
  updateCurrentSelectedMap(groupName, "");
  co_await changeProxy(groupName, "", false);
}

// ---- Delay tests --------------------------------------------------------------------------

std::vector<ProxiesAction::DelayTestTarget> ProxiesAction::resolveDelayTestTargets(
    const std::vector<Proxy>& proxies, const std::optional<std::string>& testUrl) {
  const auto& groups = ref().read(groupsProvider);
  auto profile = currentProfile();
  // Without a profile, names are resolved against an empty selection map.
  const SelectedMap selected = profile ? profile->selectedMap : SelectedMap{};
  const std::string defaultUrl = realTestUrl(testUrl);
  std::vector<DelayTestTarget> targets;
  std::set<std::string> seen;
  for (const auto& proxy : proxies) {
    SelectedProxyState start;
    start.proxyName = proxy.name;
    auto real = getRealSelectedProxyState(start, groups, selected);
    if (real.proxyName.empty()) continue;
    // The URL found while resolving the proxy is offered first, and the default stands behind it.
    std::string url = ui::takeFirstValid(real.testUrl, {defaultUrl});
    std::string key = delayTestKey(url, real.proxyName);
    // Several entries can lead to the same proxy. If Auto resolves to HK and HK is listed too,
    // with the same URL, HK is tested once; with different URLs it is tested for each.
    if (!seen.insert(key).second) continue;
    targets.push_back({std::move(real.proxyName), std::move(url), std::move(key)});
  }
  return targets;
}

ui::Task<void> ProxiesAction::runDelayTest(std::shared_ptr<DelayTestJob> job, DelayTestTarget target) {
  // A test that gets its turn after the job was cancelled makes no core call and goes straight to
  // giving up its key.
  if (!job->cancelled) {
    auto delay = co_await core().getDelay(target.testUrl, target.proxyName);
    // The flag is tested again because the job can be cancelled while the answer is awaited; a
    // late delay is then dropped.
    if (delay && *delay && !job->cancelled) {
      setDelay(**delay);
    } else if (!delay) {
      // Cancels the whole job, so tests that haven't begun don't each run into the same failure.
      // Other errors affect this target alone.
      if (IsCoreUnavailable(delay.error())) job->cancelled = true;
      Print("Delay test failed for " + target.proxyName + ": " + delay.error().Text(),
            coreFailureLogLevel(delay.error()));
    }
  }
  // The key is released only if this job still holds it. cancelDelayTests empties the set, and
  // then the erase gives 0 and nothing is released a second time.
  if (job->keys.erase(target.key) > 0) ref().notifier(pendingDelayTestsProvider).release({target.key});
}

ui::Task<bool> ProxiesAction::runDelayTests(std::vector<Proxy> proxies, std::optional<std::string> testUrl) {
  auto targets = resolveDelayTestTargets(proxies, testUrl);
  // Nothing to test counts as a finished run.
  if (targets.empty()) co_return true;
  auto job = std::make_shared<DelayTestJob>();
  for (const auto& t : targets) job->keys.insert(t.key);
  delay_test_jobs_.push_back(job);
  // Acquired before the first test starts, so no release can come ahead of its acquire.
  ref().notifier(pendingDelayTestsProvider).acquire(job->keys);

  const std::weak_ptr alive(self_);
  std::vector<ui::Future<ui::Unit>> running;
  running.reserve(targets.size());
  for (auto& t : targets) running.push_back(scope_.Start(delay_test_pool_.run(runDelayTest(job, std::move(t)))));
  std::exception_ptr failure;
  // Every test is awaited even after one throws, so the cleanup below doesn't run beside tests
  // still using the job. The first exception is kept and rethrown at the end.
  for (auto& f : running) {
    try {
      co_await std::move(f);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (alive.expired()) co_return false;  // the tests ended with the action's scope

  std::erase(delay_test_jobs_, job);
  // Keys remain here when a test threw before reaching its own release. They are copied out before
  // the set is cleared.
  std::vector<std::string> left(job->keys.begin(), job->keys.end());
  job->keys.clear();
  if (!left.empty()) ref().notifier(pendingDelayTestsProvider).release(left);
  if (failure) std::rethrow_exception(failure);
  // False means the job was cancelled or the core was out of reach; a single proxy that failed its
  // test doesn't change the result.
  co_return !job->cancelled;
}

ui::Task<bool> ProxiesAction::delayTest(std::vector<Proxy> proxies, std::optional<std::string> testUrl) {
  const std::weak_ptr alive(self_);
  bool finished = co_await runDelayTests(std::move(proxies), std::move(testUrl));
  if (alive.expired()) co_return false;
  // Raised after a cancelled run too, since some delays may have been stored before the
  // cancellation. proxyDelayTest leaves this counter alone.
  ref().notifier(sortNumProvider).update([](int64_t n) { return n + 1; });
  co_return finished;
}

ui::Task<bool> ProxiesAction::proxyDelayTest(Proxy proxy, std::string testUrl) {
  co_return co_await runDelayTests({std::move(proxy)}, std::move(testUrl));
}

void ProxiesAction::setDelay(const Delay& delay) { ref().notifier(delayDataSourceProvider).setDelay(delay); }

// Calls already sent to the core are not stopped, but their answers are ignored. The jobs stay
// listed until runDelayTests has awaited their tests and removes them.
void ProxiesAction::cancelDelayTests() {
  for (auto& job : delay_test_jobs_) {
    job->cancelled = true;
    // Emptied so that tests finishing later don't release keys that the clear below has already
    // dropped.
    job->keys.clear();
  }
  ref().notifier(pendingDelayTestsProvider).clear();
}

// ---- Test URL changes ---------------------------------------------------------------------

void ProxiesAction::pruneStaleDelayCache() {
  const std::string url = effectiveTestUrl();
  const DelayMap& cache = ref().read(delayDataSourceProvider);
  // The outer key of the cache is the test URL. An empty cache, or one holding just the current
  // URL, is kept; one with both the current and an older URL is cleared entirely, current results
  // included.
  if (cache.empty() || (cache.size() == 1 && cache.begin()->first == url)) return;
  onEffectiveTestUrlChanged();
}

void ProxiesAction::onEffectiveTestUrlChanged() {
  Print("effective test url changed, refreshing delay cache");
  // Cleared before the reload is scheduled, because groupsAttempt passes this map to the core
  // controller along with the new URL.
  ref().notifier(delayDataSourceProvider).setValue(DelayMap{});
  // The core is told only once initProvider reads true and a link has been set; the groups are
  // reloaded either way.
  if (ref().read(initProvider) && Links().syncCoreTestUrl) Links().syncCoreTestUrl(ref().container());
  updateGroupsDebounce(kGroupsAfterTestUrlChange);
}

}  // namespace zelk::app
