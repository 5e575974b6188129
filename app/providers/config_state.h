// The user's settings in the store: one holder per part of the application configuration,
// seeded at start from the loaded Config, and the derived Config they join into (the record
// the preferences store saves).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/providers/app_state.h"
#include "app/settings/config.h"

namespace zelk::app {

class AppSetting : public Holding<AppSettingProps> {};
class WindowSetting : public Holding<WindowProps> {};
class VpnSetting : public Holding<VpnProps> {};
class NetworkSetting : public Holding<NetworkProps> {};
class ThemeSetting : public Holding<ThemeProps> {};
class CurrentProfileId : public Holding<std::optional<int64_t>> {};
class OverrideDns : public Holding<bool> {};
class ProxiesStyleSetting : public Holding<ProxiesStyleProps> {};
class PatchVortaConfigSetting : public Holding<PatchVortaConfig> {};
class ExcludeSSIDs : public Holding<std::vector<std::string>> {};

extern const ui::store::NotifierProvider<AppSetting> appSettingProvider;
extern const ui::store::NotifierProvider<WindowSetting> windowSettingProvider;
extern const ui::store::NotifierProvider<VpnSetting> vpnSettingProvider;
extern const ui::store::NotifierProvider<NetworkSetting> networkSettingProvider;
extern const ui::store::NotifierProvider<ThemeSetting> themeSettingProvider;
extern const ui::store::NotifierProvider<CurrentProfileId> currentProfileIdProvider;
extern const ui::store::NotifierProvider<OverrideDns> overrideDnsProvider;
extern const ui::store::NotifierProvider<ProxiesStyleSetting> proxiesStyleSettingProvider;
extern const ui::store::NotifierProvider<PatchVortaConfigSetting> patchVortaConfigProvider;
extern const ui::store::NotifierProvider<ExcludeSSIDs> excludeSSIDsProvider;

// The ten settings joined, field for field.
extern const ui::store::DerivedProvider<Config> configProvider;

// Start-up seeds of the ten holders, in the order appSetting, windowSetting, vpnSetting,
// networkSetting, themeSetting, currentProfileId, overrideDns, proxiesStyleSetting,
// patchVortaConfig, excludeSSIDs. A holder rebuilt later starts again from the loaded value.
std::vector<ui::store::Override> buildConfigOverrides(const Config& config);

}  // namespace zelk::app
