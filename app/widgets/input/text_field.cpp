#include "app/widgets/input/text_field.h"

#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/overlay.h>
#include <gtkmm/snapshot.h>

#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

TextField::TextField(TextFieldOptions options) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), options_(std::move(options)) {
  label_ = Gtk::make_managed<Gtk::Label>(options_.label);
  label_->set_xalign(0);
  label_->set_halign(Gtk::Align::START);  // the notch as wide as the label's text
  label_->add_css_class("body-small");
  label_->set_margin_start(16);
  label_->set_valign(Gtk::Align::START);
  label_->set_can_target(false);
  frame_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  // The label sits in the outline's notch, its middle on the top edge: it overlays the frame
  // rather than pulling the frame up under it (a negative margin would shrink the frame below
  // its own least height).
  frame_->set_margin_top(8);
  auto* notched = Gtk::make_managed<Gtk::Overlay>();
  notched->set_child(*frame_);
  notched->add_overlay(*label_);
  append(*notched);
  Gtk::Widget* input = options_.maxLines > 1 && !options_.obscure ? BuildTextView() : BuildEntry();
  input->set_hexpand(true);
  input->set_margin_start(12);
  input->set_margin_end(12);
  input->set_margin_top(12);
  input->set_margin_bottom(8);
  frame_->append(*input);
  if (options_.suffix) {
    auto* suffix = Gtk::make_managed<Gtk::Label>(*options_.suffix);
    suffix->add_css_class("on-surface-variant");
    suffix->set_margin_end(16);
    frame_->append(*suffix);
  }
  message_ = Gtk::make_managed<Gtk::Label>();
  message_->set_xalign(0);
  message_->set_wrap(true);
  message_->set_margin_start(16);
  message_->set_margin_top(4);
  message_->add_css_class("body-small");
  append(*message_);
  ShowMessage();
}

Gtk::Widget* TextField::BuildEntry() {
  entry_ = Gtk::make_managed<Gtk::Entry>();
  entry_->set_text(options_.value);
  entry_->set_visibility(!options_.obscure);
  if (options_.maxLength) entry_->set_max_length(*options_.maxLength);
  if (options_.hint) entry_->set_placeholder_text(*options_.hint);
  SetAccessibleName(*entry_, options_.label);
  entry_->signal_changed().connect([this] { validate(); });
  entry_->signal_activate().connect([this] { activate_.emit(); });
  int width = 0;
  entry_->create_pango_layout("Xg")->get_pixel_size(width, line_height_);
  return entry_;
}

Gtk::Widget* TextField::BuildTextView() {
  view_ = Gtk::make_managed<Gtk::TextView>();
  view_->set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
  view_->set_accepts_tab(false);
  view_->set_top_margin(0);
  view_->set_bottom_margin(0);
  view_->add_css_class("field-text");
  view_->get_buffer()->set_text(options_.value);
  SetAccessibleName(*view_, options_.label);
  // Enter submits, as in a one-line field; the text wraps by itself instead.
  auto keys = Gtk::EventControllerKey::create();
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) {
        if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_ISO_Enter) return false;
        activate_.emit();
        return true;
      },
      false);
  view_->add_controller(keys);
  view_->get_buffer()->signal_changed().connect([this] { Changed(); });
  // One line when empty, growing with the text up to the given lines, then scrolling (by the
  // wheel and with the cursor: a scrollbar would hold the field at its own least height).
  scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::EXTERNAL);
  scroller_->set_propagate_natural_height(true);
  scroller_->set_valign(Gtk::Align::START);  // as high as its lines, not as the frame
  scroller_->set_child(*view_);
  FitLines();
  // The theme's font is known once the view is styled on screen.
  view_->signal_realize().connect([this] { FitLines(); });
  if (!options_.hint) return scroller_;
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  overlay->set_child(*scroller_);
  placeholder_ = Gtk::make_managed<Gtk::Label>(*options_.hint);
  placeholder_->set_xalign(0);
  placeholder_->set_valign(Gtk::Align::START);
  placeholder_->set_can_target(false);
  placeholder_->add_css_class("on-surface-variant");
  placeholder_->set_visible(options_.value.empty());
  overlay->add_overlay(*placeholder_);
  return overlay;
}

void TextField::FitLines() {
  // The pitch of the lines: two lines' height less one line's.
  int width = 0, one = 0, two = 0;
  view_->create_pango_layout("Xg")->get_size(width, one);
  view_->create_pango_layout("Xg\nXg")->get_size(width, two);
  const double pitch = static_cast<double>(two - one) / PANGO_SCALE;
  line_height_ = static_cast<int>(std::ceil(pitch));
  scroller_->set_min_content_height(line_height_);
  scroller_->set_max_content_height(static_cast<int>(std::ceil(pitch * options_.maxLines)));
}

void TextField::Changed() {
  auto buffer = view_->get_buffer();
  // Longer input is cut, as a one-line field's maximum length does.
  if (options_.maxLength && buffer->get_char_count() > *options_.maxLength) {
    buffer->erase(buffer->get_iter_at_offset(*options_.maxLength), buffer->end());
    return;  // erasing comes back here
  }
  if (placeholder_) placeholder_->set_visible(buffer->get_char_count() == 0);
  validate();
}

std::string TextField::text() const {
  return entry_ ? std::string(entry_->get_text()) : std::string(view_->get_buffer()->get_text());
}

Gtk::Widget& TextField::input() { return entry_ ? static_cast<Gtk::Widget&>(*entry_) : *view_; }

int TextField::textHeight() const { return entry_ ? entry_->get_height() : scroller_->get_height(); }

bool TextField::validate() {
  error_ = options_.validator ? options_.validator(text()) : std::nullopt;
  ShowMessage();
  queue_draw();
  return !error_;
}

void TextField::relabel(std::string label, std::optional<std::string> hint) {
  options_.label = std::move(label);
  options_.hint = std::move(hint);
  label_->set_text(options_.label);
  if (entry_) entry_->set_placeholder_text(options_.hint.value_or(""));
  if (placeholder_) placeholder_->set_text(options_.hint.value_or(""));
  SetAccessibleName(input(), options_.label);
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
    const bool focused = input().has_focus();
    const Color side = error_ ? s.error : focused ? s.primary : s.outline;
    AppInputBorder border(BorderSide{side, focused || error_ ? 2.0 : 1.0}, AppRadius::all(radius::kInput), 4);
    graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()), static_cast<float>(get_height()));
    cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &all);
    border.paint(cr, rect, label.origin.x - rect.x, label.size.width, 1.0, TextDirection::ltr);
    cairo_destroy(cr);
  }
  Gtk::Box::snapshot_vfunc(snapshot);
}

}  // namespace zelk::app::widgets
