/*
 * Routes every named proxy of a configuration through one extra hop, the landing proxy picked in a
 * separate JSON document. The active entry is looked up first, and with none chosen, none matching
 * or no server address the configuration comes back as it was. Otherwise each named proxy gets a
 * companion entry that dials through it, and the groups are rewritten to offer the companions. The
 * proxy and group lists are edited as copies and put back at the end, so a failure never yields a
 * half-changed configuration.
 */
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "app/actions/setup/setup_action.h"
#include "app/common/json/json_parse.h"

namespace zelk::app {
namespace {

constexpr const char* kDefaultLandingLabel = "落地代理";
constexpr const char* kDefaultLandingProtocol = "socks5";
constexpr int64_t kDefaultLandingPort = 1080;

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A value used as text: a string as it is, anything else in its JSON form; absent is empty.
std::string AsText(const Json* value) {
  if (!value || value->is_null()) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

const Json* Member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number is cut to its whole part, so 1080.9 gives 1080. A string counts only if stoll consumes
// all of it: "443" gives 443, while "443x" stops after 3 of 4 characters and falls back to the
// default.
int64_t LandingPort(const Json* value) {
  if (value && value->is_number()) {
    const double port = value->get<double>();
    if (std::isfinite(port)) return static_cast<int64_t>(port);
  }
  if (value && value->is_string()) {
    const std::string text = value->get<std::string>();
    size_t used = 0;
    try {
      const long long port = std::stoll(text, &used);
      if (used == text.size()) return port;
    } catch (const std::exception&) {
      // not a number: the default
    }
  }
  return kDefaultLandingPort;
}

// Unlike AsText, this treats a number or any other non-string as empty, so the caller sees it as
// not set.
std::string NonEmptyText(const Json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

// The configuration's list under the key: a new one when absent, a failure when it is no list.
ui::Result<Json> ListOf(const Json& config, const char* key) {
  const Json* list = Member(config, key);
  if (!list || list->is_null()) return Json::array();
  if (!list->is_array()) return ui::Fail(ui::Error::Format(std::string("\"") + key + "\" is not a list"));
  return *list;
}

}  // namespace

ui::Result<Json> injectLandingProxy(Json config, const std::string& document) {
  Json doc = ui::ParseJsonOrDiscarded(document);
  if (doc.is_discarded() || !doc.is_object())
    return ui::Fail(ui::Error::Format("landing proxy document is not an object"));
  const Json* active = Member(doc, "activeId");
  if (!active || active->is_null()) return config;
  if (!active->is_string()) return ui::Fail(ui::Error::Format("\"activeId\" is not a text"));
  if (active->get<std::string>().empty()) return config;
  const Json* items = Member(doc, "items");
  const Json* entry = nullptr;
  if (items && items->is_array()) {
    for (const Json& item : *items) {
      const Json* id = item.is_object() ? Member(item, "id") : nullptr;
      // Compares JSON values, type included: an active id "1" does not match an item whose id is
      // the number 1. The first match wins.
      if (id && *id == *active) {
        entry = &item;
        break;
      }
    }
  }
  if (!entry) return config;
  const std::string server = AsText(Member(*entry, "ip"));
  if (server.empty()) return config;
  std::string label = NonEmptyText(Member(*entry, "label"));
  if (label.empty()) label = kDefaultLandingLabel;
  const Json* protocolValue = Member(*entry, "protocol");
  const std::string protocol =
      protocolValue && !protocolValue->is_null() ? AsText(protocolValue) : kDefaultLandingProtocol;
  const int64_t port = LandingPort(Member(*entry, "port"));
  const std::string username = NonEmptyText(Member(*entry, "username"));
  const std::string password = NonEmptyText(Member(*entry, "password"));

  // Checked only here, so a configuration of any shape passes through untouched while no landing
  // proxy is in use.
  if (!config.is_object()) return ui::Fail(ui::Error::Format("configuration is not an object"));
  auto proxies = ListOf(config, "proxies");
  if (!proxies) return ui::Fail(proxies.error());
  auto groups = ListOf(config, "proxy-groups");
  if (!groups) return ui::Fail(groups.error());

  // The names are copied out before the loop below appends to the same list, so the new entries
  // are not chained again.
  std::vector<std::string> names;
  for (const Json& proxy : *proxies) {
    const Json* name = proxy.is_object() ? Member(proxy, "name") : nullptr;
    if (name && name->is_string()) names.push_back(name->get<std::string>());
  }
  std::map<std::string, std::string> chainOf;
  Json chains = Json::array();
  for (const std::string& name : names) {
    // With proxy "A" and label "L" the new entry is named "A → L" and has "A" as its dialer-proxy.
    const std::string chain = name + " → " + label;
    Json landing = {{"name", chain}, {"type", protocol}, {"server", server}, {"port", port}, {"dialer-proxy", name}};
    if (!username.empty()) landing["username"] = username;
    if (!password.empty()) landing["password"] = password;
    proxies->push_back(std::move(landing));
    chainOf.emplace(name, chain);
    chains.push_back(chain);
  }
  // Added after the chains, so GLOBAL has a member even when no proxy has a name.
  chains.push_back("DIRECT");

  bool hasGlobal = false;
  for (Json& group : *groups) {
    if (!group.is_object()) continue;
    const bool global = UpperAscii(AsText(Member(group, "name"))) == "GLOBAL";
    hasGlobal = hasGlobal || global;
    auto members = group.find("proxies");
    if (members == group.end() || !members->is_array()) continue;
    if (global) {
      // GLOBAL is rebuilt rather than edited: ["A", "Auto", "REJECT"] with the one proxy "A"
      // becomes ["A → L", "DIRECT", "REJECT"].
      Json next = chains;
      for (const Json& member : *members) {
        if (member.is_string() && UpperAscii(member.get<std::string>()) == "REJECT") next.push_back(member);
      }
      *members = std::move(next);
      continue;
    }
    for (Json& member : *members) {
      if (!member.is_string()) continue;
      // Other groups keep their order and size. Members that are not names from the proxy list,
      // such as other groups or DIRECT, stay as they are.
      auto chain = chainOf.find(member.get<std::string>());
      if (chain != chainOf.end()) member = chain->second;
    }
  }
  if (!hasGlobal) groups->push_back({{"name", "GLOBAL"}, {"type", "select"}, {"proxies", chains}});
  config["proxies"] = std::move(*proxies);
  config["proxy-groups"] = std::move(*groups);
  return config;
}

}  // namespace zelk::app
