/*
 * Draws a translucent pill with a circle behind the current item, and lays a row of equal buttons
 * over it. A click only reports its index; the current item changes when the caller passes a new
 * index to setItems, which either starts the glide or, before the first layout, leaves the placing
 * to size_allocate_vfunc. The glide, the layout and the drawing share indicator_x_, measured from
 * the pill's left edge and not the widget's. Button colours come from a style sheet, the pill's
 * from the scheme at each drawing.
 */
#include "app/widgets/tabbar/liquid_tab_bar.h"

#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>

#include <algorithm>

#include "app/widgets/context/context.h"
#include "app/widgets/motion/curve.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

// One provider serves the bars of the whole process and is added to the display once. Each new bar
// loads it again, which replaces the earlier rules with the scheme's present colours, for existing
// bars too. The priority is one above the application's, so these rules win over rules added at
// that level.
void InstallCss() {
  static GtkCssProvider* provider = nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  const auto& s = Scheme();
  const auto idle = s.onSurfaceVariant.withAlpha(s.dark ? 0.72 : 0.78);
  const auto idleLabel = s.onSurfaceVariant.withAlpha(s.dark ? 0.68 : 0.74);
  const std::string css =
      "button.zk-tab { background: none; border: none; box-shadow: none; padding: 0; min-height: 0; }\n"
      "button.zk-tab image { color: " +
      CssColor(idle) +
      "; }\n"
      "button.zk-tab label { color: " +
      CssColor(idleLabel) +
      "; font-size: 10.5px; font-weight: 500; letter-spacing: 0.1px; }\n"
      "button.zk-tab.selected image, button.zk-tab.selected label { color: " +
      CssColor(s.primary) +
      "; }\n"
      "button.zk-tab.selected label { font-weight: 600; }\n"
      "button.zk-tab:hover { background: " +
      CssColor(s.primary.withAlpha(0.04)) + "; border-radius: 9999px; }\n";
  gtk_css_provider_load_from_data(provider, css.c_str(), -1);
}

// The clip must be popped after the colour is added, or everything drawn later would be cut to
// this shape.
void Fill(GtkSnapshot* s, const graphene_rect_t& r, float radius, const colour::Color& c) {
  GskRoundedRect rounded;
  gsk_rounded_rect_init_from_rect(&rounded, &r, radius);
  gtk_snapshot_push_rounded_clip(s, &rounded);
  GdkRGBA rgba{static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
  gtk_snapshot_append_color(s, &rgba, &r);
  gtk_snapshot_pop(s);
}

void Border(GtkSnapshot* s, const graphene_rect_t& r, float radius, float width, const colour::Color& c) {
  GskRoundedRect rounded;
  gsk_rounded_rect_init_from_rect(&rounded, &r, radius);
  const float widths[4] = {width, width, width, width};
  GdkRGBA rgba{static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
  const GdkRGBA colours[4] = {rgba, rgba, rgba, rgba};
  gtk_snapshot_append_border(s, &rounded, widths, colours);
}

// Drawn only outside the outline, so it does not darken the translucent fill. A negative spread
// shrinks it first: for the pill, 56 high with dy 8 and spread -4, the shadow's outline runs from
// 12 to 60 before blurring, so it shows mainly below.
void Shadow(GtkSnapshot* s, const graphene_rect_t& r, float radius, float dy, float spread, float blur,
            const colour::Color& c) {
  GskRoundedRect rounded;
  gsk_rounded_rect_init_from_rect(&rounded, &r, radius);
  GdkRGBA rgba{static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
  gtk_snapshot_append_outset_shadow(s, &rounded, &rgba, 0, dy, spread, blur);
}

}  // namespace

LiquidTabBar::LiquidTabBar(std::function<void(int)> onTap)
    : Glib::ObjectBase("LiquidTabBar"), on_tap_(std::move(onTap)), glide_(*this, std::chrono::milliseconds(360)) {
  InstallCss();
  row_.set_homogeneous(true);
  row_.set_parent(*this);
  set_focusable(false);
  // The target is worked out anew at each step, so a resize during the glide bends it to the
  // slot's new place; only the start stays fixed.
  glide_.onValue([this](double v) {
    indicator_x_ = from_x_ + (SlotLeft(current_) - from_x_) * curves::kEaseOutCubic(v);
    queue_draw();
  });
}

// The glide's callback uses this object, so it stops first. The row is a member attached with
// set_parent and has to be detached before the widget goes.
LiquidTabBar::~LiquidTabBar() {
  glide_.stop();
  row_.unparent();
}

// Centres the indicator in its slot. With a pill 344 wide and three items a slot is 114.67, so
// index 2 gives 229.33 + 35.33 = 264.67.
double LiquidTabBar::SlotLeft(int index) const {
  if (buttons_.empty()) return 0;
  const double slot = static_cast<double>(bar_width_) / static_cast<double>(buttons_.size());
  return index * slot + (slot - kIndicator) / 2;
}

void LiquidTabBar::setItems(std::vector<LiquidTabItem> items, int currentIndex) {
  const int n = static_cast<int>(items.size());
  // An empty list is handled apart because clamp needs its upper bound to be no less than its
  // lower one.
  const int next = n == 0 ? 0 : std::clamp(currentIndex, 0, n - 1);
  // Buttons are kept while the count stays the same, and only their icons and texts change; this
  // keeps focus and hover through an update.
  const bool rebuilt = n != static_cast<int>(buttons_.size());
  if (rebuilt) {
    for (Gtk::Widget* b : buttons_) row_.remove(*b);
    buttons_.clear();
  }
  for (int i = 0; i < n; ++i) {
    Gtk::Button* button = nullptr;
    if (rebuilt) {
      button = Gtk::make_managed<Gtk::Button>();
      button->add_css_class("zk-tab");
      auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
      column->set_valign(Gtk::Align::CENTER);
      column->append(*Gtk::make_managed<Gtk::Image>());
      auto* label = Gtk::make_managed<Gtk::Label>();
      label->set_ellipsize(Pango::EllipsizeMode::END);
      label->set_single_line_mode(true);
      column->append(*label);
      button->set_child(*column);
      // The captured position stays right because a change of count replaces the buttons. The
      // current index is read at the click, not when connecting.
      button->signal_clicked().connect([this, i] {
        if (i != current_ && on_tap_) on_tap_(i);
      });
      row_.append(*button);
      buttons_.push_back(button);
    } else {
      button = static_cast<Gtk::Button*>(buttons_[i]);
    }
    // Relies on the order of building above: the image first, then the label.
    auto* column = button->get_child();
    auto* image = static_cast<Gtk::Image*>(column->get_first_child());
    auto* label = static_cast<Gtk::Label*>(image->get_next_sibling());
    image->set_from_icon_name(items[i].icon);
    label->set_text(items[i].label);
    SetAccessibleName(*button, items[i].label);
  }
  // The glide starts from where the indicator is drawn now, so a change halfway through does not
  // jump. The start and the new index are set before the animation is touched, because its
  // callback reads both. Without a layout there is no position to start from.
  if (next != current_ && placed_) {
    from_x_ = indicator_x_;
    current_ = next;
    glide_.setValue(0);
    glide_.forward();
  } else {
    current_ = next;
  }
  Restyle();
}

// Runs after every setItems, as new buttons carry no selected class and kept ones may carry an old
// one.
void LiquidTabBar::Restyle() {
  for (size_t i = 0; i < buttons_.size(); ++i) {
    const bool selected = static_cast<int>(i) == current_;
    if (selected) {
      buttons_[i]->add_css_class("selected");
    } else {
      buttons_[i]->remove_css_class("selected");
    }
    auto* image = static_cast<Gtk::Image*>(static_cast<Gtk::Button*>(buttons_[i])->get_child()->get_first_child());
    image->set_pixel_size(selected ? 23 : 21);
    gtk_accessible_update_state(GTK_ACCESSIBLE(buttons_[i]->gobj()), GTK_ACCESSIBLE_STATE_SELECTED, selected, -1);
  }
}

void LiquidTabBar::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimumBaseline,
                                 int& naturalBaseline) const {
  minimumBaseline = naturalBaseline = -1;
  if (orientation == Gtk::Orientation::VERTICAL) {
    // The height includes the empty strip below the pill: 56 + 10 = 66.
    minimum = natural = kHeight + kBottomMargin;
  } else {
    int rowMin = 0, rowNat = 0, b1 = 0, b2 = 0;
    row_.measure(orientation, -1, rowMin, rowNat, b1, b2);
    minimum = rowMin + 2 * kSideMargin;
    natural = rowNat + 2 * kSideMargin;
  }
}

void LiquidTabBar::size_allocate_vfunc(int width, int, int) {
  bar_width_ = std::max(0, width - 2 * kSideMargin);
  row_.size_allocate(Gtk::Allocation(kSideMargin, 0, bar_width_, kHeight), -1);
  // A running glide sets the position itself at its next step; writing it here would make the
  // indicator jump to its target.
  if (!glide_.running()) indicator_x_ = SlotLeft(current_);
  placed_ = bar_width_ > 0;
}

void LiquidTabBar::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  const auto& scheme = Scheme();
  const bool dark = scheme.dark;
  const graphene_rect_t bar = GRAPHENE_RECT_INIT(static_cast<float>(kSideMargin), 0, static_cast<float>(bar_width_),
                                                 static_cast<float>(kHeight));
  const float radius = kHeight / 2.0f;
  Shadow(s, bar, radius, 8, -4, 24, colour::Color{0, 0, 0, dark ? 0.28 : 0.10});
  Fill(s, bar, radius, scheme.surface.withAlpha(dark ? 0.68 : 0.76));
  Border(s, bar, radius, 0.6f, scheme.outlineVariant.withAlpha(dark ? 0.22 : 0.32));
  if (!buttons_.empty()) {
    // The side margin turns the position in the pill into one in the widget; 6 is (56 - 44) / 2,
    // which centres the circle vertically.
    const graphene_rect_t dot = GRAPHENE_RECT_INIT(static_cast<float>(kSideMargin + indicator_x_), 6,
                                                   static_cast<float>(kIndicator), static_cast<float>(kIndicator));
    const float r = kIndicator / 2.0f;
    Shadow(s, dot, r, 0, -2, 8, scheme.primary.withAlpha(dark ? 0.18 : 0.12));
    Fill(s, dot, r, scheme.primary.withAlpha(dark ? 0.22 : 0.16));
    Border(s, dot, r, 0.5f, scheme.primary.withAlpha(dark ? 0.30 : 0.24));
  }
  // Last, so that icons and labels lie over the pill and the indicator.
  snapshot_child(row_, snapshot);
}

}  // namespace zelk::app::widgets
