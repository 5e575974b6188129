// The loading overlay of the home shell: the pages dimmed (black at 30 %), in the centre a
// card in the surface colour (radius 16) with a progress ring and "Getting line...". Clicks
// on the card are swallowed; a click on the dimmed area runs `dismiss`.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <functional>

#include "app/widgets/progress/circle_loading.h"

namespace zelk::app::pages {

class LoadingOverlay : public Gtk::Box {
 public:
  explicit LoadingOverlay(std::function<void()> dismiss);
  Gtk::Box& card() { return card_; }

 private:
  std::function<void()> dismiss_;
  Gtk::Box card_{Gtk::Orientation::VERTICAL};
  widgets::CommonCircleLoading ring_;
  Gtk::Label message_;
};

}  // namespace zelk::app::pages
