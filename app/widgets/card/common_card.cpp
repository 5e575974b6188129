/*
 * Builds a button from a content widget, an optional header and an optional selection overlay, and
 * paints its surface itself. The setters change options_ and go through ApplyState, which updates
 * sensitivity, CSS classes and overlay visibility and asks for a redraw. Colours are not stored:
 * each snapshot derives them from the options and the live widget flags through CardLookOf.
 */
#include "app/widgets/card/common_card.h"

#include <gtkmm/box.h>
#include <gtkmm/snapshot.h>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

CommonCard::CommonCard(Gtk::Widget& child, CommonCardOptions options, Gtk::Widget* selectWidget)
    : options_(std::move(options)), select_widget_(selectWidget) {
  add_css_class("zelk-card");
  set_focus_on_click(false);
  Gtk::Widget* content = &child;
  if (options_.info) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    Insets header = BaseInfoEdgeInsets();
    header.bottom = 0;
    column->append(*Gtk::make_managed<InfoHeader>(*options_.info, std::vector<Gtk::Widget*>{}, header));
    child.set_vexpand(true);
    column->append(child);
    content = column;
  }
  stack_ = Gtk::make_managed<Gtk::Overlay>();
  stack_->set_child(*content);
  if (select_widget_) stack_->add_overlay(*select_widget_);
  // The insets go on the content, header included, and not on the stack, so the overlay is not
  // inset with it.
  if (options_.padding) ApplyInsets(*content, *options_.padding);
  set_child(*stack_);
  if (options_.skipTraversal) set_focusable(false);
  std::string name = options_.accessibleName.empty() && options_.info ? options_.info->label : options_.accessibleName;
  if (!name.empty()) SetAccessibleName(*this, name);
  // The handler is read at click time, so this one connection serves whatever setOnPressed stores
  // later.
  signal_clicked().connect([this] {
    if (options_.onPressed) options_.onPressed();
  });
  // Hover, focus and press change the colours only through look(), so a flag change has to trigger
  // a repaint.
  signal_state_flags_changed().connect([this](Gtk::StateFlags) { queue_draw(); });
  ApplyState();
}

void CommonCard::ApplyState() {
  set_sensitive(static_cast<bool>(options_.onPressed));
  auto mark = [this](const char* name, bool on) {
    if (on)
      add_css_class(name);
    else
      remove_css_class(name);
  };
  mark("selected", options_.isSelected);
  mark("error", options_.isError);
  if (select_widget_) select_widget_->set_visible(options_.isSelected);
  queue_draw();
}

void CommonCard::setSelected(bool selected) {
  options_.isSelected = selected;
  ApplyState();
}
void CommonCard::setError(bool error) {
  options_.isError = error;
  ApplyState();
}
void CommonCard::setOnPressed(std::function<void()> onPressed) {
  options_.onPressed = std::move(onPressed);
  ApplyState();
}

CardLook CommonCard::look() const {
  const auto flags = get_state_flags();
  const bool active =
      (flags & (Gtk::StateFlags::PRELIGHT | Gtk::StateFlags::FOCUS_VISIBLE | Gtk::StateFlags::ACTIVE)) !=
      Gtk::StateFlags::NORMAL;
  return CardLookOf(Scheme(), {options_.type, options_.isSelected, options_.isError, active});
}

// An explicit shape wins over the radius, and the radius over the default.
BorderRadius CommonCard::corners() const {
  if (options_.shape) return *options_.shape;
  return AppRadius::all(options_.radius.value_or(radius::kCard));
}

void CommonCard::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const CardLook l = look();
  const Rect rect{0, 0, static_cast<double>(get_width()), static_cast<double>(get_height())};
  // The surface goes down first, since the child is drawn over it.
  PaintSquircle(snapshot->gobj(), rect, corners(), l.background, l.border);
  // The surface is already painted at this point, so only the child loses opacity.
  if (!get_sensitive()) {
    // The disabled look: the content faded.
    snapshot->push_opacity(0.38);
    snapshot_child(*stack_, snapshot);
    snapshot->pop();
    return;
  }
  snapshot_child(*stack_, snapshot);
}

}  // namespace zelk::app::widgets
