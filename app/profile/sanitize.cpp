/*
 * Fits custom rules and proxy groups to a subscription configuration and points provider files
 * into the profiles directory. Rules that are not injectable are counted and left out. For groups,
 * the names the configuration defines are gathered first, then the subscription groups that custom
 * groups reach are kept, and last the references to unknown names are dropped. The configuration
 * is only read there; confineProviders instead edits its document in place and may move a cached
 * file on disk.
 */
#include "app/profile/sanitize.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "app/common/crypto/crypto.h"
#include "app/common/utils/text.h"
#include "app/profile/profile_paths.h"

namespace zelk::app {
namespace {

// A value as the text it names: itself for a text, "" for null, its JSON otherwise.
std::string TextForm(const ui::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  // A number or boolean used as a name becomes its JSON text, such as 123. Invalid UTF-8 is
  // replaced, since the strict default would throw.
  return v.dump(-1, ' ', false, ui::Json::error_handler_t::replace);
}

// Allowed as targets even when the configuration declares no proxies.
const std::vector<std::string> kBaseTargets = {"DIRECT", "REJECT"};

}  // namespace

SanitizedRuleLines sanitizeRuleLines(const std::vector<Rule>& rules) {
  SanitizedRuleLines out;
  for (const auto& rule : rules) {
    if (rule.isInjectable()) {
      out.lines.push_back(rule.rawValue());
    } else {
      ++out.skipped;
    }
  }
  return out;
}

std::vector<std::pair<std::string, ui::Json>> collectSubscriptionGroupsByName(const ui::Json& config) {
  std::vector<std::pair<std::string, ui::Json>> out;
  if (!config.is_object()) return out;
  auto groups = config.find("proxy-groups");
  if (groups == config.end() || !groups->is_array()) return out;
  for (const auto& g : *groups) {
    if (!g.is_object()) continue;
    auto name = g.find("name");
    if (name == g.end() || name->is_null()) continue;
    std::string key = ui::Trim(TextForm(*name));
    if (key.empty()) continue;
    // A repeated name keeps its first place but takes the later content: A1, B, A2 gives A2, B.
    auto at = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (at != out.end()) {
      at->second = g;
    } else {
      out.emplace_back(key, g);
    }
  }
  return out;
}

std::set<std::string> collectProxyProviderNamesFromRawConfig(const ui::Json& config) {
  std::set<std::string> out;
  if (!config.is_object()) return out;
  auto providers = config.find("proxy-providers");
  if (providers == config.end() || !providers->is_object()) return out;
  for (const auto& [name, value] : providers->items()) out.insert(name);
  return out;
}

SanitizedProxyGroups sanitizeCustomProxyGroups(const std::vector<ProxyGroup>& groups, const ui::Json& config) {
  SanitizedProxyGroups out;
  if (groups.empty()) return out;

  std::set<std::string> known(kBaseTargets.begin(), kBaseTargets.end());
  if (config.is_object()) {
    if (auto proxies = config.find("proxies"); proxies != config.end() && proxies->is_array()) {
      for (const auto& p : *proxies) {
        if (!p.is_object()) continue;
        auto name = p.find("name");
        if (name == p.end() || name->is_null()) continue;
        std::string n = ui::Trim(TextForm(*name));
        if (!n.empty()) known.insert(n);
      }
    }
  }
  auto subscription = collectSubscriptionGroupsByName(config);
  std::map<std::string, const ui::Json*> byName;
  // The pointers refer into subscription, so that vector must not change while byName is in use.
  for (const auto& [name, g] : subscription) byName[name] = &g;
  auto providers = collectProxyProviderNamesFromRawConfig(config);
  std::set<std::string> custom;
  for (const auto& g : groups) custom.insert(g.name);

  // A custom group hides a subscription group of the same name, and so does a proxy or base
  // target; only the remaining subscription groups are followed.
  auto wanted = [&](const std::string& n) { return !custom.contains(n) && !known.contains(n) && byName.contains(n); };
  std::vector<std::string> pending;
  for (const auto& g : groups) {
    if (!g.proxies) continue;
    for (const auto& n : *g.proxies) {
      if (wanted(n)) pending.push_back(n);
    }
  }
  std::vector<std::string> retainedOrder;
  std::set<std::string> retained;
  // Walks from group to group, starting at the custom references. If Auto lists Fallback and
  // Fallback lists Auto, Auto is already retained when it comes up again, so the cycle ends.
  while (!pending.empty()) {
    std::string n = std::move(pending.back());
    pending.pop_back();
    if (retained.contains(n)) continue;
    retained.insert(n);
    retainedOrder.push_back(n);
    const ui::Json& g = *byName.at(n);
    auto members = g.find("proxies");
    if (members == g.end() || !members->is_array()) continue;
    for (const auto& m : *members) {
      std::string t = TextForm(m);
      if (!t.empty() && wanted(t) && !retained.contains(t)) pending.push_back(t);
    }
  }

  auto allowed = [&](const std::string& n) { return known.contains(n) || custom.contains(n) || retained.contains(n); };
  bool altered = false;
  for (const auto& g : groups) {
    ProxyGroup next = g;
    bool changed = false;
    if (g.proxies) {
      std::vector<std::string> kept;
      for (const auto& n : *g.proxies) {
        if (allowed(n)) {
          kept.push_back(n);
        } else {
          ++out.droppedRefs;
          changed = true;
        }
      }
      next.proxies = std::move(kept);
    }
    if (g.use) {
      std::vector<std::string> kept;
      for (const auto& n : *g.use) {
        if (providers.contains(n)) {
          kept.push_back(n);
        } else {
          ++out.droppedRefs;
          changed = true;
        }
      }
      next.use = std::move(kept);
    }
    bool includes = next.includeAll.value_or(false) || next.includeAllProxies.value_or(false) ||
                    next.includeAllProviders.value_or(false);
    // A group left without members gets DIRECT, unless an include flag is set: proxies [gone] with
    // no use becomes [DIRECT], with one dropped reference.
    if ((!next.proxies || next.proxies->empty()) && (!next.use || next.use->empty()) && !includes) {
      next.proxies = std::vector<std::string>{"DIRECT"};
      changed = true;
    }
    altered = altered || changed;
    out.groups.push_back(changed ? std::move(next) : g);
  }

  // Subscription groups go first, in the configuration's order and not in the order of discovery.
  for (const auto& [name, g] : subscription) {
    if (retained.contains(name) && !custom.contains(name)) out.proxyGroups.push_back(g);
  }
  for (const auto& g : out.groups) {
    ui::Json j = g.toJson();
    for (const char* key : {"profileId", "id", "order"}) j.erase(key);
    out.proxyGroups.push_back(std::move(j));
  }
  out.retainedSubscriptionGroups = static_cast<int64_t>(retained.size());
  // Retained groups count as a change even when the custom groups stayed as they were, since
  // proxyGroups then holds more than those.
  out.changed = altered || !retained.empty();
  return out;
}

void confineProviders(ui::Json& document, const std::string& section, const std::string& directoryWord,
                      const std::string& profilesDir, int64_t profileId) {
  if (!document.is_object()) return;
  auto providers = document.find(section);
  if (providers == document.end() || !providers->is_object()) return;
  for (auto& [name, provider] : providers->items()) {
    if (!provider.is_object()) continue;
    if (auto type = provider.find("type"); type != provider.end() && type->is_string() && *type == "inline") continue;
    auto url = provider.find("url");
    bool hasUrl = url != provider.end() && url->is_string() && !url->get_ref<const std::string&>().empty();
    // The name is part of the identity, so two providers with one URL get separate files. Without
    // a URL the identity is, for example, proxy-providers/x.
    std::string identity = hasUrl ? name + "@" + url->get<std::string>() : section + "/" + name;
    std::string path = getProvidersFilePathInner(profilesDir, profileId, directoryWord, identity);
    if (hasUrl) {
      // The legacy name is the MD5 of the URL alone, in the same directory. If two providers share
      // that URL, the first one to lack its new file takes the old one.
      std::string legacy = (std::filesystem::path(path).parent_path() / ui::Md5Hex(url->get<std::string>())).string();
      migrateLegacyProviderFile(legacy, path);
    }
    // Overwrites a path the document gave, so the file location does not depend on it.
    provider["path"] = path;
  }
}

}  // namespace zelk::app
