/*
 * Defines the ten settings holders and moves a whole Config into and out of them. At start
 * buildConfigOverrides splits the loaded record into one seed per holder; afterwards the settings
 * change holder by holder, and configProvider joins the current values into a Config again. The
 * two directions have to name the same fields, or a setting would be lost on the way.
 */
#include "app/providers/config_state.h"

namespace zelk::app {

using ui::store::Lifetime;

const ui::store::NotifierProvider<AppSetting> appSettingProvider{"appSettingProvider", Lifetime::kAutoDispose};
// Passes no lifetime and so takes the provider's default, unlike the other nine, which ask for
// kAutoDispose.
const ui::store::NotifierProvider<WindowSetting> windowSettingProvider{"windowSettingProvider"};
const ui::store::NotifierProvider<VpnSetting> vpnSettingProvider{"vpnSettingProvider", Lifetime::kAutoDispose};
const ui::store::NotifierProvider<NetworkSetting> networkSettingProvider{"networkSettingProvider",
                                                                         Lifetime::kAutoDispose};
const ui::store::NotifierProvider<ThemeSetting> themeSettingProvider{"themeSettingProvider", Lifetime::kAutoDispose};
const ui::store::NotifierProvider<CurrentProfileId> currentProfileIdProvider{"currentProfileIdProvider",
                                                                             Lifetime::kAutoDispose};
const ui::store::NotifierProvider<OverrideDns> overrideDnsProvider{"overrideDnsProvider", Lifetime::kAutoDispose};
const ui::store::NotifierProvider<ProxiesStyleSetting> proxiesStyleSettingProvider{"proxiesStyleSettingProvider",
                                                                                   Lifetime::kAutoDispose};
const ui::store::NotifierProvider<PatchVortaConfigSetting> patchVortaConfigProvider{"patchVortaConfigProvider",
                                                                                    Lifetime::kAutoDispose};
const ui::store::NotifierProvider<ExcludeSSIDs> excludeSSIDsProvider{"excludeSSIDsProvider", Lifetime::kAutoDispose};

// Every part is watched and not just read once, so a change in any of the ten holders makes the
// joined record out of date.
const ui::store::DerivedProvider<Config> configProvider{"configProvider", Lifetime::kAutoDispose,
                                                        [](ui::store::Ref& ref) {
                                                          // The record starts from its defaults. A field added
                                                          // to Config but not assigned here would keep its
                                                          // default whatever the user chose, and would be
                                                          // saved that way.
                                                          Config c;
                                                          c.currentProfileId = ref.watch(currentProfileIdProvider);
                                                          c.overrideDns = ref.watch(overrideDnsProvider);
                                                          c.appSettingProps = ref.watch(appSettingProvider);
                                                          c.networkProps = ref.watch(networkSettingProvider);
                                                          c.vpnProps = ref.watch(vpnSettingProvider);
                                                          c.themeProps = ref.watch(themeSettingProvider);
                                                          c.proxiesStyleProps = ref.watch(proxiesStyleSettingProvider);
                                                          c.windowProps = ref.watch(windowSettingProvider);
                                                          c.patchVortaConfig = ref.watch(patchVortaConfigProvider);
                                                          c.excludeSSIDs = ref.watch(excludeSSIDsProvider);
                                                          return c;
                                                        }};

// Mirrors the assignments in configProvider: an overrideDns of true in the loaded record seeds its
// holder, and the joined record then reads true again. A new setting needs a line in both places.
// The order of the list differs from the assignments above and is the one the header promises.
std::vector<ui::store::Override> buildConfigOverrides(const Config& config) {
  using ui::store::OverrideWithValue;
  return {
      OverrideWithValue(appSettingProvider, config.appSettingProps),
      OverrideWithValue(windowSettingProvider, config.windowProps),
      OverrideWithValue(vpnSettingProvider, config.vpnProps),
      OverrideWithValue(networkSettingProvider, config.networkProps),
      OverrideWithValue(themeSettingProvider, config.themeProps),
      OverrideWithValue(currentProfileIdProvider, config.currentProfileId),
      OverrideWithValue(overrideDnsProvider, config.overrideDns),
      OverrideWithValue(proxiesStyleSettingProvider, config.proxiesStyleProps),
      OverrideWithValue(patchVortaConfigProvider, config.patchVortaConfig),
      OverrideWithValue(excludeSSIDsProvider, config.excludeSSIDs),
  };
}

}  // namespace zelk::app

// These definitions answer the extern template declarations in the header, line for line. A type
// declared there but missing here would leave its users with undefined symbols at link time. They
// stand outside zelk::app because an explicit instantiation has to be written in a namespace that
// encloses the template, and Notifier lives in zelk::ui::store.
template class zelk::ui::store::Notifier<zelk::app::AppSettingProps>;
// Holding needs its own line, since instantiating one class template does not instantiate the
// members of another that it builds on.
template class zelk::app::Holding<zelk::app::AppSettingProps>;
template class zelk::ui::store::Notifier<zelk::app::WindowProps>;
template class zelk::app::Holding<zelk::app::WindowProps>;
template class zelk::ui::store::Notifier<zelk::app::VpnProps>;
template class zelk::app::Holding<zelk::app::VpnProps>;
template class zelk::ui::store::Notifier<zelk::app::NetworkProps>;
template class zelk::app::Holding<zelk::app::NetworkProps>;
template class zelk::ui::store::Notifier<zelk::app::ThemeProps>;
template class zelk::app::Holding<zelk::app::ThemeProps>;
template class zelk::ui::store::Notifier<zelk::app::ProxiesStyleProps>;
template class zelk::app::Holding<zelk::app::ProxiesStyleProps>;
template class zelk::ui::store::Notifier<zelk::app::PatchVortaConfig>;
template class zelk::app::Holding<zelk::app::PatchVortaConfig>;
// The key is the state type and not the holder, so any other holder of a string list shares this
// code. The bool and optional id holders have no such lines and are instantiated where they are
// used.
template class zelk::ui::store::Notifier<std::vector<std::string>>;
template class zelk::app::Holding<std::vector<std::string>>;
