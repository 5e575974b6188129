/*
 * Turns the campus mode on and off and keeps the store's settings and three preferences in step
 * with it. Enabling and refreshing both go through Resolve, which takes the remote lines or else
 * looks up the current profile's server domains, then through ApplyCampusNetworkEnabled, which
 * writes the hosts map, and then restart the core. The stored list of managed domains links these
 * calls: it tells the mode's own entries from the user's when the map is rebuilt or cleared.
 * MigrateLegacyOverrideDns fills the in-memory flag from the preferences, so it belongs before the
 * first use of IsCampusEnabled.
 */
#include "app/pages/campus/campus_mode.h"

#include <algorithm>

#include "app/actions/profiles/profiles_action.h"
#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/core/actions/core_action.h"
#include "app/core/controller/core_controller.h"
#include "app/l10n/l10n.h"
#include "app/models/patch_config.h"
#include "app/paths/app_path.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/remote_state.h"

namespace zelk::app::campus {

const ui::store::NotifierProvider<CampusOperatorState> campusOperatorProvider{"campusOperatorProvider"};
const ui::store::NotifierProvider<CampusNetworkEnabledState> campusNetworkEnabledProvider{
    "campusNetworkEnabledProvider"};

namespace {

CampusLinks& Links() {
  static CampusLinks links;
  return links;
}
Preferences& Prefs() { return Links().prefs ? *Links().prefs : preferences(); }
HttpClient& Http() {
  if (Links().http) return *Links().http;
  static HttpClient* client = new HttpClient();  // kept for the process: its connections stay open
  return *client;
}

std::string TrimmedText(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool HasKey(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// StringMap is a plain list of pairs, so the uniqueness of keys rests on this search: a known key
// keeps its place and gets the new value, a new one goes to the end.
void PutEntry(StringMap& map, const std::string& key, const std::string& value) {
  for (auto& [k, v] : map)
    if (k == key) {
      v = value;
      return;
    }
  map.emplace_back(key, value);
}

StringMap Without(const StringMap& map, const std::vector<std::string>& keys) {
  StringMap out;
  for (const auto& entry : map)
    if (!HasKey(keys, entry.first)) out.push_back(entry);
  return out;
}

// Takes copies to sort, so that order does not count. RefreshHostsIfEnabled needs this: rebuilding
// the map puts the campus entries after the user's, which may not be where they stood.
bool SameEntries(StringMap a, StringMap b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

void WritePatch(ui::store::Container& c, bool useHosts, StringMap hosts) {
  c.notifier(patchVortaConfigProvider).setValue(CopyWith(c.read(patchVortaConfigProvider), [&](PatchVortaConfig& p) {
    p.dns.useHosts = useHosts;
    p.hosts = std::move(hosts);
  }));
}

void EnsureOverrideDnsOff(ui::store::Container& c, const char* why) {
  if (!c.read(overrideDnsProvider)) return;
  c.notifier(overrideDnsProvider).setValue(false);
  ui::commonPrint().log(why, ui::PrintLevel::warning);
}

ui::Task<std::optional<RemoteConfig>> RemoteConfigOf(ui::store::Container& c) {
  if (Links().remoteConfig) co_return co_await Links().remoteConfig(c);
  co_return c.read(remoteConfigProvider);
}

ui::Task<ui::Result<bool>> RestartCore(ui::store::Container& c) {
  if (Links().restartCore) co_return co_await Links().restartCore(c);
  co_return co_await c.notifier(coreActionProvider).restartCore();
}

// Null when no profile is current. The pointer may reach into the store's list, so callers copy
// the profile before a co_await, during which the list can change.
const Profile* CurrentProfile(ui::store::Container& c) {
  const std::optional<int64_t> id = c.read(currentProfileIdProvider);
  return id ? getProfile(c.read(profilesProvider), *id) : nullptr;
}

// The server domains of the profile: its stored text scanned, else the core's parse of it.
ui::Task<std::vector<std::string>> ServerDomainsOf(ui::store::Container& c, Profile profile) {
  if (auto path = appPath().getProfilePathForId(profile.id)) {
    std::string text;
    if (FILE* f = std::fopen(path->c_str(), "rb")) {
      char buffer[8192];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
      std::fclose(f);
    }
    // A blank or unreadable file, a failed scan and a scan without domains all go on to the core's
    // parse.
    if (!TrimmedText(text).empty()) {
      auto scanned = ServerDomainsFromText(text);
      if (scanned && !scanned->empty()) co_return std::move(*scanned);
    }
  }
  CoreController* core = c.read(coreHandlerProvider);
  if (!core) co_return std::vector<std::string>{};
  auto parsed = co_await core->getConfig(profile.id);
  if (!parsed) co_return std::vector<std::string>{};
  co_return ServerDomainsFromParsed(*parsed);
}

// The campus hosts, or none with the reason the mode cannot be switched on.
ui::Task<ui::Result<StringMap>> Resolve(ui::store::Container& c, bool failWithMessages) {
  const auto& l = AppLocalizations::of();
  std::optional<RemoteConfig> remote = co_await RemoteConfigOf(c);
  const std::optional<std::string> subnet = ClientSubnet(c.read(campusOperatorProvider));
  StringMap hosts = remote ? CampusHostsFromConfig(*remote) : StringMap{};
  if (!hosts.empty()) co_return hosts;
  const Profile* profile = CurrentProfile(c);
  // RefreshHostsIfEnabled asks for empty messages because it drops the error; the failure itself
  // is the same.
  if (!profile) co_return ui::Fail(ui::Error::State(failWithMessages ? l.noFoundSubscription() : ""));
  std::vector<std::string> domains = co_await ServerDomainsOf(c, *profile);
  if (domains.empty()) co_return ui::Fail(ui::Error::State(failWithMessages ? l.failedToExtractDomain() : ""));
  hosts = co_await BuildHostsFromDomains(Http(), Links().resolvers, std::move(domains), subnet);
  // Fails only when no domain at all got an address; with some resolved, the others are merely
  // missing from the map.
  if (hosts.empty()) co_return ui::Fail(ui::Error::State(failWithMessages ? l.domainIpResolutionFailed() : ""));
  co_return hosts;
}

}  // namespace

std::string TextForm(CampusOperator op) {
  switch (op) {
    case CampusOperator::automatic:
      return "CampusOperator.auto";
    case CampusOperator::telecom:
      return "CampusOperator.telecom";
    case CampusOperator::unicom:
      return "CampusOperator.unicom";
    case CampusOperator::mobile:
      return "CampusOperator.mobile";
  }
  return "";
}

std::string Label(CampusOperator op) {
  const auto& l = AppLocalizations::of();
  switch (op) {
    case CampusOperator::automatic:
      return l.campusOperatorAuto();
    case CampusOperator::telecom:
      return l.campusOperatorTelecom();
    case CampusOperator::unicom:
      return l.campusOperatorUnicom();
    case CampusOperator::mobile:
      return l.campusOperatorMobile();
  }
  return "";
}

std::optional<std::string> ClientSubnet(CampusOperator op) {
  switch (op) {
    case CampusOperator::automatic:
      return std::nullopt;
    case CampusOperator::telecom:
      return "202.96.128.0/24";
    case CampusOperator::unicom:
      return "123.123.123.0/24";
    case CampusOperator::mobile:
      return "211.136.192.0/24";
  }
  return std::nullopt;
}

void SetCampusLinks(CampusLinks links) { Links() = std::move(links); }

// Blank or malformed text gives an empty list, the same as nothing recorded, and callers act on
// that: switching off then clears the whole map. For example [" a.example ", "a.example", 7, ""]
// loads as a.example alone.
std::vector<std::string> LoadManagedHostKeys(Preferences& prefs) {
  std::vector<std::string> keys;
  const std::optional<std::string> stored = prefs.getString(kCampusManagedKeysKey);
  if (!stored || TrimmedText(*stored).empty()) return keys;
  ui::Json list = ui::ParseJsonOrDiscarded(*stored);
  if (list.is_discarded() || !list.is_array()) return keys;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    const std::string key = TrimmedText(item.get<std::string>());
    if (!key.empty() && !HasKey(keys, key)) keys.push_back(key);
  }
  return keys;
}

void SaveManagedHostKeys(Preferences& prefs, const std::vector<std::string>& keys) {
  if (keys.empty()) {
    (void)prefs.remove(kCampusManagedKeysKey);
    return;
  }
  (void)prefs.setString(kCampusManagedKeysKey, ui::Json(keys).dump());
}

bool IsCampusEnabled(ui::store::Container& c) {
  if (c.read(campusNetworkEnabledProvider)) return true;
  return c.read(patchVortaConfigProvider).dns.useHosts && c.read(overrideDnsProvider);
}

bool IsCampusEnabledStored(ui::store::Container& c) {
  const std::optional<std::string> flag = Prefs().getString(kCampusEnabledKey);
  if (flag == "1") return true;
  // An explicit "0" has to decide before the checks below: with the mode off the user may still
  // turn on both use-hosts and override-DNS, and that must not read as the mode being on.
  if (flag == "0") return false;
  if (!LoadManagedHostKeys(Prefs()).empty()) return true;
  return c.read(patchVortaConfigProvider).dns.useHosts && c.read(overrideDnsProvider);
}

void ApplyCampusNetworkEnabled(ui::store::Container& c, bool enabled, const StringMap& campus) {
  Preferences& prefs = Prefs();
  if (enabled) {
    EnsureOverrideDnsOff(c, "campus: force overrideDns=false to preserve split routing");
    const std::vector<std::string> managed = LoadManagedHostKeys(prefs);
    const PatchVortaConfig& patch = c.read(patchVortaConfigProvider);
    // Recorded only when absent. A refresh comes here with the mode already on, and would
    // otherwise store the mode's own use-hosts value over the user's earlier one.
    if (!prefs.getString(kCampusPreUseHostsKey))
      (void)prefs.setString(kCampusPreUseHostsKey, patch.dns.useHosts ? "1" : "0");
    // The entries written last time go before the new ones come in, so a domain no longer served
    // drops out. With a.example managed, u.example the user's and b.example the new campus host,
    // the map becomes u.example, b.example.
    StringMap hosts = Without(patch.hosts, managed);
    for (const auto& [domain, address] : campus) PutEntry(hosts, domain, address);
    WritePatch(c, true, std::move(hosts));
    std::vector<std::string> keys;
    for (const auto& entry : campus) keys.push_back(entry.first);
    SaveManagedHostKeys(prefs, keys);
    (void)prefs.setString(kCampusEnabledKey, "1");
    c.notifier(campusNetworkEnabledProvider).setValue(true);
    return;
  }
  const std::vector<std::string> managed = LoadManagedHostKeys(prefs);
  const PatchVortaConfig& patch = c.read(patchVortaConfigProvider);
  // With nothing recorded every entry goes: none can be told from the mode's own.
  StringMap hosts = managed.empty() ? StringMap{} : Without(patch.hosts, managed);
  const std::optional<std::string> before = prefs.getString(kCampusPreUseHostsKey);
  // Use-hosts goes off only when it was recorded as off and no entry is left: with "0" recorded
  // and one user entry remaining it stays on, so that entry stays in effect.
  const bool useHosts = !before || *before == "1" || !hosts.empty();
  WritePatch(c, useHosts, std::move(hosts));
  // Left on together with use-hosts, override-DNS would make IsCampusEnabled report the mode as on
  // through its older form.
  if (c.read(overrideDnsProvider)) c.notifier(overrideDnsProvider).setValue(false);
  (void)prefs.remove(kCampusPreUseHostsKey);
  SaveManagedHostKeys(prefs, {});
  (void)prefs.setString(kCampusEnabledKey, "0");
  c.notifier(campusNetworkEnabledProvider).setValue(false);
}

ui::Task<ui::Result<StringMap>> ResolveCampusHosts(ui::store::Container& c) { return Resolve(c, true); }

ui::Task<ui::Result<void>> EnableCampusNetwork(ui::store::Container& c) {
  ui::Result<StringMap> hosts = co_await ResolveCampusHosts(c);
  if (!hosts) co_return ui::Fail(hosts.error());
  // Nothing is written until the hosts are known, so a failed lookup leaves the settings as they
  // were. A restart that fails afterwards returns its error with the mode still written as on.
  ApplyCampusNetworkEnabled(c, true, *hosts);
  if (auto restarted = co_await RestartCore(c); !restarted) co_return ui::Fail(restarted.error());
  // The subscription again, so that its nodes are taken at the pinned addresses; its failure
  // changes nothing of the mode.
  if (const Profile* profile = CurrentProfile(c); profile && !profile->url.empty()) {
    Profile copy = *profile;
    if (Links().updateProfile) {
      co_await Links().updateProfile(c, copy);
    } else {
      (void)co_await c.notifier(profilesActionProvider).updateProfile(copy);
    }
  }
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<void>> DisableCampusNetwork(ui::store::Container& c) {
  ApplyCampusNetworkEnabled(c, false);
  if (auto restarted = co_await RestartCore(c); !restarted) co_return ui::Fail(restarted.error());
  co_return ui::Result<void>{};
}

// False covers the mode being off, hosts that could not be had and an unchanged map; an error
// comes only from the restart. A failed lookup keeps the addresses already in the map.
ui::Task<ui::Result<bool>> RefreshHostsIfEnabled(ui::store::Container& c) {
  if (!IsCampusEnabledStored(c)) co_return false;
  ui::Result<StringMap> hosts = co_await Resolve(c, false);
  if (!hosts) co_return false;
  const StringMap& current = c.read(patchVortaConfigProvider).hosts;
  // Builds the map just as ApplyCampusNetworkEnabled would and compares it first, since applying
  // it means a core restart.
  StringMap candidate = Without(current, LoadManagedHostKeys(Prefs()));
  for (const auto& [domain, address] : *hosts) PutEntry(candidate, domain, address);
  if (SameEntries(current, candidate)) co_return false;
  ApplyCampusNetworkEnabled(c, true, *hosts);
  if (auto restarted = co_await RestartCore(c); !restarted) co_return ui::Fail(restarted.error());
  co_return true;
}

void MigrateLegacyOverrideDns(ui::store::Container& c) {
  // Evaluated before anything is written, because the older form is recognised by override-DNS
  // still being on, which the last step clears.
  const bool on = IsCampusEnabledStored(c);
  c.notifier(campusNetworkEnabledProvider).setValue(on);
  if (!on) return;
  Preferences& prefs = Prefs();
  if (prefs.getString(kCampusEnabledKey) != "1") (void)prefs.setString(kCampusEnabledKey, "1");
  const StringMap& hosts = c.read(patchVortaConfigProvider).hosts;
  // With no list recorded, every host present is taken over as the mode's own, so a later
  // switch-off removes them all and a refresh replaces them.
  if (LoadManagedHostKeys(prefs).empty() && !hosts.empty()) {
    std::vector<std::string> keys;
    for (const auto& entry : hosts) keys.push_back(entry.first);
    SaveManagedHostKeys(prefs, keys);
  }
  EnsureOverrideDnsOff(c, "campus migrate: cleared residual overrideDns (keep subscription DNS)");
}

}  // namespace zelk::app::campus
