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

// The holders' bases of these state types are compiled once, in config_state.cpp: every unit of the UI
// reads these holders, and each compiled their Build and comparison again.
extern template class zelk::ui::store::Notifier<zelk::app::AppSettingProps>;
extern template class zelk::app::Holding<zelk::app::AppSettingProps>;
extern template class zelk::ui::store::Notifier<zelk::app::WindowProps>;
extern template class zelk::app::Holding<zelk::app::WindowProps>;
extern template class zelk::ui::store::Notifier<zelk::app::VpnProps>;
extern template class zelk::app::Holding<zelk::app::VpnProps>;
extern template class zelk::ui::store::Notifier<zelk::app::NetworkProps>;
extern template class zelk::app::Holding<zelk::app::NetworkProps>;
extern template class zelk::ui::store::Notifier<zelk::app::ThemeProps>;
extern template class zelk::app::Holding<zelk::app::ThemeProps>;
extern template class zelk::ui::store::Notifier<zelk::app::ProxiesStyleProps>;
extern template class zelk::app::Holding<zelk::app::ProxiesStyleProps>;
extern template class zelk::ui::store::Notifier<zelk::app::PatchVortaConfig>;
extern template class zelk::app::Holding<zelk::app::PatchVortaConfig>;
extern template class zelk::ui::store::Notifier<std::vector<std::string>>;
extern template class zelk::app::Holding<std::vector<std::string>>;
