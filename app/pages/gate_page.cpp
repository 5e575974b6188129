/*
 * Shows an empty box in the surface colour while a coroutine started by the constructor awaits the
 * session, then passes "/home" or "/login" to the route callback.
 */
#include "app/pages/gate_page.h"

#include "app/pages/page_style.h"
#include "app/widgets/colour/colour.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {

GatePage::GatePage(PanelAccount& account, std::function<void(std::string)> route)
    : account_(account), route_(std::move(route)), root_(Gtk::Orientation::VERTICAL) {
  InstallPageCss("gate", ".zk-splash { background-color: " + widgets::CssColor(widgets::Scheme().surface) + "; }");
  root_.add_css_class("zk-splash");
  root_.set_hexpand(true);
  root_.set_vexpand(true);
  widgets::SetAccessibleName(root_, "splash");
  scope_.Spawn(Resolve());
}

ui::Task<void> GatePage::Resolve() {
  const bool signedIn = co_await account_.resolveStartOnce();
  if (navigated_) co_return;
  // Set before the callback runs, so a route is given at most once.
  navigated_ = true;
  route_(signedIn ? "/home" : "/login");
}

}  // namespace zelk::app::pages
