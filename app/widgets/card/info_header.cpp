/*
 * Lays out a header row: icon and label in an expanding inner row, then the actions at the end. It
 * also holds the inset helpers, which CommonCard uses for its own margins. Theme sizes are read in
 * the constructor and not again afterwards.
 */
#include "app/widgets/card/info_header.h"

#include <gtkmm/image.h>

#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/text/tooltip_text.h"

namespace zelk::app::widgets {

// Margins are whole pixels, so each side is rounded to the nearest: 13.6 becomes 14.
void ApplyInsets(Gtk::Widget& w, const Insets& i) {
  w.set_margin_start(static_cast<int>(std::lround(i.left)));
  w.set_margin_top(static_cast<int>(std::lround(i.top)));
  w.set_margin_end(static_cast<int>(std::lround(i.right)));
  w.set_margin_bottom(static_cast<int>(std::lround(i.bottom)));
}

Insets BaseInfoEdgeInsets() { return Insets::all(Theme().mAp(16)); }

InfoHeader::InfoHeader(Info info, std::vector<Gtk::Widget*> actions, std::optional<Insets> padding)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8) {
  Insets p = padding.value_or(BaseInfoEdgeInsets());
  // With actions, the default 16 above and below shrinks to 8, both before scaling.
  if (!actions.empty()) {
    p.top -= Theme().mAp(8);
    p.bottom -= Theme().mAp(8);
  }
  ApplyInsets(*this, p);
  auto* labelRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  labelRow->set_hexpand(true);
  if (info.iconName) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(*info.iconName);
    icon->add_css_class("on-surface-variant");
    labelRow->append(*icon);
  }
  auto* label = Gtk::make_managed<TooltipText>(MeasuredText{info.label, Texts().titleSmall, 1, std::nullopt},
                                               [] { return CurrentMeasure(); });
  label->add_css_class("title-small");
  label->add_css_class("on-surface-variant");
  label->set_hexpand(true);
  labelRow->append(*label);
  append(*labelRow);
  if (!actions.empty()) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    box->set_halign(Gtk::Align::END);
    // The action box is at least ap(16) plus the title line high; without a current Measure only
    // the ap(16) remains. The -1 leaves the width to the actions.
    double height = Theme().ap(16);
    if (Measure* m = CurrentMeasure()) height += m->titleSmallHeight();
    box->set_size_request(-1, static_cast<int>(std::lround(height)));
    for (Gtk::Widget* a : actions) box->append(*a);
    append(*box);
  }
}

}  // namespace zelk::app::widgets
