/*
 * Keeps a picked colour as three numbers, hue_, chroma_ and tone_, and draws the widgets that
 * change them. A slider or a tone tile writes its own number and calls Changed(), which recolours
 * the sliders, rebuilds the tiles and swatches and then reports color(). The sliders' setters
 * report nothing back, so Changed() can write to the very slider that called it without a loop.
 * The painting is done with cairo: Squircle adds a path, Fill picks the colour, and the caller
 * then fills, strokes or clips. ColorSchemeBox keeps no state here and shares just these drawing
 * helpers.
 */
#include "app/widgets/palette/palette.h"

#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

using colour::Argb;

// Used both for the side computed in Wrap and for the spacing set in WrapBox; if the two differed,
// a row would no longer add up to its width.
constexpr double kGap = 8;
constexpr int kTrack = 24, kThumbWidth = 6, kThumbHeight = 48;
constexpr double kPreviewHeight = 44;

// The alpha is forced to opaque, so a colour that comes without one still shows.
colour::Color Of(Argb argb) { return colour::Color::FromArgb(argb | 0xFF000000); }

// The unit decides how many columns fit, and the side then shares out what the gaps leave. Width
// 250 with unit 40 gives 6 columns of (250 - 5 * 8) / 6 = 35. The lower bound of 1 keeps a narrow
// width from dividing by zero.
WrapLayout Wrap(double width, double unit, int most) {
  WrapLayout l;
  l.columns = std::clamp(static_cast<int>(std::floor(width / unit)), 1, most);
  l.side = (width - (l.columns - 1) * kGap) / l.columns;
  return l;
}

// A wrap with 8 between items and rows, a fixed number of columns.
Gtk::FlowBox* WrapBox(int columns) {
  auto* box = Gtk::make_managed<Gtk::FlowBox>();
  box->set_selection_mode(Gtk::SelectionMode::NONE);
  // Equal minimum and maximum pin the column count, whatever width the box is given.
  box->set_min_children_per_line(static_cast<guint>(columns));
  box->set_max_children_per_line(static_cast<guint>(columns));
  box->set_row_spacing(static_cast<guint>(kGap));
  box->set_column_spacing(static_cast<guint>(kGap));
  box->set_homogeneous(true);
  return box;
}

// Sets the source colour and paints nothing; the fill or stroke that follows does.
void Fill(const Cairo::RefPtr<Cairo::Context>& cr, const colour::Color& c) { cr->set_source_rgba(c.r, c.g, c.b, c.a); }

// The path starts at the origin, so callers translate to the place first.
void Squircle(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h, double radius) {
  AppendSquircle(cr->cobj(), Rect{0, 0, w, h}, BorderRadius{radius, radius, radius, radius});
}

// A button as big as its face.
void Unpadded(Gtk::Widget& w) {
  // One provider, made on first use and shared by the tiles of later rebuilds.
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data("* { padding: 0; min-width: 0; min-height: 0; }");
    return p;
  }();
  // Added to this widget's own style context, so the rule for "*" does not reach other buttons.
  gtk_style_context_add_provider(gtk_widget_get_style_context(w.gobj()), GTK_STYLE_PROVIDER(css->gobj()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

WrapLayout ToneGridLayout(double width) { return Wrap(width, 40, 11); }
WrapLayout SchemePreviewLayout(double width) { return Wrap(width, 68, 8); }

// The tone is rounded first and must then be a multiple of ten: 49.6 becomes 50 and is ringed,
// while 44.9 becomes 45 and rings nothing.
std::optional<int> RingedTone(double tone) {
  const long rounded = std::lround(tone);
  if (rounded % 10 != 0 || rounded < 0 || rounded > 100) return std::nullopt;
  return static_cast<int>(rounded);
}

GradientSlider::GradientSlider(std::string name, double max, std::function<void(double)> onChanged)
    : Glib::ObjectBase("ZelkGradientSlider"), max_(max), on_changed_(std::move(onChanged)) {
  set_focusable(true);
  set_hexpand(true);
  SetAccessibleName(*this, name);
  // A drag begins on the press itself, so a plain click already moves the thumb.
  auto drag = Gtk::GestureDrag::create();
  drag->signal_drag_begin().connect([this](double x, double) {
    grab_focus();
    Move(x);
  });
  // The update reports an offset from the press, so the start point is added to get a position in
  // the widget.
  drag->signal_drag_update().connect([this, d = drag.get()](double dx, double) {
    double sx = 0, sy = 0;
    d->get_start_point(sx, sy);
    Move(sx + dx);
  });
  add_controller(drag);
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) {
        const double step = max_ / 100;
        if (key == GDK_KEY_Left || key == GDK_KEY_Down)
          Move(-1 - step);
        else if (key == GDK_KEY_Right || key == GDK_KEY_Up)
          Move(-2 - step);
        else
          return false;
        // True consumes the arrow key; the false above lets other keys go on to other handlers.
        return true;
      },
      false);
  add_controller(keys);
}

void GradientSlider::Move(double x) {
  double next;
  // Keys pass a negative marker: -1 - step steps down, -2 - step steps up.
  if (x < 0) {
    const double step = max_ / 100;
    next = x > -2 ? value_ - step : value_ + step;
  } else {
    // A pixel position is scaled to the range: at width 240 and max_ 360, x = 180 gives 270.
    // Without a width yet, the value stays as it is instead of dividing by zero.
    next = get_width() > 0 ? x / get_width() * max_ : value_;
  }
  next = std::clamp(next, 0.0, max_);
  // A drag held beyond the right end stays clamped to max_, so it reports once and then stops
  // here.
  if (next == value_) return;
  value_ = next;
  queue_draw();
  // Called last, when value_ is already the new one, because the callback may write to this slider
  // again through setValue.
  if (on_changed_) on_changed_(value_);
}

void GradientSlider::setTrack(std::vector<Argb> colors) {
  track_ = std::move(colors);
  queue_draw();
}
void GradientSlider::setThumb(Argb color) {
  thumb_ = color;
  queue_draw();
}
// Does not call on_changed_, which is what lets Palette::Changed() use it from inside that
// callback.
void GradientSlider::setValue(double value) {
  value_ = std::clamp(value, 0.0, max_);
  queue_draw();
}

void GradientSlider::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minBaseline,
                                   int& natBaseline) const {
  // The height is the thumb's, as it is taller than the track. The width is just a minimum; the
  // horizontal expand set in the constructor lets it grow.
  minimum = natural = orientation == Gtk::Orientation::HORIZONTAL ? 120 : kThumbHeight;
  minBaseline = natBaseline = -1;
}

void GradientSlider::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const double w = get_width(), h = get_height();
  const graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  cairo_t* raw = gtk_snapshot_append_cairo(snapshot->gobj(), &all);
  // The snapshot hands over a reference to the context; true makes the wrapper take that one
  // instead of adding its own, so the drawing ends when cr goes.
  auto cr = Cairo::make_refptr_for_instance(new Cairo::Context(raw, true));
  const double top = (h - kTrack) / 2;
  // The track: the gradient over the whole width in a fully rounded shape.
  auto gradient = Cairo::LinearGradient::create(0, 0, w, 0);
  // The stops are spread evenly from 0 to 1: with 50 colours, number i sits at i / 49. A single
  // colour sits at 0, which avoids a division by zero.
  for (size_t i = 0; i < track_.size(); ++i) {
    const colour::Color c = Of(track_[i]);
    gradient->add_color_stop_rgb(track_.size() > 1 ? static_cast<double>(i) / (track_.size() - 1) : 0, c.r, c.g, c.b);
  }
  cr->save();
  cr->translate(0, top);
  Squircle(cr, w, kTrack, kTrack / 2.0);
  cr->set_source(gradient);
  cr->fill();
  // Its highlight: a light inner edge and a dark line along the bottom.
  cr->save();
  cr->translate(1, 1);
  Squircle(cr, w - 2, kTrack - 2, kTrack / 2.0 - 1);
  // Undoes the shift but keeps the path, which is not part of cairo's saved state, so the stroke
  // below still follows the inset outline.
  cr->restore();
  cr->set_source_rgba(1, 1, 1, 0.35);
  cr->set_line_width(1);
  cr->stroke();
  cr->set_source_rgba(0, 0, 0, 0.12);
  // The line runs between the rounded ends, whose radius is half the track's height, 12.
  cr->move_to(12, kTrack - 2);
  cr->line_to(w - 12, kTrack - 2);
  cr->stroke();
  cr->restore();
  // The thumb.
  const double x = std::clamp(value_ / max_ * w - kThumbWidth / 2.0, 0.0, w - kThumbWidth);
  // x centres the thumb on the value but keeps it whole inside the widget. At width 200 the middle
  // gives 100 - 3 = 97, while the top end gives 197 and is held at 194.
  cr->save();
  cr->translate(x, (h - kThumbHeight) / 2);
  Squircle(cr, kThumbWidth, kThumbHeight, kThumbWidth / 2.0);
  Fill(cr, Of(thumb_));
  // The path is kept for the focus outline below.
  cr->fill_preserve();
  if (has_focus()) {
    Fill(cr, Scheme().onSurface);
    cr->set_line_width(1.5);
    cr->stroke();
  }
  cr->restore();
}

Palette::Palette(Argb initial, std::string previewTitle, std::function<colour::ColorScheme(Argb)> schemeOf,
                 std::function<void(Argb)> onChanged)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), scheme_of_(std::move(schemeOf)), on_changed_(std::move(onChanged)) {
  const colour::Hct hct = colour::Hct::FromArgb(initial);
  hue_ = hct.hue();
  chroma_ = hct.chroma();
  tone_ = hct.tone();
  hue_slider_ = Gtk::make_managed<GradientSlider>("Hue", 360, [this](double v) {
    hue_ = v;
    Changed();
  });
  std::vector<Argb> hues;
  // This track depends on no picked value, so it is set once here; the chroma track depends on the
  // hue and is remade in Changed().
  for (int h = 0; h <= 360; h += 10) hues.push_back(colour::SolveHct(h, 100, 60));
  hue_slider_->setTrack(std::move(hues));
  hue_slider_->setValue(hue_);
  append(*hue_slider_);
  chroma_slider_ = Gtk::make_managed<GradientSlider>("Chroma", kMaxChroma, [this](double v) {
    chroma_ = v;
    Changed();
  });
  chroma_slider_->set_margin_top(16);
  chroma_slider_->setValue(chroma_);
  append(*chroma_slider_);
  // The layout is computed for a width of 250, here and in RebuildTones, so the columns and the
  // tile size agree: 6 columns, hence rows of 6 and 5 tiles.
  tones_ = WrapBox(ToneGridLayout(250).columns);
  tones_->set_margin_top(28);
  append(*tones_);
  auto* header = Gtk::make_managed<Gtk::Label>(previewTitle);
  header->set_xalign(0);
  header->add_css_class("title-small");
  header->set_margin_top(16);
  header->set_margin_bottom(8);
  append(*header);
  preview_ = WrapBox(SchemePreviewLayout(250).columns);
  append(*preview_);
  // Needs both sliders and both boxes to exist, since it writes to each of them. ready_ is still
  // false, so nothing is reported.
  Changed();
  ready_ = true;  // the opening colour is not a change
}

// Solved from the three numbers each time, not stored. Hue and chroma therefore survive a visit to
// tone 0 or 100, where the colour itself is plain black or white.
Argb Palette::color() const { return colour::SolveHct(hue_, chroma_, tone_) | 0xFF000000; }

// The report comes last, so the callback finds the widgets already showing the new colour.
void Palette::Changed() {
  hue_slider_->setThumb(colour::SolveHct(hue_, 100, 80));
  hue_slider_->setValue(hue_);
  std::vector<Argb> chromas;
  // Runs from 0 at i = 0 to kMaxChroma at i = 49, matching the slider's range, so the track under
  // the thumb stands for the thumb's value.
  for (int i = 0; i < 50; ++i) chromas.push_back(colour::SolveHct(hue_, kMaxChroma * i / 49, 60));
  chroma_slider_->setTrack(std::move(chromas));
  chroma_slider_->setThumb(colour::SolveHct(hue_, chroma_, 80));
  chroma_slider_->setValue(chroma_);
  RebuildTones();
  RebuildPreview();
  if (on_changed_ && ready_) on_changed_(color());
}

void Palette::RebuildTones() {
  while (Gtk::Widget* child = tones_->get_first_child()) tones_->remove(*child);
  const WrapLayout layout = ToneGridLayout(250);
  const std::optional<int> ringed = RingedTone(tone_);
  for (int tone = 0; tone <= 100; tone += 10) {
    auto* tile = Gtk::make_managed<Gtk::Button>();
    tile->add_css_class("flat");
    Unpadded(*tile);
    tile->set_size_request(static_cast<int>(layout.side), static_cast<int>(layout.side));
    auto* face = Gtk::make_managed<Gtk::DrawingArea>();
    const colour::Color fill = Of(colour::SolveHct(hue_, chroma_, tone));
    // An empty ringed equals no tone, so then no tile gets the ring.
    const bool ring = ringed == tone;
    // Drawing happens after this method has returned, so the values are captured by copy.
    face->set_draw_func([fill, tone, ring](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
      if (ring) {
        // Drawn 4 outside the tile's face, in the primary colour.
        Squircle(cr, w, h, 12);
        Fill(cr, Scheme().primary);
        // The stroke straddles the face's edge, with 2 of its 4 inside. The fill starts 4 in,
        // which leaves a gap of 2 between them.
        cr->set_line_width(4);
        cr->stroke();
      }
      cr->save();
      cr->translate(4, 4);
      Squircle(cr, w - 8, h - 8, 8);
      Fill(cr, fill);
      cr->fill();
      cr->restore();
      auto layout = Pango::Layout::create(cr);
      layout->set_text(std::to_string(tone));
      Pango::FontDescription font("Sans");
      font.set_absolute_size(12 * PANGO_SCALE);
      font.set_weight(Pango::Weight::SEMIBOLD);
      layout->set_font_description(font);
      int tw = 0, th = 0;
      layout->get_pixel_size(tw, th);
      // Black text above tone 50, white up to and including it.
      cr->set_source_rgb(tone > 50 ? 0 : 1, tone > 50 ? 0 : 1, tone > 50 ? 0 : 1);
      cr->move_to((w - tw) / 2.0, (h - th) / 2.0);
      layout->show_in_cairo_context(cr);
    });
    face->set_size_request(static_cast<int>(layout.side), static_cast<int>(layout.side));
    tile->set_child(*face);
    // The number is painted, not held in a label, so the button needs it as a name.
    SetAccessibleName(*tile, std::to_string(tone));
    tile->signal_clicked().connect([this, tone] {
      // Set before Changed(), which rebuilds the grid from tone_ and removes this very tile;
      // nothing after that call may use the tile.
      tone_ = tone;
      Changed();
    });
    tones_->append(*tile);
  }
}

void Palette::RebuildPreview() {
  while (Gtk::Widget* child = preview_->get_first_child()) preview_->remove(*child);
  // Without a scheme function the swatches show Scheme() and do not follow the picked colour.
  const colour::ColorScheme s = scheme_of_ ? scheme_of_(color()) : Scheme();
  struct Swatch {
    colour::Color back, text;
    const char* label;
  };
  const std::vector<Swatch> swatches{{s.primary, s.onPrimary, "Primary"},
                                     {s.secondary, s.onSecondary, "Secondary"},
                                     {s.tertiary, s.onTertiary, "Tertiary"},
                                     {s.error, s.onError, "Error"},
                                     {s.surface, s.onSurface, "Surface"},
                                     {s.primaryContainer, s.onPrimaryContainer, "Primary\nCont."},
                                     {s.secondaryContainer, s.onSecondaryContainer, "Secondary\nCont."},
                                     {s.tertiaryContainer, s.onTertiaryContainer, "Tertiary\nCont."}};
  const WrapLayout layout = SchemePreviewLayout(250);
  for (const Swatch& sw : swatches) {
    auto* face = Gtk::make_managed<Gtk::DrawingArea>();
    face->set_size_request(static_cast<int>(layout.side), static_cast<int>(kPreviewHeight));
    // The swatch is copied because the vector is gone by the time of drawing; its label points to
    // a string literal, which stays.
    face->set_draw_func([sw](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
      Squircle(cr, w, h, 8);
      Fill(cr, sw.back);
      cr->fill();
      auto text = Pango::Layout::create(cr);
      text->set_text(sw.label);
      Pango::FontDescription font("Sans");
      font.set_absolute_size(9 * PANGO_SCALE);
      text->set_font_description(font);
      text->set_alignment(Pango::Alignment::CENTER);
      text->set_width((w - 4) * PANGO_SCALE);
      // A negative height counts lines, here two per paragraph, before the ellipsis cuts the text.
      text->set_height(-2);
      text->set_ellipsize(Pango::EllipsizeMode::END);
      int tw = 0, th = 0;
      text->get_pixel_size(tw, th);
      Fill(cr, sw.text);
      // Pango centres the lines within the width set above, so x is just the margin of 2.
      cr->move_to(2, (h - th) / 2.0);
      text->show_in_cairo_context(cr);
    });
    preview_->append(*face);
  }
}

Gtk::Widget* ColorSchemeBox(const colour::ColorScheme& scheme, bool ownColor, bool isSelected,
                            std::function<void()> onPressed, std::string accessibleName) {
  auto* blocks = Gtk::make_managed<Gtk::DrawingArea>();
  // 72 square at most, smaller in a smaller tile.
  blocks->set_size_request(32, 32);
  blocks->set_hexpand(true);
  blocks->set_vexpand(true);
  // Copied out, as the drawing function may run after the caller's scheme is gone.
  const colour::Color primary = scheme.primary, secondary = scheme.secondary, tertiary = scheme.tertiary;
  // The primary colour on the left half, the secondary and tertiary on the right quarters, in
  // a fully rounded square.
  blocks->set_draw_func([primary, secondary, tertiary](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
    // The shorter side wins: a 100 by 60 area gives a shape of 60, moved 20 to the right.
    const int w = std::min({width, height, 72}), h = w;
    cr->translate((width - w) / 2.0, (height - h) / 2.0);
    Squircle(cr, w, h, w / 2.0);
    // The clip gives the three plain rectangles their common rounded outline.
    cr->clip();
    Fill(cr, primary);
    cr->rectangle(0, 0, w / 2.0, h);
    cr->fill();
    Fill(cr, secondary);
    cr->rectangle(w / 2.0, 0, w / 2.0, h / 2.0);
    cr->fill();
    Fill(cr, tertiary);
    cr->rectangle(w / 2.0, h / 2.0, w / 2.0, h / 2.0);
    cr->fill();
  });
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  overlay->set_child(*blocks);
  if (!ownColor) {
    auto* badge = Gtk::make_managed<Gtk::Image>();
    badge->set_from_icon_name("color-select-symbolic");
    badge->set_pixel_size(20);
    badge->set_halign(Gtk::Align::END);
    badge->set_valign(Gtk::Align::END);
    badge->set_margin_end(4);
    badge->set_margin_bottom(4);
    overlay->add_overlay(*badge);
  }
  CommonCardOptions o;
  o.isSelected = isSelected;
  o.accessibleName = std::move(accessibleName);
  o.padding = Insets::all(8);
  o.onPressed = std::move(onPressed);
  // Managed, so the container the caller puts it in owns it.
  return Gtk::make_managed<CommonCard>(*overlay, o);
}

}  // namespace zelk::app::widgets
