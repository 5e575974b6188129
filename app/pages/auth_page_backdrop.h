// The narrow layout's page background: plain (near black in a dark scheme, white in a light
// one) with a band in the header colour across the top 38 % of the page. It tells its owner
// the width it was given, for content sized by the page's width.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

#include "app/widgets/colour/colour.h"

namespace zelk::app::pages {

class AuthPageBackdrop : public Gtk::Widget {
 public:
  AuthPageBackdrop();
  void setColors(colour::Color page, colour::Color band);
  void onWidth(std::function<void(int)> changed) { width_changed_ = std::move(changed); }
  static constexpr double kBandShare = 0.38;

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  colour::Color page_, band_;
  int width_ = -1;
  std::function<void(int)> width_changed_;
};

}  // namespace zelk::app::pages
