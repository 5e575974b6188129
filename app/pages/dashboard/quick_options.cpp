/*
 * Builds settings rows tied to a store container in both directions. A row that shows a stored
 * value reads it when built, sends a change through one of the Write helpers and is set again by a
 * listener on the provider. The helpers store a changed copy of a whole record, so fields they
 * leave alone keep their values. The stack and bypass rows write later, from a coroutine that
 * waits for a dialog or a page. The rows keep the container by reference, so it must outlive them.
 */
#include "app/pages/dashboard/quick_options.h"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include "app/common/async/async.h"
#include "app/l10n/l10n.h"
#include "app/models/patch_config.h"
#include "app/providers/config_state.h"
#include "app/widgets/inputpage/input_pages.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/navigation/navigator.h"

namespace zelk::app::dashboard {
namespace {

// Keeps the row's subscriptions alive as long as the row.
template <class Provider, class Follow>
void FollowWhileShown(Gtk::Widget& row, ui::store::Container& container, const Provider& provider, Follow follow) {
  // The subscription is on the heap because it must outlast this call. The callbacks passed in
  // hold the bare row pointer, so listening has to end with the row. The values handed to the
  // listener are dropped; follow reads the store itself.
  auto* subscription =
      new ui::store::Subscription(container.listen(provider, [follow](auto*, const auto&) { follow(); }));
  row.signal_destroy().connect([subscription] { delete subscription; });
}

void WriteTun(ui::store::Container& c, const std::function<void(Tun&)>& change) {
  // The config is read at the moment of the write and copied whole; change gets only its tun part,
  // so the rest goes back as it was read.
  c.notifier(patchVortaConfigProvider).setValue(CopyWith(c.read(patchVortaConfigProvider), [&](PatchVortaConfig& p) {
    change(p.tun);
  }));
}

void WriteNetwork(ui::store::Container& c, const std::function<void(NetworkProps&)>& change) {
  // The current record arrives const, so a copy is changed and returned: switching systemProxy
  // carries bypassDomain over untouched.
  c.notifier(networkSettingProvider).update([&](const NetworkProps& n) {
    NetworkProps next = n;
    change(next);
    return next;
  });
}

// value is called once, for the first state, and not kept; the caller must add FollowWhileShown
// for the row to track later changes. write is copied into the row's handler, the container only
// referenced.
widgets::ListItem* SwitchRow(ui::store::Container& c, std::string title, std::string description,
                             std::function<bool(ui::store::Container&)> value,
                             std::function<void(ui::store::Container&, bool)> write) {
  widgets::ListTileOptions tile;
  tile.title = std::move(title);
  tile.subtitle = std::move(description);
  auto* row = widgets::ListItem::toggle(tile, value(c), [&c, write](bool on) { write(c, on); });
  return row;
}

}  // namespace

void WriteVpn(ui::store::Container& c, const std::function<void(VpnProps&)>& change) {
  c.notifier(vpnSettingProvider).update([&](const VpnProps& v) {
    VpnProps next = v;
    change(next);
    return next;
  });
}

Gtk::Widget* TunItem(ui::store::Container& container) {
  const auto& l = AppLocalizations::of();
  auto value = [](ui::store::Container& c) { return c.read(patchVortaConfigProvider).tun.enable; };
  auto* row = SwitchRow(container, l.tun(), l.tunDesc(), value,
                        [](ui::store::Container& c, bool on) { WriteTun(c, [on](Tun& t) { t.enable = on; }); });
  // The provider holds the whole config, stack included. When something other than tun.enable
  // changed, this just sets the value already shown.
  FollowWhileShown(*row, container, patchVortaConfigProvider,
                   [row, &container, value] { row->setValue(value(container)); });
  return row;
}

Gtk::Widget* SystemProxyItem(ui::store::Container& container) {
  const auto& l = AppLocalizations::of();
  auto value = [](ui::store::Container& c) { return c.read(networkSettingProvider).systemProxy; };
  auto* row = SwitchRow(container, l.systemProxy(), l.systemProxyDesc(), value, [](ui::store::Container& c, bool on) {
    WriteNetwork(c, [on](NetworkProps& n) { n.systemProxy = on; });
  });
  FollowWhileShown(*row, container, networkSettingProvider,
                   [row, &container, value] { row->setValue(value(container)); });
  return row;
}

Gtk::Widget* VpnItem(ui::store::Container& container) {
  auto value = [](ui::store::Container& c) { return c.read(vpnSettingProvider).enable; };
  auto* row = SwitchRow(container, "VPN", AppLocalizations::of().vpnEnableDesc(), value,
                        [](ui::store::Container& c, bool on) { WriteVpn(c, [on](VpnProps& v) { v.enable = on; }); });
  FollowWhileShown(*row, container, vpnSettingProvider, [row, &container, value] { row->setValue(value(container)); });
  return row;
}

Gtk::Widget* VpnSystemProxyItem(ui::store::Container& container) {
  const auto& l = AppLocalizations::of();
  // This is the VPN record's own systemProxy, apart from the field of the same name in the network
  // settings that SystemProxyItem writes, although both rows have the same title.
  auto value = [](ui::store::Container& c) { return c.read(vpnSettingProvider).systemProxy; };
  auto subtitle = [](ui::store::Container& c) {
    const auto& t = AppLocalizations::of();
    return c.read(networkSettingProvider).authentication.enable ? t.authenticationSystemProxyDesc()
                                                                : t.systemProxyDesc();
  };
  auto* row = SwitchRow(container, l.systemProxy(), subtitle(container), value, [](ui::store::Container& c, bool on) {
    WriteVpn(c, [on](VpnProps& v) { v.systemProxy = on; });
  });
  FollowWhileShown(*row, container, vpnSettingProvider, [row, &container, value] { row->setValue(value(container)); });
  // The second line depends on the network settings, not on the VPN record, so the row needs this
  // second subscription; with the one above alone, switching authentication would leave the old
  // text standing.
  FollowWhileShown(*row, container, networkSettingProvider, [row, &container, subtitle] {
    if (Gtk::Label* line = row->tile().subtitle()) line->set_text(subtitle(container));
  });
  return row;
}

Gtk::Widget* TunStackItem(ui::store::Container& container) {
  const auto& l = AppLocalizations::of();
  widgets::ListTileOptions tile;
  tile.title = l.stackMode();
  tile.subtitle = std::string(Name(container.read(patchVortaConfigProvider).tun.stack));
  widgets::ListItem* row = widgets::ListItem::plain(tile);
  row->signal_clicked().connect([row, &container] {
    // The host is looked up on the press because the row has no parent yet while it is being
    // built.
    widgets::ModalHost* host = widgets::ModalHost::Of(*row);
    if (!host) return;
    widgets::OptionsDialogRequest<TunStack> request{AppLocalizations::of().stackMode(),
                                                    {TunStack::gvisor, TunStack::system, TunStack::mixed},
                                                    container.read(patchVortaConfigProvider).tun.stack,
                                                    [](const TunStack& s) { return std::string(Name(s)); }};
    // Host, container and request are passed as parameters, which live in the coroutine's frame
    // while the dialog is open; captures would be gone with the lambda.
    ui::Spawn([](widgets::ModalHost* h, ui::store::Container& c,
                 widgets::OptionsDialogRequest<TunStack> r) -> ui::Task<void> {
      std::optional<TunStack> chosen = co_await widgets::ShowOptionsDialog(*h, std::move(r));
      // No choice leaves the config alone. WriteTun reads the config only now, so TUN switched on
      // while the dialog was open stays on.
      if (chosen) WriteTun(c, [s = *chosen](Tun& t) { t.stack = s; });
    }(host, container, std::move(request)));
  });
  // The dialog's code never touches the row; a chosen stack reaches the second line through this
  // listener, as a change made elsewhere does.
  FollowWhileShown(*row, container, patchVortaConfigProvider, [row, &container] {
    row->tile().setSubtitle(std::string(Name(container.read(patchVortaConfigProvider).tun.stack)));
  });
  return row;
}

Gtk::Widget* BypassDomainItem(ui::store::Container& container) {
  const auto& l = AppLocalizations::of();
  widgets::ListTileOptions tile;
  tile.title = l.bypassDomain();
  tile.subtitle = l.bypassDomainDesc();
  auto* row = widgets::ListItem::plain(tile);
  // The row shows a fixed description, so it follows no provider; the stored list is read anew on
  // each press.
  row->signal_clicked().connect([row, &container] {
    const auto& t = AppLocalizations::of();
    auto* page = Gtk::make_managed<widgets::ListInputPage>(
        t.bypassDomain(), container.read(networkSettingProvider).bypassDomain, widgets::InputPageTextsOf(t));
    // PushPage runs as an argument, so the page is pushed during the press, before the coroutine's
    // body starts to wait for its result.
    ui::Spawn([](ui::Future<std::optional<std::any>> pushed, ui::store::Container& c) -> ui::Task<void> {
      std::optional<std::any> result = co_await std::move(pushed);
      if (!result) co_return;
      // The pointer form of any_cast gives null for another type instead of throwing, and nothing
      // is written then. An empty list is still a result and replaces the stored domains.
      if (auto* domains = std::any_cast<std::vector<std::string>>(&*result))
        WriteNetwork(c, [d = *domains](NetworkProps& n) { n.bypassDomain = d; });
    }(widgets::PushPage(*row, *page), container));
  });
  return row;
}

Gtk::Widget* QuickOptionsBody(const std::vector<Gtk::Widget*>& rows) {
  auto* column = widgets::generateSection(rows, std::nullopt, /*isFirst=*/true);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // No sideways scrolling, so the rows have to fit the sheet's width; a vertical bar appears only
  // when they are taller than the sheet.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_child(*column);
  scroller->set_vexpand(true);
  // The navigator has to be an ancestor of the rows, since BypassDomainItem pushes its page
  // starting from its own row.
  return Gtk::make_managed<widgets::Navigator>(*scroller);
}

}  // namespace zelk::app::dashboard
