// Campus network mode: while on, the kernel patch settings carry a hosts map from each proxy
// server's domain to an address (the service's campus lines, else lookups on behalf of the
// carrier line the user picked) with DNS use-hosts on, so the core connects to those addresses
// whatever its resolvers answer; the user's override-DNS is held off so the profile's DNS stays.
// The mode survives restarts in three preferences, is re-established at start-up and refreshed
// after each subscription download. Every change restarts the core, whose new configuration
// then carries the map. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/http/http_client.h"
#include "app/pages/campus/campus_hosts.h"
#include "app/prefs/preferences.h"
#include "app/providers/app_state.h"
#include "app/store/store.h"

namespace zelk::app::campus {

// The carrier line: auto sends no client subnet.
enum class CampusOperator { automatic, telecom, unicom, mobile };
inline constexpr CampusOperator kCampusOperators[] = {CampusOperator::automatic, CampusOperator::telecom,
                                                      CampusOperator::unicom, CampusOperator::mobile};
// "CampusOperator.auto" and so on.
std::string TextForm(CampusOperator op);
std::string Label(CampusOperator op);
std::optional<std::string> ClientSubnet(CampusOperator op);

class CampusOperatorState : public Holding<CampusOperator> {};
class CampusNetworkEnabledState : public Holding<bool> {};
// In memory only: every run starts with auto.
extern const ui::store::NotifierProvider<CampusOperatorState> campusOperatorProvider;
extern const ui::store::NotifierProvider<CampusNetworkEnabledState> campusNetworkEnabledProvider;

inline constexpr const char* kCampusEnabledKey = "campus_network_enabled";
inline constexpr const char* kCampusManagedKeysKey = "campus_managed_hosts_keys";
inline constexpr const char* kCampusPreUseHostsKey = "campus_pre_use_hosts";

struct CampusLinks {
  // Unset: the process's preferences.
  Preferences* prefs = nullptr;
  // The remote configuration, cached or fetched. Unset: the one the store holds.
  std::function<ui::Task<std::optional<RemoteConfig>>(ui::store::Container&)> remoteConfig;
  // The client of the lookups. Unset: one of the process's, kept for its life.
  HttpClient* http = nullptr;
  DohResolvers resolvers;
  // Restarts the core after a change. Unset: the core action's restart.
  std::function<ui::Task<ui::Result<bool>>(ui::store::Container&)> restartCore;
  // Downloads the current subscription again. Unset: the profiles action's update.
  std::function<ui::Task<void>(ui::store::Container&, Profile)> updateProfile;
};
// Process-wide, installed once by the application (tests install their own).
void SetCampusLinks(CampusLinks links);

// The managed domains: those the mode wrote last, trimmed, without empties and repeats.
std::vector<std::string> LoadManagedHostKeys(Preferences& prefs);
void SaveManagedHostKeys(Preferences& prefs, const std::vector<std::string>& keys);

// On: the flag holder says so, or (the older form) use-hosts and override-DNS are both on.
bool IsCampusEnabled(ui::store::Container& container);
// From the preferences: "1" on, "0" off, else managed keys stored, else the older form.
bool IsCampusEnabledStored(ui::store::Container& container);

// Writes the mode into the settings and preferences: on with the campus hosts, or off.
void ApplyCampusNetworkEnabled(ui::store::Container& container, bool enabled, const StringMap& hosts = {});

// The campus hosts of the current carrier: the remote lines, else the current profile's server
// domains looked up. Fails with the user's message when there is no subscription, no domain or
// no address.
ui::Task<ui::Result<StringMap>> ResolveCampusHosts(ui::store::Container& container);
// Enabling and disabling as the card's switch does (without its dialogs): the settings, the
// core restarted, then (enabling) the subscription downloaded again.
ui::Task<ui::Result<void>> EnableCampusNetwork(ui::store::Container& container);
ui::Task<ui::Result<void>> DisableCampusNetwork(ui::store::Container& container);
// After a subscription download: when on and the hosts changed, applies them and restarts the
// core; true only then.
ui::Task<ui::Result<bool>> RefreshHostsIfEnabled(ui::store::Container& container);
// Start-up: the flag holder from the preferences, the older form converted; nothing is sent.
void MigrateLegacyOverrideDns(ui::store::Container& container);

}  // namespace zelk::app::campus
