// The profile sanitisers over a subscription document: the user's custom groups (its "custom"
// list, else groups naming its own entries) are confined to names the document has, never
// left empty; provider caches land inside the profile's directory; rule lines drop only what
// cannot work. Before that, the downloaded bytes go through the subscription decoder, which
// lets only a configuration text out.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "app/common/print/print.h"
#include "app/configcrypt/config_reader.h"
#include "app/configcrypt/config_writer.h"
#include "app/profile/sanitize.h"
#include "fuzz/check.h"

namespace {

using zelk::app::ProxyGroup;
using zelk::ui::Json;

std::vector<ProxyGroup> CustomGroups(const Json& doc) {
  std::vector<ProxyGroup> out;
  // A custom list is used even when it ends up empty; entries that fromJson refuses are left out,
  // so the result can be shorter than the list.
  if (auto it = doc.find("custom"); it != doc.end() && it->is_array()) {
    for (const auto& g : *it) {
      if (auto group = ProxyGroup::fromJson(g)) out.push_back(*group);
    }
    return out;
  }
  // Without a list: one group naming every group and proxy of the document, plus strangers.
  ProxyGroup g;
  g.name = "Mine";
  std::vector<std::string> names{"PASS", "DIRECT"};
  for (const auto& [name, group] : zelk::app::collectSubscriptionGroupsByName(doc)) names.push_back(name);
  g.proxies = names;
  // A provider name the document is unlikely to have gives the sanitiser a reference to drop.
  g.use = std::vector<std::string>{"nowhere"};
  out.push_back(g);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static initialiser runs once per process, ahead of the first decryptConfigBytes call, so
  // the log level and the key file variable are in place by then.
  static const bool quiet = [] {
    zelk::ui::commonPrint().SetStderrLevel(zelk::ui::PrintLevel::error);
    ::setenv("ZELKCLOUD_CONFIG_KEYS", ZELK_FUZZ_SOURCE_DIR "/core/configcrypt/config-keys.json", 1);
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string plain = zelk::app::decryptConfigBytes(bytes, std::string("fuzz-user"), 1800000000);
  ZELK_FUZZ_CHECK(plain.empty() || zelk::app::isValidConfigText(plain), "only a configuration text comes out");
  // The sanitisers get the raw input, not the decoded text, so the fuzzer can shape documents
  // directly without passing the decoder first.
  Json doc = Json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return 0;

  auto custom = doc.is_object() ? CustomGroups(doc) : std::vector<ProxyGroup>{};
  auto r = zelk::app::sanitizeCustomProxyGroups(custom, doc);
  ZELK_FUZZ_CHECK(r.groups.size() == custom.size(), "one sanitised group per custom group");
  ZELK_FUZZ_CHECK(r.proxyGroups.is_array(), "proxy-groups is a list");
  // Together with the next check this bounds the list: 2 custom groups and 3 retained ones allow 2
  // to 5 entries.
  ZELK_FUZZ_CHECK(r.proxyGroups.size() >= r.groups.size(), "the custom groups are written");
  ZELK_FUZZ_CHECK(r.proxyGroups.size() <= r.groups.size() + static_cast<size_t>(r.retainedSubscriptionGroups),
                  "only retained subscription groups are written");
  auto providers = zelk::app::collectProxyProviderNamesFromRawConfig(doc);
  for (size_t i = 0; i < r.groups.size(); ++i) {
    const auto& g = r.groups[i];
    ZELK_FUZZ_CHECK(g.id == custom[i].id && g.name == custom[i].name, "groups keep their identity");
    // An include flag counts as a source of members although it lists no names; an absent flag
    // reads as false and an empty list counts as nothing.
    bool members = (g.proxies && !g.proxies->empty()) || (g.use && !g.use->empty()) || g.includeAll.value_or(false) ||
                   g.includeAllProxies.value_or(false) || g.includeAllProviders.value_or(false);
    ZELK_FUZZ_CHECK(members, "no group is left empty");
    if (g.use) {
      for (const auto& u : *g.use) ZELK_FUZZ_CHECK(providers.contains(u), "use names providers only");
    }
  }
  // Sanitising must settle in one pass: its own output, run against the same document, has no
  // reference left to drop.
  auto again = zelk::app::sanitizeCustomProxyGroups(r.groups, doc);
  ZELK_FUZZ_CHECK(again.droppedRefs == 0, "a sanitised group loses nothing more");

  Json confined = doc;
  const std::string dir = "/nonexistent-profiles-fuzz";
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    zelk::app::confineProviders(confined, section, "proxies", dir, 42);
    // confined is not const, so indexing an absent section would insert it; contains has to come
    // first.
    if (!confined.is_object() || !confined.contains(section) || !confined[section].is_object()) continue;
    for (const auto& [name, p] : confined[section].items()) {
      if (!p.is_object() || (p.contains("type") && p["type"] == "inline")) continue;
      // The part /providers/42/proxies/ has 22 characters and the file name 32, so with the 26 of
      // dir a path has 26 + 22 + 32 = 80. The 42 is the number passed to confineProviders.
      ZELK_FUZZ_CHECK(p.contains("path") && p["path"].is_string() &&
                          p["path"].get<std::string>().starts_with(dir + "/providers/42/proxies/") &&
                          p["path"].get<std::string>().size() == dir.size() + 22 + 32,
                      "every cache lies inside the profile's directory");
    }
  }

  if (doc.is_object() && doc.contains("rules") && doc["rules"].is_array()) {
    std::vector<zelk::app::Rule> rules;
    for (const auto& line : doc["rules"]) {
      if (line.is_string()) rules.push_back(zelk::app::Rule::parse(line.get<std::string>(), 1));
    }
    auto lines = zelk::app::sanitizeRuleLines(rules);
    // Lines that are not strings never enter rules, so they are outside this sum: 5 parsed rules
    // with 2 skipped must leave 3 lines.
    ZELK_FUZZ_CHECK(lines.lines.size() + static_cast<size_t>(lines.skipped) == rules.size(),
                    "every rule is kept or counted");
  }
  return 0;
}
