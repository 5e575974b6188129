/*
 * Builds the application settings page as one section of switch rows over appSettingProvider. A
 * flip goes through Toggle's writer, which copies the whole record, changes one bool in the copy
 * and stores it; the row then takes its value back from the holder, so a change made elsewhere
 * shows here too. The sheet function frames the same list for a side sheet or a pushed page.
 */
#include "app/pages/settings/application_setting_view.h"

#include "app/pages/settings/config_items.h"
#include "app/providers/config_state.h"
#include "app/widgets/list/sections.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

// The member pointer serves both directions: it is read for the selection and assigned in the copy
// being stored, so a row cannot show one field and write another. The empty icon name leaves the
// row without a leading image.
Gtk::Widget* AppToggle(ui::store::Container& s, std::string (L::*title)() const, std::string (L::*subtitle)() const,
                       bool AppSettingProps::*field) {
  return Toggle(
             appSettingProvider, Msg(title), Msg(subtitle), "", [field](const AppSettingProps& a) { return a.*field; },
             [field](AppSettingProps& a, bool on) { a.*field = on; })
      .build(s);
}

}  // namespace

Gtk::Widget* ApplicationSettingView(ui::store::Container& s) {
  std::vector<Gtk::Widget*> rows{
      AppToggle(s, &L::minimizeOnExit, &L::minimizeOnExitDesc, &AppSettingProps::minimizeOnExit),
      AppToggle(s, &L::autoLaunch, &L::autoLaunchDesc, &AppSettingProps::autoLaunch),
      AppToggle(s, &L::silentLaunch, &L::silentLaunchDesc, &AppSettingProps::silentLaunch),
      AppToggle(s, &L::autoRun, &L::autoRunDesc, &AppSettingProps::autoRun),
      AppToggle(s, &L::tabAnimation, &L::tabAnimationDesc, &AppSettingProps::isAnimateToPage),
      AppToggle(s, &L::autoCloseConnections, &L::autoCloseConnectionsDesc, &AppSettingProps::closeConnections),
      AppToggle(s, &L::onlyStatisticsProxy, &L::onlyStatisticsProxyDesc, &AppSettingProps::onlyStatisticsProxy),
      AppToggle(s, &L::autoCheckUpdate, &L::autoCheckUpdateDesc, &AppSettingProps::autoCheckUpdate),
      AppToggle(s, &L::allowInsecureCertificate, &L::allowInsecureCertificateDesc,
                &AppSettingProps::allowInsecureCertificate),
  };
  return ScrolledList(*widgets::generateSection(rows, std::nullopt, /*isFirst=*/true));
}

Gtk::Widget* ApplicationSettingSheet(ui::store::Container& s, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*ApplicationSettingView(s), l.application(), {}, type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
