// The dashboard's round connect button: one press starts the proxy, the next stops it. It is
// offered while the core is initialised, its link connected and connecting possible (proxy
// nodes, or already running); its look says which (the stopped or the running palette, the
// rocket or the bolt, "Click to connect" or "Click to disconnect"). Under it, while
// connecting is blocked, the reason. Around the disk its aura (ConnectAura) glows in the
// palette's accent, and moves while the button is ready and the dashboard in front.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <vector>

#include "app/pages/connect_aura.h"
#include "app/store/store.h"

namespace zelk::app::pages {

class ConnectButton : public Gtk::Box {
 public:
  // `onTap` gets the running state the button showed when it was pressed.
  ConnectButton(ui::store::Container& container, std::function<void(bool running)> onTap);
  Gtk::Button& disk() { return disk_; }
  ConnectAura& aura() { return aura_; }
  bool running() const { return running_; }

 private:
  void Refresh();
  // Scales the icon and the label down together until they fit inside the disk's padding.
  void FitFace();

  ui::store::Container& container_;
  std::function<void(bool)> on_tap_;
  Gtk::Overlay square_;  // the aura, the disk in its middle
  ConnectAura aura_;
  Gtk::Button disk_;
  Gtk::Box face_{Gtk::Orientation::VERTICAL};
  Gtk::Image icon_;
  Gtk::Label label_, blocked_;
  bool running_ = false;
  std::vector<ui::store::Subscription> subscriptions_;
};

}  // namespace zelk::app::pages
