// The narrow layout's page background: plain (near black in a dark scheme, white in a light
// one) with a band in the header colour across the top 38 % of the page. It sizes the form's
// card by the page's width.
#pragma once

#include <gtkmm/widget.h>

#include "app/store/store.h"
#include "app/widgets/colour/colour.h"

namespace zelk::app::pages {

class AuthPageBackdrop : public Gtk::Widget {
 public:
  AuthPageBackdrop();
  ~AuthPageBackdrop() override { card_width_.disconnect(); }
  void setColors(colour::Color page, colour::Color band);
  // The band in the header shade of the chosen primary colour, the page in the scheme's
  // brightness, from now on.
  void followPrimaryColour(ui::store::Container& container);
  // The form's card follows the page's width: 90 % of it, 400 at most (set after the layout
  // pass that measured it).
  void sizeCard(Gtk::Widget& card);
  static constexpr double kBandShare = 0.38;

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  colour::Color page_, band_;
  int width_ = -1;
  Gtk::Widget* card_ = nullptr;
  sigc::connection card_width_;
  ui::store::Subscription primary_sub_;
};

}  // namespace zelk::app::pages
