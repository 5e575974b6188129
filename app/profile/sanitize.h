// Keeping a profile's document consistent with what the UI stores beside it: the user's rules
// as kernel rule lines (dropping those that cannot work), custom proxy groups that refer only
// to names the subscription has (pulling in the subscription groups they need, never left
// empty), and provider caches confined to the profile's own directory.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/models/patch_config.h"

namespace zelk::app {

struct SanitizedRuleLines {
  std::vector<std::string> lines;
  int64_t skipped = 0;
  bool operator==(const SanitizedRuleLines&) const = default;
};
SanitizedRuleLines sanitizeRuleLines(const std::vector<Rule>& rules);

struct SanitizedProxyGroups {
  bool changed = false;
  int64_t droppedRefs = 0;
  std::vector<ProxyGroup> groups;            // the custom groups after sanitising
  ui::Json proxyGroups = ui::Json::array();  // the document's "proxy-groups"
  int64_t retainedSubscriptionGroups = 0;
};
SanitizedProxyGroups sanitizeCustomProxyGroups(const std::vector<ProxyGroup>& groups, const ui::Json& config);

// The document's groups by trimmed name, in first-seen order (a later one replaces the value).
std::vector<std::pair<std::string, ui::Json>> collectSubscriptionGroupsByName(const ui::Json& config);
std::set<std::string> collectProxyProviderNamesFromRawConfig(const ui::Json& config);

// Sets every provider's "path" under section ("proxy-providers" or "rule-providers") to its
// cache in the profile's layout, moving a cache of the older naming there.
void confineProviders(ui::Json& document, const std::string& section, const std::string& directoryWord,
                      const std::string& profilesDir, int64_t profileId);

}  // namespace zelk::app
