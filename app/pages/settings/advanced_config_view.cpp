/*
 * Builds a scrolled list of five entries, each of which opens another settings page in a sheet.
 * Nothing is built for a page until its entry is opened: each row holds a callback that receives
 * the sheet type chosen at that time and creates the page with it. The sheet variant wraps the
 * same list in a titled frame.
 */
#include "app/pages/settings/advanced_config_view.h"

#include "app/pages/settings/added_rules_view.h"
#include "app/pages/settings/config_items.h"
#include "app/pages/settings/dns_view.h"
#include "app/pages/settings/network_view.h"
#include "app/pages/settings/on_demand_view.h"
#include "app/pages/settings/scripts_view.h"
#include "app/widgets/list/sections.h"

namespace zelk::app::settings_pages {

Gtk::Widget* AdvancedConfigView(ui::store::Container& s) {
  const auto& l = AppLocalizations::of();
  // The callbacks keep the store by reference, so it must outlive these rows; the sheet type is
  // passed in because it is known only when the row is pressed.
  std::vector<Gtk::Widget*> entries{
      OpenRow(
          l.network(), l.networkDesc(), "network-vpn-symbolic", 400,
          [&s](widgets::SheetType t) { return NetworkSheet(s, t); },
          /*blur=*/false),
      OpenRow(
          l.onDemand(), l.onDemandDesc(), "network-wireless-symbolic", 400,
          [&s](widgets::SheetType t) { return OnDemandSheet(s, t); }, /*blur=*/false),
      OpenRow(
          "DNS", l.dnsDesc(), "network-server-symbolic", 400, [&s](widgets::SheetType t) { return DnsSheet(s, t); },
          /*blur=*/false),
      OpenRow(
          l.addedRules(), l.controlGlobalAddedRules(), "view-list-symbolic", 400,
          [&s](widgets::SheetType t) { return AddedRulesSheet(s, t); }, /*blur=*/false),
      OpenRow(
          l.script(), l.overrideScript(), "text-x-script-symbolic", 400,
          [&s](widgets::SheetType t) { return ScriptsSheet(s, t); },
          /*blur=*/false),
  };
  return ScrolledList(*widgets::generateSection(entries, std::nullopt, /*isFirst=*/true));
}

Gtk::Widget* AdvancedConfigSheet(ui::store::Container& s, widgets::SheetType type) {
  const auto& l = AppLocalizations::of();
  return widgets::AdaptiveSheetScaffold(*AdvancedConfigView(s), l.advancedConfig(), {}, type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
