/*
 * Joins the language setting to the loaded catalogue, and the catalogue to the store. A changed
 * setting loads the catalogue and then goes through didChangeDependencies, the same way in as for
 * a locale loaded elsewhere. That method notes the locale and starts a task which publishes it on
 * a later turn of the loop.
 */
#include "app/shell/locale_manager/locale_manager.h"

#include <chrono>

#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"

namespace zelk::app {

LocaleManager::LocaleManager(ui::store::Container& container, CurrentLocale currentLocale, DesktopLocale desktopLocale)
    : container_(container), current_locale_(std::move(currentLocale)), desktop_locale_(std::move(desktopLocale)) {
  if (!current_locale_) current_locale_ = [] { return AppLocalizations::of().locale(); };
  // The start-up loaded the setting in force now; only its changes load again.
  setting_ = container_.read(appSettingProvider).locale;
  setting_sub_ = container_.listen(appSettingProvider, [this](const AppSettingProps*, const AppSettingProps& next) {
    OnLanguageSetting(next.locale);
  });
  didChangeDependencies();
}

void LocaleManager::OnLanguageSetting(const std::optional<std::string>& setting) {
  // The listener is called for changes to other application settings too; without this comparison
  // each would load the catalogue again.
  if (!mounted_ || setting == setting_) return;
  setting_ = setting;
  AppLocalizations::load(localeForSetting(setting, desktop_locale_ ? desktop_locale_() : std::nullopt));
  didChangeDependencies();
}

void LocaleManager::didChangeDependencies() {
  std::optional<std::string> locale = current_locale_();
  // Nothing has been seen at the start, so if no locale is loaded then, nothing is published.
  if (last_ == locale) return;
  last_ = locale;
  scope_.Spawn(PublishAfterFrame(std::move(locale)));
}

ui::Task<void> LocaleManager::PublishAfterFrame(std::optional<std::string> locale) {
  co_await ui::Delay(std::chrono::milliseconds(0));  // after the frame that saw the change
  // If "ru" and then "en" are seen before the loop turns, two tasks wake: the first finds "en"
  // noted and leaves, the second publishes it.
  if (!mounted_ || last_ != locale) co_return;       // a newer locale came in between
  container_.notifier(loadedLocaleProvider).setValue(std::move(locale));
}

}  // namespace zelk::app
