/*
 * Builds settings rows as buttons around a tile. The static constructors first make the row's
 * control, if it has one, and put it into the options, because the tile places its leading and
 * trailing widgets while it is constructed. Clicks run callbacks kept in the row. A toggle's
 * value_ changes after construction only in setValue: a tap or a flip of the switch merely reports
 * the wished value, and the owner answers with setValue.
 */
#include "app/widgets/list/list_item.h"

#include <gtkmm/snapshot.h>

#include <cmath>
#include <numbers>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {

ListTile::ListTile(const ListTileOptions& o, Insets defaultPadding) : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0) {
  Insets p = o.padding.value_or(defaultPadding);
  p.top = std::max(p.top, o.minVerticalPadding);
  p.bottom = std::max(p.bottom, o.minVerticalPadding);
  ApplyInsets(*this, p);
  // The vertical insets are taken off the requested height: a tile height of 54 with 6 above and
  // below requests 42.
  if (o.minTileHeight) set_size_request(-1, static_cast<int>(*o.minTileHeight - p.top - p.bottom));
  const int gap = static_cast<int>(o.horizontalTitleGap.value_or(16));
  if (o.leading) {
    o.leading->set_valign(Gtk::Align::CENTER);
    o.leading->set_margin_end(gap);
    append(*o.leading);
  }
  text_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  text_->set_hexpand(true);
  text_->set_valign(Gtk::Align::CENTER);
  title_ = Gtk::make_managed<Gtk::Label>(o.title);
  title_->set_xalign(0);
  title_->set_wrap(true);
  title_->add_css_class("body-large");
  text_->append(*title_);
  if (o.subtitle) setSubtitle(*o.subtitle);
  append(*text_);
  if (o.trailing) {
    o.trailing->set_valign(Gtk::Align::CENTER);
    o.trailing->set_margin_start(gap);
    append(*o.trailing);
  }
}

void ListTile::setSubtitle(const std::string& text) {
  // The label is made on first use, so a row without a subtitle has no second line; later calls
  // only replace the text.
  if (!subtitle_) {
    subtitle_ = Gtk::make_managed<Gtk::Label>();
    subtitle_->set_xalign(0);
    subtitle_->set_wrap(true);
    subtitle_->add_css_class("subtitle");
    text_->append(*subtitle_);
  }
  subtitle_->set_text(text);
}

ListItem::ListItem(ListTileOptions options, Insets defaultPadding) {
  add_css_class("zelk-row");
  tile_ = Gtk::make_managed<ListTile>(options, defaultPadding);
  set_child(*tile_);
  // Title "Sound" with subtitle "On" is announced as "Sound, On". The name is computed once, so
  // whoever changes the subtitle later must set it again.
  std::string name = options.title;
  if (options.subtitle) name += ", " + *options.subtitle;
  SetAccessibleName(*this, name);
}

ListItem* ListItem::plain(ListTileOptions options, std::function<void()> onTap) {
  auto* item = Gtk::make_managed<ListItem>(std::move(options), Insets{16, 0, 16, 0});
  item->on_tap_ = std::move(onTap);
  item->signal_clicked().connect([item] {
    if (item->on_tap_) item->on_tap_();
  });
  return item;
}

ListItem* ListItem::toggle(ListTileOptions options, bool value, std::function<void(bool)> onChanged) {
  auto* sw = Gtk::make_managed<Gtk::Switch>();
  // Set before the handler below is connected, so the initial value is not reported as a change.
  sw->set_active(value);
  SetAccessibleName(*sw, options.title);
  options.trailing = sw;
  auto* item = Gtk::make_managed<ListItem>(std::move(options), Insets{16, 0, 8, 0});
  item->switch_ = sw;
  item->value_ = value;
  item->on_changed_ = std::move(onChanged);
  item->signal_clicked().connect([item] {
    if (item->on_changed_) item->on_changed_(!item->value_);
  });
  // The final false connects this ahead of the switch's default handler, and returning true stops
  // that handler from adopting the new state by itself.
  sw->signal_state_set().connect(
      [item](bool state) {
        if (!item->applying_ && item->on_changed_) item->on_changed_(state);
        item->switch_->set_state(item->value_);
        return true;  // the switch shows the row's value, set by its owner through setValue
      },
      false);
  return item;
}

// The mark is no pointer target, so a press on it reaches the row's button.
RadioMark::RadioMark(bool selected) : Glib::ObjectBase("ZelkRadioMark"), selected_(selected) { set_can_target(false); }

void RadioMark::setSelected(bool selected) {
  selected_ = selected;
  queue_draw();
}

void RadioMark::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                              int& natBaseline) const {
  // The ring's radius of 9 plus half its line width of 2 makes 10, so it just fits a square of 20.
  // A baseline of -1 means none.
  minimum = natural = 20;
  minBaseline = natBaseline = -1;
}

void RadioMark::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const ColorScheme& s = Scheme();
  const double w = get_width(), h = get_height(), cx = w / 2, cy = h / 2;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  cairo_arc(cr, cx, cy, 9, 0, 2 * std::numbers::pi);
  SetSource(cr, selected_ ? s.primary : s.onSurfaceVariant);
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);
  if (selected_) {
    cairo_arc(cr, cx, cy, 5, 0, 2 * std::numbers::pi);
    SetSource(cr, s.primary);
    cairo_fill(cr);
  }
  // The context returned by gtk_snapshot_append_cairo belongs to the caller, so it is released
  // here.
  cairo_destroy(cr);
}

ListItem* ListItem::radio(ListTileOptions options, bool selected, std::function<void()> onTap) {
  auto* r = Gtk::make_managed<RadioMark>(selected);
  options.leading = r;
  if (!options.horizontalTitleGap) options.horizontalTitleGap = 8;
  auto* item = Gtk::make_managed<ListItem>(std::move(options), Insets{12, 0, 16, 0});
  item->radio_ = r;
  item->on_tap_ = std::move(onTap);
  item->signal_clicked().connect([item] {
    if (item->on_tap_) item->on_tap_();
  });
  return item;
}

void ListItem::setValue(bool value) {
  value_ = value;
  if (switch_) {
    // set_active emits state-set at once. The flag keeps that handler from passing the owner's own
    // value back to on_changed_, and value_ is assigned first because the handler reads it.
    applying_ = true;
    switch_->set_active(value);
    switch_->set_state(value);
    applying_ = false;
  }
}

}  // namespace zelk::app::widgets
