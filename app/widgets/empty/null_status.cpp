/*
 * Draws and lays out the placeholder for an empty list. LookOf turns an illustration into an asset
 * name, a shape and a pointer to a scheme colour, which EmptyIllustration resolves against the
 * current scheme when it draws, so nothing coloured is stored. NullStatus wraps the drawing, the
 * texts and the action in EnterItems inside a single vertical box, and places that box a little
 * above the middle. Each EnterItem starts its own animation when it is first mapped, so the
 * stagger comes from the delays alone. NullStatusSwitcher is a two-child stack whose child names
 * must agree between its constructor and setEmpty.
 */
#include "app/widgets/empty/null_status.h"

#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/empty/drawings.h"
#include "app/widgets/motion/curve.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

using std::chrono::milliseconds;
// Serves as the requested size of the widget and as the SVG viewport, so the drawing fits exactly
// at its natural size.
constexpr int kDrawingSide = 160;

// Needs a non-empty `from`. The search resumes after the inserted text, so a replacement that
// itself contains `from` is not matched again.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

// The colour is a pointer to member rather than a value: the look stays independent of the scheme,
// and the caller applies it with scheme.*look.color.
IllustrationLook LookOf(NullStatusIllustration i) {
  switch (i) {
    case NullStatusIllustration::data:
      return {"data.svg", MaterialShape::square, &ColorScheme::secondaryContainer};
    case NullStatusIllustration::logs:
      return {"log.svg", MaterialShape::softBurst, &ColorScheme::primaryContainer};
    case NullStatusIllustration::proxies:
      return {"proxy.svg", MaterialShape::cookie12, &ColorScheme::tertiaryContainer};
    case NullStatusIllustration::profile:
      return {"profile.svg", MaterialShape::arch, &ColorScheme::primaryContainer};
    case NullStatusIllustration::scripts:
      return {"script.svg", MaterialShape::cookie6, &ColorScheme::secondaryContainer};
    case NullStatusIllustration::rules:
      return {"rule.svg", MaterialShape::flower, &ColorScheme::tertiaryContainer};
    case NullStatusIllustration::connections:
      return {"connection.svg", MaterialShape::puffyDiamond, &ColorScheme::secondaryContainer};
    case NullStatusIllustration::requests:
      return {"request.svg", MaterialShape::arrow, &ColorScheme::primaryContainer};
    case NullStatusIllustration::wifi:
      return {"wifi.svg", MaterialShape::clamShell, &ColorScheme::tertiaryContainer};
    case NullStatusIllustration::apps:
      return {"apps.svg", MaterialShape::cookie9, &ColorScheme::secondaryContainer};
    case NullStatusIllustration::history:
      return {"history.svg", MaterialShape::softBoom, &ColorScheme::primaryContainer};
    case NullStatusIllustration::permission:
      return {"permission.svg", MaterialShape::circle, &ColorScheme::tertiaryContainer};
  }
  // Reached only by a value outside the enumerators, which then gets the look of `data`.
  return {"data.svg", MaterialShape::square, &ColorScheme::secondaryContainer};
}

std::string RecolouredDrawing(const std::string& svg, const ColorScheme& s) {
  std::string out = svg;
  const std::pair<const char*, const Color*> map[] = {{"#6750A4", &s.primary},
                                                      {"#C4C7C5", &s.outlineVariant},
                                                      {"#E8DEF8", &s.secondaryContainer},
                                                      {"#FDF7FF", &s.surface}};
  // Matches are textual, so both spellings are tried: first the upper-case one as listed, then its
  // lower-case form, such as #6750A4 and #6750a4. A mixed-case spelling would stay as it is.
  for (const auto& [from, to] : map) {
    ReplaceAll(out, from, colour::Hex(*to));
    std::string lower = from;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    ReplaceAll(out, lower, colour::Hex(*to));
  }
  return out;
}

EmptyIllustration::EmptyIllustration(NullStatusIllustration illustration)
    : Glib::ObjectBase("ZelkEmptyIllustration"), illustration_(illustration) {
  set_halign(Gtk::Align::CENTER);
}
EmptyIllustration::~EmptyIllustration() = default;

void EmptyIllustration::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                                      int& natBaseline) const {
  // Minimum equals natural in both orientations, and the size offered for the other axis plays no
  // part. A baseline of -1 tells GTK there is none.
  minimum = natural = kDrawingSide;
  minBaseline = natBaseline = -1;
}

void EmptyIllustration::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const IllustrationLook look = LookOf(illustration_);
  // Read again at each snapshot, so a redraw after a theme change picks up the new colours.
  const ColorScheme& scheme = Scheme();
  const double w = get_width(), h = get_height(), side = std::min(w, h);
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  // The shape fills the largest centred square, behind the drawing.
  cairo_save(cr);
  // At 200 by 160 the side is 160 and the origin moves 20 to the right. The scale that follows
  // makes one unit equal the side, so outline points count as fractions of the square.
  cairo_translate(cr, (w - side) / 2, (h - side) / 2);
  cairo_scale(cr, side, side);
  const auto outline = ShapeOutline(look.shape);
  for (size_t i = 0; i < outline.size(); ++i) {
    if (i == 0)
      cairo_move_to(cr, outline[i].first, outline[i].second);
    else
      cairo_line_to(cr, outline[i].first, outline[i].second);
  }
  cairo_close_path(cr);
  SetSource(cr, scheme.*look.color);
  cairo_fill(cr);
  // Back to widget coordinates before the SVG is placed, since its viewport is given in pixels and
  // would otherwise be scaled by `side` as well.
  cairo_restore(cr);
  const auto& drawings = Drawings();
  // An asset name without a drawing leaves the bare shape on screen.
  if (auto it = drawings.find(look.asset); it != drawings.end()) {
    const std::string svg = RecolouredDrawing(it->second, scheme);
    GError* error = nullptr;
    // Returns null and fills `error` when the text does not parse. Both results belong to this
    // method, hence the unref and the free below.
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
    if (handle) {
      RsvgRectangle viewport{(w - kDrawingSide) / 2, (h - kDrawingSide) / 2, kDrawingSide, kDrawingSide};
      rsvg_handle_render_document(handle, cr, &viewport, nullptr);
      g_object_unref(handle);
    }
    if (error) g_error_free(error);
  }
  // The context from gtk_snapshot_append_cairo belongs to the caller, and destroying it completes
  // the drawing.
  cairo_destroy(cr);
}

// One animation covers the delay and the 300 ms of movement, so the wait is simply the first part
// of its range and no separate timer is needed.
EnterItem::EnterItem(Gtk::Widget& child, milliseconds delay)
    : TransformBox(child), delay_(delay), animation_(*this, delay + milliseconds(300)) {
  animation_.onValue([this](double value) {
    // The share of the range spent waiting. With a delay of 60 it is 60 / 360, or 1/6; a value of
    // 7/12 then gives t = (5/12) / (5/6) = 0.5, when the opacity has already reached 1. Below 1/6
    // the clamp holds t at 0.
    const double begin = static_cast<double>(delay_.count()) / (delay_.count() + 300);
    const double t = std::clamp((value - begin) / (1 - begin), 0.0, 1.0);
    set(std::min(1.0, t / 0.25), 1, 0, 12 * (1 - curves::kEmphasizedDecelerate(t)));
  });
  // A widget is mapped again whenever it returns to the screen, for instance after a stack switch;
  // `started_` keeps the entrance from replaying.
  signal_map().connect([this] {
    if (started_) return;
    started_ = true;
    animation_.setValue(0);
    animation_.forward();  // at once when the desktop asks for no animations
  });
}

NullStatus::NullStatus(const std::string& label, NullStatusIllustration illustration,
                       std::optional<std::string> description, Gtk::Widget* action)
    : Glib::ObjectBase("ZelkNullStatus") {
  column_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // A plain Gtk::Widget has no container handling of its own, so the box is parented by hand and
  // has to be unparented before this widget goes.
  column_->set_parent(*this);
  UnparentChildrenOnDestroy(*this);
  auto add = [this](Gtk::Widget& w, milliseconds delay, int gapBefore) {
    auto* item = Gtk::make_managed<EnterItem>(w, delay);
    item->set_margin_top(gapBefore);
    item->set_halign(Gtk::Align::CENTER);
    column_->append(*item);
    // The pointers are borrowed: the box owns the managed items, and delays() reads them in the
    // order they were added.
    parts_.push_back(item);
  };
  add(*Gtk::make_managed<EmptyIllustration>(illustration), milliseconds(0), 0);
  auto* title = Gtk::make_managed<Gtk::Label>(label);
  title->add_css_class("null-status-label");
  title->set_justify(Gtk::Justification::CENTER);
  add(*title, milliseconds(60), 16);
  // Only nullopt leaves the text out; an empty string still makes a label and takes its place in
  // the sequence.
  if (description) {
    auto* text = Gtk::make_managed<Gtk::Label>(*description);
    text->set_wrap(true);
    text->set_justify(Gtk::Justification::CENTER);
    text->set_max_width_chars(40);
    text->add_css_class("on-surface-variant");
    text->set_size_request(-1, -1);
    add(*text, milliseconds(120), 8);
  }
  // Without a description the action moves up to its slot, so the delays run 0, 60, 120 with no
  // silent gap.
  if (action) add(*action, description ? milliseconds(180) : milliseconds(120), 24);
}

NullStatus::~NullStatus() { UnparentAll(*this); }

std::vector<milliseconds> NullStatus::delays() const {
  std::vector<milliseconds> d;
  for (auto* p : parts_) d.push_back(p->delay());
  return d;
}

void NullStatus::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                               int& natBaseline) const {
  column_->measure(o, forSize, minimum, natural, minBaseline, natBaseline);
  minBaseline = natBaseline = -1;
}

// Width is settled first because the description wraps: the height must be measured for the width
// the box will really get.
void NullStatus::size_allocate_vfunc(int width, int height, int) {
  int minW, natW, minH, natH, b1, b2;
  column_->measure(Gtk::Orientation::HORIZONTAL, -1, minW, natW, b1, b2);
  const int w = std::min(width, natW);
  column_->measure(Gtk::Orientation::VERTICAL, w, minH, natH, b1, b2);
  const int h = std::min(height, natH);
  // Centred across; on the vertical axis at -0.25 (-1 the top edge, 0 the centre).
  const int x = (width - w) / 2;
  // Slack is never negative, as h is capped at height. For a height of 600 and a box of 360 the
  // slack is 240 and y is 240 * 0.75 / 2 = 90, where true centring would give 120.
  const int y = static_cast<int>(std::lround((height - h) * (1 - 0.25) / 2));
  column_->size_allocate(Gtk::Allocation(x, y, w, h), -1);
}

void NullStatus::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) { snapshot_child(*column_, snapshot); }

NullStatusSwitcher::NullStatusSwitcher(Gtk::Widget& emptyState, Gtk::Widget& content, bool empty) : empty_(empty) {
  set_transition_type(Gtk::StackTransitionType::CROSSFADE);
  set_transition_duration(static_cast<unsigned>(MotionDuration(milliseconds(300)).count()));
  add(emptyState, "empty");
  add(content, "content");
  set_visible_child(empty ? "empty" : "content");
}

void NullStatusSwitcher::setEmpty(bool empty) {
  // Repeating the current state changes nothing, so callers may report it as often as they like.
  if (empty == empty_) return;
  empty_ = empty;
  // Set before the child changes, because the stack uses the duration in force when the transition
  // starts. The empty state asks for 300 ms and the content for 150.
  set_transition_duration(static_cast<unsigned>(MotionDuration(milliseconds(empty ? 300 : 150)).count()));
  set_visible_child(empty ? "empty" : "content");
}

}  // namespace zelk::app::widgets
