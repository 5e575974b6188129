/*
 * Splits a loaded `Config` into its holders and joins them again after a change. Everything runs
 * synchronously: a holder's `set` assembles the record and notifies the config listeners before it
 * returns, so changing two parts yields two records, the first with only one change.
 */
#include "app/settings/settings_state.h"

namespace zelk::app {

SettingsState::SettingsState(const Config& c)
    : appSettingProvider(c.appSettingProps),
      windowSettingProvider(c.windowProps),
      vpnSettingProvider(c.vpnProps),
      networkSettingProvider(c.networkProps),
      themeSettingProvider(c.themeProps),
      currentProfileIdProvider(c.currentProfileId),
      overrideDnsProvider(c.overrideDns),
      proxiesStyleSettingProvider(c.proxiesStyleProps),
      patchVortaConfigProvider(c.patchVortaConfig),
      excludeSSIDsProvider(c.excludeSSIDs),
      config_(c) {
  // Attached after seeding, so the initial values trigger nothing. The lambda keeps `this`, which
  // relies on the class not being copyable.
  auto recompute = [this](const auto&) { config_.set(Assemble()); };
  appSettingProvider.listen(recompute);
  windowSettingProvider.listen(recompute);
  vpnSettingProvider.listen(recompute);
  networkSettingProvider.listen(recompute);
  themeSettingProvider.listen(recompute);
  currentProfileIdProvider.listen(recompute);
  overrideDnsProvider.listen(recompute);
  proxiesStyleSettingProvider.listen(recompute);
  patchVortaConfigProvider.listen(recompute);
  excludeSSIDsProvider.listen(recompute);
}

// A part without a line here would revert to its default in the first assembled record, and be
// saved that way.
Config SettingsState::Assemble() const {
  Config c;
  c.currentProfileId = currentProfileIdProvider.get();
  c.overrideDns = overrideDnsProvider.get();
  c.appSettingProps = appSettingProvider.get();
  c.networkProps = networkSettingProvider.get();
  c.vpnProps = vpnSettingProvider.get();
  c.themeProps = themeSettingProvider.get();
  c.proxiesStyleProps = proxiesStyleSettingProvider.get();
  c.windowProps = windowSettingProvider.get();
  c.patchVortaConfig = patchVortaConfigProvider.get();
  c.excludeSSIDs = excludeSSIDsProvider.get();
  return c;
}

}  // namespace zelk::app
