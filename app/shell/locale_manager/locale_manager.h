// LocaleManager: loads the catalogue again whenever the language setting changes (the
// desktop's locale while the setting follows the system), and keeps the store's loaded locale
// equal to the locale that the localisation has actually loaded. The store follows after the
// current frame, and only with the latest locale seen, so that a burst of changes ends in one
// update and no holder changes while a frame is being built; the window's texts rebuild from
// the loaded locale. Lives as long as the root of the UI. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/store/store.h"

namespace zelk::app {

using CurrentLocale = std::function<std::optional<std::string>()>;
// The desktop's locale name ("ru_RU.UTF-8"), none when it has none.
using DesktopLocale = std::function<std::optional<std::string>()>;

class LocaleManager {
 public:
  // Looks at the locale at once. currentLocale: where the loaded locale is read; unset: the
  // application's localisation. desktopLocale: what a setting that follows the system loads.
  explicit LocaleManager(ui::store::Container& container, CurrentLocale currentLocale = {},
                         DesktopLocale desktopLocale = {});
  LocaleManager(const LocaleManager&) = delete;
  LocaleManager& operator=(const LocaleManager&) = delete;

  // To be called whenever the localisation may have loaded another locale.
  void didChangeDependencies();
  // Nothing reaches the store afterwards. Idempotent.
  void dispose() {
    mounted_ = false;
    setting_sub_.reset();
  }
  bool mounted() const { return mounted_; }

 private:
  ui::Task<void> PublishAfterFrame(std::optional<std::string> locale);
  void OnLanguageSetting(const std::optional<std::string>& setting);

  ui::store::Container& container_;
  CurrentLocale current_locale_;
  DesktopLocale desktop_locale_;
  std::optional<std::string> setting_;  // the language setting last loaded
  ui::store::Subscription setting_sub_;
  std::optional<std::string> last_;  // the last locale seen
  bool mounted_ = true;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
