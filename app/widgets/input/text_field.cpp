#include "app/widgets/input/text_field.h"

#include <gtkmm/snapshot.h>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

TextField::TextField(TextFieldOptions options) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), options_(std::move(options)) {
  label_ = Gtk::make_managed<Gtk::Label>(options_.label);
  label_->set_xalign(0);
  label_->set_halign(Gtk::Align::START);  // the notch as wide as the label's text
  label_->add_css_class("body-small");
  label_->set_margin_start(16);
  append(*label_);
  frame_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  frame_->set_margin_top(-8);  // the label sits in the outline's notch
  entry_ = Gtk::make_managed<Gtk::Entry>();
  entry_->set_hexpand(true);
  entry_->set_text(options_.value);
  entry_->set_visibility(!options_.obscure);
  if (options_.maxLength) entry_->set_max_length(*options_.maxLength);
  if (options_.hint) entry_->set_placeholder_text(*options_.hint);
  entry_->set_margin_start(12);
  entry_->set_margin_end(12);
  entry_->set_margin_top(12);
  entry_->set_margin_bottom(8);
  SetAccessibleName(*entry_, options_.label);
  frame_->append(*entry_);
  if (options_.suffix) {
    auto* suffix = Gtk::make_managed<Gtk::Label>(*options_.suffix);
    suffix->add_css_class("on-surface-variant");
    suffix->set_margin_end(16);
    frame_->append(*suffix);
  }
  append(*frame_);
  message_ = Gtk::make_managed<Gtk::Label>();
  message_->set_xalign(0);
  message_->set_wrap(true);
  message_->set_margin_start(16);
  message_->set_margin_top(4);
  message_->add_css_class("body-small");
  append(*message_);
  entry_->signal_changed().connect([this] { validate(); });
  ShowMessage();
}

bool TextField::validate() {
  error_ = options_.validator ? options_.validator(entry_->get_text()) : std::nullopt;
  ShowMessage();
  queue_draw();
  return !error_;
}

void TextField::relabel(std::string label, std::optional<std::string> hint) {
  options_.label = std::move(label);
  options_.hint = std::move(hint);
  label_->set_text(options_.label);
  entry_->set_placeholder_text(options_.hint.value_or(""));
  SetAccessibleName(*entry_, options_.label);
  if (error_) validate();
}

void TextField::ShowMessage() {
  if (error_) {
    message_->set_text(*error_);
    message_->add_css_class("error-text");
    message_->set_visible(true);
  } else {
    message_->remove_css_class("error-text");
    message_->set_text(options_.supporting.value_or(""));
    message_->set_visible(options_.supporting.has_value());
  }
}

void TextField::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const ColorScheme& s = Scheme();
  graphene_rect_t box;
  if (gtk_widget_compute_bounds(GTK_WIDGET(frame_->gobj()), GTK_WIDGET(gobj()), &box)) {
    // The outline's notch follows the floating label; before the label has a place, none.
    graphene_rect_t label;
    if (!gtk_widget_compute_bounds(GTK_WIDGET(label_->gobj()), GTK_WIDGET(gobj()), &label)) {
      label = GRAPHENE_RECT_INIT(box.origin.x, 0, 0, 0);
    }
    const Rect rect{box.origin.x, box.origin.y, box.size.width, box.size.height};
    const Color side = error_ ? s.error : entry_->has_focus() ? s.primary : s.outline;
    AppInputBorder border(BorderSide{side, entry_->has_focus() || error_ ? 2.0 : 1.0}, AppRadius::all(radius::kInput), 4);
    graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()), static_cast<float>(get_height()));
    cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &all);
    border.paint(cr, rect, label.origin.x - rect.x, label.size.width, 1.0, TextDirection::ltr);
    cairo_destroy(cr);
  }
  Gtk::Box::snapshot_vfunc(snapshot);
}

}  // namespace zelk::app::widgets
