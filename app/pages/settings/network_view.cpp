/*
 * Builds the network settings as two sections of rows, each row bound to a provider in the store.
 * The system rows read and write NetworkProps, the rows from networkOptionsItems PatchVortaConfig.
 * Toggles, options, lists and texts are given a getter and a setter and then built against the
 * store; the guard interval row is put together by hand, since its value passes through a seconds
 * dialog with its own limits. NetworkSheet wraps the finished list in the sheet frame.
 */
#include "app/pages/settings/network_view.h"

#include <gtkmm/box.h>

#include <algorithm>

#include "app/common/async/async.h"
#include "app/common/utils/text.h"
#include "app/pages/settings/config_items.h"
#include "app/providers/config_state.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;
// Limits in seconds, both inclusive. The dialog's validator and the clamp on writing share them,
// so the two cannot drift apart.
constexpr int64_t kMinGuard = 5;
constexpr int64_t kMaxGuard = 600;

// Reads the state at each call, so the subtitle shows the duration stored now and not the one from
// when the row was built.
std::string GuardText(Store& s) {
  return std::to_string(s.read(networkSettingProvider).proxyGuardDuration) + " " + L::of().seconds();
}

Gtk::Widget* ProxyGuardIntervalItem(Store& s) {
  widgets::ListTileOptions tile;
  tile.title = L::of().proxyGuardInterval();
  tile.subtitle = GuardText(s);
  tile.leading = RowIcon("security-medium-symbolic");
  auto* row = widgets::ListItem::plain(tile);
  // The callback ignores the value it is given: GuardText reads the provider again, which keeps
  // the format of the subtitle in one place.
  FollowSelection<int64_t>(*row, s,
                           Select(networkSettingProvider, [](const NetworkProps& n) { return n.proxyGuardDuration; }),
                           [row, &s](const int64_t&) { row->tile().setSubtitle(GuardText(s)); });
  row->signal_clicked().connect([row, &s] {
    const auto& l = L::of();
    // Built at the click, so the dialog starts from the duration stored at that moment.
    widgets::InputDialogRequest r =
        SecondsRequest(l.proxyGuardInterval(), s.read(networkSettingProvider).proxyGuardDuration,
                       l.proxyGuardInterval(), [](int64_t n) -> std::optional<std::string> {
                         // 5 and 600 pass; 4 and 601 get the description of the range as their
                         // message.
                         if (n < kMinGuard || n > kMaxGuard) return L::of().proxyGuardIntervalDesc();
                         return std::nullopt;
                       });
    AskText(*row, std::move(r), [&s](std::string text) {
      // Text that gives no number leaves the state untouched. The clamp holds the range at the
      // write itself, whatever the validator let through: 3 would be stored as 5 and 900 as 600.
      if (auto n = ParseInteger(text))
        WriteState(s, networkSettingProvider,
                   [n](NetworkProps& p) { p.proxyGuardDuration = std::clamp(*n, kMinGuard, kMaxGuard); });
    });
  });
  // The row exists whether the guard is on or off; the flag decides only about showing it, so the
  // page need not be rebuilt on a switch.
  return ShownWhile<bool>(s, row,
                          Select(networkSettingProvider, [](const NetworkProps& n) { return n.enableProxyGuard; }),
                          [](const bool& on) { return on; });
}

// The clear mode has no case of its own and takes its label from the default, as would a mode
// added later without a case here.
std::string InterfaceModeLabel(const InterfaceNameMode& mode) {
  const auto& l = L::of();
  switch (mode) {
    case InterfaceNameMode::follow:
      return l.interfaceNameModeFollow();
    case InterfaceNameMode::custom:
      return l.interfaceNameModeCustom();
    default:
      return l.interfaceNameModeClear();
  }
}

}  // namespace

std::vector<Gtk::Widget*> networkOptionsItems(Store& s) {
  auto& patch = patchVortaConfigProvider;
  // Built ahead of the list because it goes in wrapped by ShownWhile. The setter trims, so " eth0
  // " is stored as "eth0" and blank input as an empty name.
  Gtk::Widget* name = Text(
                          patch, Msg(&L::interfaceName), "network-wired-symbolic", 64,
                          [](const PatchVortaConfig& p) { return p.interfaceName; },
                          [](PatchVortaConfig& p, const std::string& v) { p.interfaceName = ui::Trim(v); })
                          .build(s);
  // The order here is the order on the page. Choosing another interface mode writes the mode
  // alone, so a custom name stays stored while its row is hidden and is there again when the
  // custom mode returns.
  return {
      Toggle(
          patch, Msg(&L::tun), Msg(&L::tunDesc), "network-vpn-symbolic",
          [](const PatchVortaConfig& p) { return p.tun.enable; },
          [](PatchVortaConfig& p, bool on) { p.tun.enable = on; })
          .build(s),
      Options<TunStack>(
          patch, Msg(&L::stackMode), "view-grid-symbolic", {TunStack::gvisor, TunStack::system, TunStack::mixed},
          [](const TunStack& t) { return std::string(Name(t)); }, [](const PatchVortaConfig& p) { return p.tun.stack; },
          [](PatchVortaConfig& p, TunStack v) { p.tun.stack = v; })
          .build(s),
      Options<InterfaceNameMode>(
          patch, Msg(&L::interfaceNameMode), "network-transmit-symbolic",
          {InterfaceNameMode::clear, InterfaceNameMode::follow, InterfaceNameMode::custom}, InterfaceModeLabel,
          [](const PatchVortaConfig& p) { return p.interfaceNameMode; },
          [](PatchVortaConfig& p, InterfaceNameMode v) { p.interfaceNameMode = v; })
          .build(s),
      ShownWhile<bool>(
          s, name,
          Select(patch, [](const PatchVortaConfig& p) { return p.interfaceNameMode == InterfaceNameMode::custom; }),
          [](const bool& on) { return on; }),
  };
}

Gtk::Widget* NetworkListView(Store& s) {
  auto& net = networkSettingProvider;
  std::vector<Gtk::Widget*> system{
      Toggle(
          net, Msg(&L::systemProxy), Msg(&L::systemProxyDesc), "preferences-system-network-symbolic",
          [](const NetworkProps& n) { return n.systemProxy; }, [](NetworkProps& n, bool on) { n.systemProxy = on; })
          .build(s),
      Toggle(
          net, Msg(&L::proxyGuard), Msg(&L::proxyGuardDesc), "security-high-symbolic",
          [](const NetworkProps& n) { return n.enableProxyGuard; },
          [](NetworkProps& n, bool on) { n.enableProxyGuard = on; })
          .build(s),
      ProxyGuardIntervalItem(s),
      List(
          net, Msg(&L::bypassDomain), Msg(&L::bypassDomainDesc), "list-remove-all-symbolic", 512,
          [](const NetworkProps& n) { return n.bypassDomain; },
          [](NetworkProps& n, const std::vector<std::string>& v) { n.bypassDomain = v; })
          .build(s),
  };
  const auto& l = L::of();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->append(*widgets::generateSection(system, l.system(), /*isFirst=*/true));
  column->append(*widgets::generateSection(networkOptionsItems(s), l.options()));
  return ScrolledList(*column);
}

Gtk::Widget* NetworkSheet(Store& s, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*NetworkListView(s), l.network(), {}, type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
