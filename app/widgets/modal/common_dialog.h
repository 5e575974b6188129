// CommonDialog: the frame of every dialog. A title, the content in a box exactly
// min(max(W - 40, 0), 300) wide and at most min(H - 40, 500) high for a window W x H
// (scrolling unless the content scrolls itself), and a row of action buttons, on a surface with
// corners of 28.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <optional>
#include <string>
#include <vector>

#include "app/widgets/card/info_header.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::widgets {

class CommonDialog : public Gtk::Box, public WindowSized {
 public:
  // Takes the content and the actions (managed widgets).
  CommonDialog(const std::string& title, Gtk::Widget& child, std::vector<Gtk::Widget*> actions = {},
               std::optional<Insets> padding = std::nullopt, bool overrideScroll = false);

  void fitWindow(int width, int height) override;
  Gtk::ScrolledWindow* scroller() { return scroller_; }
  Gtk::Widget& contentBox() { return *content_box_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Gtk::Widget* content_box_ = nullptr;
  Gtk::ScrolledWindow* scroller_ = nullptr;
  Gtk::Widget& child_;
  bool override_scroll_;
};

}  // namespace zelk::app::widgets
