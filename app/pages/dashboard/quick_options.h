// The settings rows that a quick switch card's sheet lists: the TUN switch and its stack, the
// system proxy switch and the domains that bypass it, the VPN switch and its system proxy. Each shows the stored
// setting, follows a change made anywhere else and writes only its own field. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <string>
#include <vector>

#include "app/store/store.h"

namespace zelk::app {
struct VpnProps;
}  // namespace zelk::app

namespace zelk::app::dashboard {

Gtk::Widget* TunItem(ui::store::Container& container);
Gtk::Widget* TunStackItem(ui::store::Container& container);
Gtk::Widget* SystemProxyItem(ui::store::Container& container);
Gtk::Widget* BypassDomainItem(ui::store::Container& container);
Gtk::Widget* VpnItem(ui::store::Container& container);
// Writes one change to the VPN settings.
void WriteVpn(ui::store::Container& c, const std::function<void(VpnProps&)>& change);
// Its second line says when the local proxy's authentication keeps it from applying.
Gtk::Widget* VpnSystemProxyItem(ui::store::Container& container);

// A card's sheet body: the rows as one untitled section, over a navigator so that a row can
// open its own page inside the sheet.
Gtk::Widget* QuickOptionsBody(const std::vector<Gtk::Widget*>& rows);

}  // namespace zelk::app::dashboard
