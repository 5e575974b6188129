/*
 * Builds small labelled surfaces, compact buttons and rows of actions. MetaChip and CommonChip
 * append their parts to ChipSurface, which paints the rounded background beneath them. CommonChip
 * creates its label button and close button only for the handlers it receives. The button helpers
 * and GenActions return managed widgets, so the container they are added to owns them.
 */
#include "app/widgets/chip/chips.h"

#include <gtkmm/image.h>
#include <gtkmm/snapshot.h>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

// An ellipsized label can shrink below its text width, so a long text does not force the chip
// wide.
Gtk::Label* ChipLabel(const std::string& text, const char* styleClass) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  label->set_single_line_mode(true);
  label->add_css_class(styleClass);
  label->add_css_class("on-surface-variant");
  return label;
}

}  // namespace

ChipSurface::ChipSurface() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4) {
  set_valign(Gtk::Align::CENTER);
  set_overflow(Gtk::Overflow::HIDDEN);
}

// The surface has to be painted before the base class draws the children, or it would cover them.
void ChipSurface::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const ColorScheme& s = Scheme();
  PaintSquircle(snapshot->gobj(), {0, 0, static_cast<double>(get_width()), static_cast<double>(get_height())},
                AppRadius::all(radius::kChip), s.surfaceContainerHighest, BorderSide{s.outlineVariant, 1});
  Gtk::Box::snapshot_vfunc(snapshot);
}

MetaChip::MetaChip(const std::string& label) {
  auto* l = ChipLabel(label, "label-small");
  l->set_margin_start(4);
  l->set_margin_end(4);
  l->set_margin_top(2);
  l->set_margin_bottom(2);
  append(*l);
}

CommonChip::CommonChip(const std::string& label, std::function<void()> onPressed, std::function<void()> onDelete,
                       const std::string& closeTooltip) {
  auto* l = ChipLabel(label, "label-medium");
  Gtk::Widget* labelPart = l;
  // Without a handler the bare label is used; labelPart lets the margins below apply to whichever
  // of the two was chosen.
  if (onPressed) {
    label_button_ = Gtk::make_managed<Gtk::Button>();
    label_button_->add_css_class("flat-surface");
    label_button_->set_child(*l);
    label_button_->signal_clicked().connect(std::move(onPressed));
    SetAccessibleName(*label_button_, label);
    labelPart = label_button_;
  }
  labelPart->set_margin_start(8);
  labelPart->set_margin_top(3);
  labelPart->set_margin_bottom(3);
  // onDelete is tested here while still intact, as it is moved into the signal below. With a close
  // button the end margin of 8 is dropped, leaving the box spacing of 4 between the two.
  labelPart->set_margin_end(onDelete ? 0 : 8);
  append(*labelPart);
  if (onDelete) {
    close_ = Gtk::make_managed<Gtk::Button>();
    close_->add_css_class("flat-surface");
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("window-close-symbolic");
    icon->set_pixel_size(14);
    close_->set_child(*icon);
    close_->set_tooltip_text(closeTooltip);
    // With the tooltip "Remove", a chip "Work" gets "Remove Work", which tells the close buttons
    // of several chips apart.
    SetAccessibleName(*close_, closeTooltip.empty() ? label : closeTooltip + " " + label);
    close_->set_margin_end(6);
    close_->signal_clicked().connect(std::move(onDelete));
    append(*close_);
  }
}

Gtk::Button* CompactFilledButton(const std::string& label, std::function<void()> onPressed, bool tonal) {
  auto* b = Gtk::make_managed<Gtk::Button>(label);
  b->add_css_class(tonal ? "tonal" : "filled");
  b->add_css_class("compact");
  b->signal_clicked().connect(std::move(onPressed));
  return b;
}

Gtk::Button* CompactIconButton(const std::string& iconName, const std::string& tooltip, std::function<void()> onPressed,
                               bool tonal) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(iconName);
  icon->set_pixel_size(static_cast<int>(Theme().ap(20)));
  b->set_child(*icon);
  b->add_css_class("icon");
  if (tonal) b->add_css_class("tonal");
  b->set_tooltip_text(tooltip);
  SetAccessibleName(*b, tooltip);
  if (onPressed) b->signal_clicked().connect(std::move(onPressed));  // callers may connect their own later
  return b;
}

}  // namespace zelk::app::widgets

namespace zelk::app::widgets {

// The last entry is a fixed trailing 8: three actions with space 4 give {4, 4, 8}. No actions give
// {8}, so back() is valid in GenActions.
std::vector<int> GenActionGaps(size_t count, int space) {
  std::vector<int> gaps;
  for (size_t i = 1; i < count; ++i) gaps.push_back(space);
  gaps.push_back(8);
  return gaps;
}

Gtk::Box* GenActions(const std::vector<Gtk::Widget*>& actions, int space) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  const std::vector<int> gaps = GenActionGaps(actions.size(), space);
  for (size_t i = 0; i < actions.size(); ++i) {
    row->append(*actions[i]);
    // Overwrites the end margin of the widget passed in; the last action keeps its own, since the
    // spacer below supplies the trailing gap.
    if (i + 1 < actions.size()) actions[i]->set_margin_end(gaps[i]);
  }
  auto* end = Gtk::make_managed<Gtk::Box>();
  end->set_size_request(gaps.back(), -1);
  row->append(*end);
  return row;
}

}  // namespace zelk::app::widgets
