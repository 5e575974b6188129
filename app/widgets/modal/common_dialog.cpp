/*
 * Stacks a heading, the content and a row of actions over a painted surface. The content stands in
 * a scroller, or directly in the dialog when it scrolls itself, and content_box_ points to
 * whichever of the two was appended. The constructor sets no width or height limit; fitWindow does
 * so from the window's size.
 */
#include "app/widgets/modal/common_dialog.h"

#include <gtkmm/snapshot.h>
#include <gtkmm/viewport.h>

#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_geometry.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

CommonDialog::CommonDialog(const std::string& title, Gtk::Widget& child, std::vector<Gtk::Widget*> actions,
                           std::optional<Insets> padding, bool overrideScroll)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), child_(child), override_scroll_(overrideScroll) {
  add_css_class("zelk-dialog");
  set_halign(Gtk::Align::CENTER);
  set_valign(Gtk::Align::CENTER);
  auto* heading = Gtk::make_managed<Gtk::Label>(title);
  heading->set_xalign(0);
  heading->set_wrap(true);
  heading->add_css_class("headline-small");
  heading->set_margin_start(24);
  heading->set_margin_end(24);
  heading->set_margin_top(24);
  heading->set_margin_bottom(16);
  append(*heading);
  ApplyInsets(child, padding.value_or(Insets{24, 0, 24, 0}));
  if (overrideScroll) {
    content_box_ = &child;
  } else {
    scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    // The scroller asks for its content's natural height, so a short dialog stays short and
    // scrolling starts only beyond the maximum set in fitWindow.
    scroller_->set_propagate_natural_height(true);
    scroller_->set_child(child);
    // A child that cannot scroll by itself is wrapped in a viewport by set_child, so the policy is
    // set on that wrapper.
    if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller_->get_child()))
      viewport->set_vscroll_policy(Gtk::Scrollable::Policy::NATURAL);
    content_box_ = scroller_;
  }
  append(*content_box_);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->set_halign(Gtk::Align::END);
  row->set_margin_start(24);
  row->set_margin_end(24);
  row->set_margin_top(24);
  row->set_margin_bottom(24);
  for (Gtk::Widget* a : actions) row->append(*a);
  append(*row);
  // Hidden, the empty row takes no space, its margins included.
  if (actions.empty()) row->set_visible(false);
  SetAccessibleName(*this, title);
}

void CommonDialog::fitWindow(int width, int height) {
  const DialogBox box = DialogContentBox(width, height);
  const int w = static_cast<int>(std::lround(box.width));
  // A negative limit is raised to 0, because the scroller reads -1 as no limit.
  const int maxH = std::max(0, static_cast<int>(std::lround(box.maxHeight)));
  // The content box is exactly w wide plus the content's own side padding.
  const int sides = child_.get_margin_start() + child_.get_margin_end();
  // The side margins lie inside the scroller: a width of 300 with 24 on each side requests 348,
  // which leaves 300 for the content.
  content_box_->set_size_request(w + (override_scroll_ ? 0 : sides), -1);
  if (scroller_)
    scroller_->set_max_content_height(maxH);
  else
    child_.set_size_request(w, -1);
}

void CommonDialog::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  // Painted before the base class draws the children, which would otherwise be covered.
  PaintSquircle(snapshot->gobj(), {0, 0, static_cast<double>(get_width()), static_cast<double>(get_height())},
                AppRadius::all(radius::kDialog), Scheme().surfaceContainerHigh);
  Gtk::Box::snapshot_vfunc(snapshot);
}

}  // namespace zelk::app::widgets
