/*
 * Resolves a name and a test URL to the proxy and URL a delay is filed under, then watches that
 * one entry. Both views go through LookupOf, so the delay and the pending flag of a key refer to
 * the same measurement.
 */
#include "app/providers/delay_views.h"

#include "app/common/utils/text.h"
#include "app/compute/group_compute.h"
#include "app/providers/app_state.h"
#include "app/providers/group_views.h"
#include "app/providers/remote_state.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

namespace {

// The proxy the name leads to and the URL its delay is stored under.
struct DelayLookup {
  std::string proxyName;
  std::string url;
};

DelayLookup LookupOf(Ref& ref, const DelayViewKey& key) {
  const std::string url = ref.watch(realTestUrlProvider(key.testUrl));
  const SelectedProxyState& state = ref.watch(realSelectedProxyStateProvider(key.proxyName));
  // A missing or blank group URL becomes empty here and falls back to the key's resolved URL;
  // otherwise the group's own URL wins, even over one given in the key.
  const std::string groupUrl = ui::Trim(state.testUrl.value_or(""));
  return DelayLookup{state.proxyName, groupUrl.empty() ? url : groupUrl};
}

}  // namespace

const ui::store::DerivedFamily<std::optional<int64_t>, DelayViewKey> delayProvider{
    "delayProvider", Lifetime::kAutoDispose, [](Ref& ref, const DelayViewKey& key) {
      DelayLookup lookup = LookupOf(ref, key);
      // The selector owns its copy of the lookup, so it can run again after this function has
      // returned.
      return ref.watch(delayDataSourceProvider, [lookup = std::move(lookup)](const DelayMap& delays) {
        const auto byUrl = delays.find(lookup.url);
        // A URL without results and a proxy without a result under it both read as none.
        if (byUrl == delays.end()) return std::optional<int64_t>();
        const auto byName = byUrl->second.find(lookup.proxyName);
        return byName == byUrl->second.end() ? std::optional<int64_t>() : byName->second;
      });
    }};

const ui::store::DerivedFamily<bool, DelayViewKey> delayTestPendingProvider{
    "delayTestPendingProvider", Lifetime::kAutoDispose, [](Ref& ref, const DelayViewKey& key) {
      const DelayLookup lookup = LookupOf(ref, key);
      // The test key is built once from the resolved pair, not from the names in the view key, so
      // a group shows the test of the proxy it leads to.
      return ref.watch(pendingDelayTestsProvider,
                       [testKey = delayTestKey(lookup.url, lookup.proxyName)](const std::set<std::string>& pending) {
                         return pending.contains(testKey);
                       });
    }};

}  // namespace zelk::app
