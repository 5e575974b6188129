// The start gate "/": a plain background in the surface colour while the panel session comes
// back (the cached remote configuration, the API address, the token, the cached account),
// then the home shell when a token is stored, else the sign-in page. Its route is replaced,
// so the gate never shows again. Main loop only.
#pragma once

#include <gtkmm/box.h>

#include <functional>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/page_router.h"
#include "app/panel/panel_account.h"

namespace zelk::app::pages {

class GatePage : public Page {
 public:
  // `route` takes "/home" or "/login" once the resolution ended.
  GatePage(PanelAccount& account, std::function<void(std::string)> route);
  Gtk::Widget& widget() override { return root_; }

 private:
  ui::Task<void> Resolve();

  PanelAccount& account_;
  std::function<void(std::string)> route_;
  Gtk::Box root_;
  bool navigated_ = false;
  ui::TaskScope scope_;  // last: the resolution ends with the page
};

}  // namespace zelk::app::pages
