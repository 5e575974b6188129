// ProxiesAction: the one place where proxy intents become core calls. It refreshes the group
// list (with a short bounded retry), selects proxies (in the current profile at once, then in
// the core, rolled back when the core call fails), keeps the "GLOBAL" selection usable, runs
// delay tests through a pool of at most 16 core calls with cancellation, and empties the delay
// cache when the test URL in force changes. Its state is empty: results land in the store's
// holders (groups, delays, pending tests, counters, stored profiles). Main loop only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/schedule/task_pool.h"
#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/profile.h"
#include "app/store/store.h"

namespace zelk::app {

class CoreController;

// What the action takes from parts of the UI that are wired in by the application: the test
// URL in force and the way it reaches the core. Unset members fall back as documented.
struct ProxiesActionLinks {
  // The effective test URL; unset: the store's (effectiveTestUrlProvider).
  std::function<std::string(ui::store::Container&)> effectiveTestUrl;
  // Passes the effective test URL to the core (the setup action's syncCoreTestUrl); unset:
  // the core learns it with the next applied setup.
  std::function<void(ui::store::Container&)> syncCoreTestUrl;
};

class ProxiesAction : public ui::store::Notifier<ui::Unit> {
 public:
  static constexpr size_t kMaxConcurrentDelayTests = 16;
  static constexpr const char* kGlobalGroup = "GLOBAL";

  // Process-wide links, installed once by the application (tests install their own).
  static void SetLinks(ProxiesActionLinks links);

  // Listens to the core status: leaving `connected` cancels the delay tests.
  ui::Unit Build(ui::store::Ref& ref) override;

  // Refreshes the group list from the core, retrying while it answers no groups.
  ui::Task<void> updateGroups(int maxAttempts = 3);
  // updateGroups through the global debouncer (600 ms unless given).
  void updateGroupsDebounce(std::optional<ui::Duration> duration = std::nullopt);

  // Selects the proxy in the profile at once, then in the core; a failed core call restores
  // the rollback name and shows a notice.
  ui::Task<void> changeProxy(std::string groupName, std::string proxyName, bool resetConnections = true,
                             std::optional<std::string> rollbackName = std::nullopt);
  // Shows the selection at once and sends the last of a burst to the core after 600 ms.
  void changeProxyDebounce(const std::string& groupName, const std::string& proxyName, const std::string& previousName);
  // Records the selection in the current profile; gives the name actually recorded.
  std::string updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName);
  void updateCurrentGroupName(const std::string& groupName);
  // Makes the GLOBAL selection follow the current group and never stay empty.
  std::optional<std::string> fixGlobalGroupProxySelection();
  // Frees a URL-test or fallback group from a member chosen by hand.
  ui::Task<void> clearComputedGroupFixedSelection(std::string groupName);

  // Tests the proxies (empty or no URL: the effective one), then bumps the sort counter;
  // false when the batch was cancelled.
  ui::Task<bool> delayTest(std::vector<Proxy> proxies, std::optional<std::string> testUrl = std::nullopt);
  ui::Task<bool> proxyDelayTest(Proxy proxy, std::string testUrl);
  void setDelay(const Delay& delay);
  void cancelDelayTests();

  void pruneStaleDelayCache();
  void onEffectiveTestUrlChanged();

 private:
  struct DelayTestJob {
    std::set<std::string> keys;
    bool cancelled = false;
  };
  struct DelayTestTarget {
    std::string proxyName;
    std::string testUrl;
    std::string key;
  };

  CoreController& core();
  ui::Task<ui::Result<std::vector<Group>>> groupsAttempt();
  std::string effectiveTestUrl();
  std::string realTestUrl(const std::optional<std::string>& url);
  std::optional<Profile> currentProfile();
  const Group* findGroup(const std::string& name);
  std::string currentSelectedName(const std::string& groupName);
  std::string handleGlobalGroupSpecialProxy(const std::string& groupName, const std::string& proxyName);
  void syncRuleGroupProxyToGlobal(const std::string& globalGroupName);
  ui::Task<bool> runDelayTests(std::vector<Proxy> proxies, std::optional<std::string> testUrl);
  std::vector<DelayTestTarget> resolveDelayTestTargets(const std::vector<Proxy>& proxies,
                                                       const std::optional<std::string>& testUrl);
  ui::Task<void> runDelayTest(std::shared_ptr<DelayTestJob> job, DelayTestTarget target);

  ui::TaskPool delay_test_pool_{kMaxConcurrentDelayTests};
  std::vector<std::shared_ptr<DelayTestJob>> delay_test_jobs_;
  std::map<std::string, std::string> pending_rollback_names_;
  // The global debouncer outlives the action: its calls hold this weakly.
  std::shared_ptr<ProxiesAction*> self_ = std::make_shared<ProxiesAction*>(this);
  ui::TaskScope scope_;  // last: debounced steps end with the action
};

extern const ui::store::NotifierProvider<ProxiesAction> proxiesActionProvider;

// Whether the name is the global group / one of the special proxies DIRECT and REJECT.
bool isGlobalGroup(const std::string& name);
bool isSpecialProxy(const std::string& name);
// The first member of the group that is not a special proxy.
std::optional<std::string> findFirstAvailableProxy(const Group& group);

}  // namespace zelk::app
