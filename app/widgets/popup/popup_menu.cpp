/*
 * Shows a menu as a stack of cards, one for each open level, laid over each other against the
 * right edge. steps_ is the state the rest follows from: Rebuild turns it into geometry and cards,
 * which share an index. Opening a row adds a step, rebuilds and runs the animation from 0 to 1;
 * going back runs it to 0 and drops the step only then. Measuring, allocating and drawing read the
 * same animation value and popping_, which picks the curves. ShowPopupMenu places the menu in a
 * popup layer whose back action tries popLevel first.
 */
#include "app/widgets/popup/popup_menu.h"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {
namespace {

constexpr double kRadius = 24;
constexpr double kGrowth = 1.12;
constexpr double kRecedeStep = 0.05, kScrimStep = 0.06;
constexpr auto kDuration = std::chrono::milliseconds(260);

// The part of a curve over [begin, end] of the controller.
double Interval(double t, double begin, double end, const Cubic& curve) {
  // With [0, 0.4] a controller value of 0.2 gives the curve 0.5, and from 0.4 on it gets 1; begin
  // and end must differ.
  return curve(std::clamp((t - begin) / (end - begin), 0.0, 1.0));
}

GdkRGBA Rgba(const colour::Color& c, double alpha = 1) {
  return {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a * alpha)};
}

// A level's card: the surface container in a rounded shape, raised by its elevation.
class PopupCard : public Gtk::Box {
 public:
  // Its own rounded clip holds the rows; the shadow falls outside it.
  explicit PopupCard(double elevation) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), elevation_(elevation) {}

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
    const graphene_rect_t all =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()), static_cast<float>(get_height()));
    GskRoundedRect box;
    gsk_rounded_rect_init_from_rect(&box, &all, static_cast<float>(kRadius));
    const GdkRGBA shadow{0, 0, 0, 0.22f};
    // Drawn before the clip is pushed, which would cut it off. Elevation 12 gives an offset of 4
    // down and a blur of 12.
    if (elevation_ > 0)
      gtk_snapshot_append_outset_shadow(snapshot->gobj(), &box, &shadow, 0, static_cast<float>(elevation_ / 3), 0,
                                        static_cast<float>(elevation_));
    gtk_snapshot_push_rounded_clip(snapshot->gobj(), &box);
    const GdkRGBA fill = Rgba(Scheme().surfaceContainer);
    gtk_snapshot_append_color(snapshot->gobj(), &fill, &all);
    Gtk::Box::snapshot_vfunc(snapshot);
    gtk_snapshot_pop(snapshot->gobj());
  }

 private:
  double elevation_;
};

// One row: icon, label, and a chevron for an item with children (turned a quarter on a header).
Gtk::Button* Row(const PopupMenuItem& item, bool header, std::function<void()> onTap) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->add_css_class("flat");
  button->add_css_class("popup-row");
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  const bool chevron = !item.children.empty();
  line->set_margin_start(12);
  line->set_margin_top(12);
  line->set_margin_end(chevron ? 8 : 12);
  line->set_margin_bottom(12);
  if (item.icon) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(*item.icon);
    icon->set_pixel_size(20);
    icon->set_margin_end(12);
    line->append(*icon);
  }
  auto* label = Gtk::make_managed<Gtk::Label>(item.label);
  label->set_xalign(0);
  label->set_hexpand(true);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  label->set_single_line_mode(true);
  label->add_css_class("body-medium");
  line->append(*label);
  if (chevron) {
    auto* arrow = Gtk::make_managed<Gtk::Image>();
    arrow->set_from_icon_name(header ? "pan-down-symbolic" : "go-next-symbolic");
    arrow->set_pixel_size(20);
    arrow->set_margin_start(8);
    line->append(*arrow);
  }
  button->set_child(*line);
  button->set_tooltip_text(item.label);
  // Setting the text turns the tooltip on, so this must come after it; the text stays readable on
  // the button without popping up.
  button->set_has_tooltip(false);
  if (onTap) button->signal_clicked().connect(std::move(onTap));
  return button;
}

}  // namespace

std::vector<PopupLevelGeometry> PopupLevels(const std::vector<PopupMenuItem>& items,
                                            const std::vector<PopupStep>& steps, double minWidth, double maxWidth) {
  const double first = std::min(minWidth, maxWidth);
  std::vector<PopupLevelGeometry> levels{{0, first, first, maxWidth}};
  const std::vector<PopupMenuItem>* shown = &items;
  for (const PopupStep& step : steps) {
    if (step.index >= shown->size()) break;
    const PopupMenuItem& item = (*shown)[step.index];
    if (item.children.empty()) break;
    const double start = std::max(step.startWidth, levels.back().targetWidth);
    const double target = start * kGrowth;
    // The 8 is the column's margin in a card, so the header lands on the tapped row: for a row at
    // 52, top 44 puts it at 52 again. The limit is raised when growth passes it, as 300 * 1.12 =
    // 336 over 280, which keeps the target within it.
    levels.push_back({std::max(0.0, step.rowTop - 8), start, target, std::max(target, maxWidth)});
    shown = &item.children;
  }
  return levels;
}

double RecedeScale(int depth, double scaleCurve) { return std::max(0.0, 1 - (depth - (1 - scaleCurve)) * kRecedeStep); }
double RecedeScrim(int depth, double scrimCurve) {
  return std::min(1.0, std::max(0.0, (depth - (1 - scrimCurve)) * kScrimStep));
}

PopupMenu::PopupMenu(std::vector<PopupMenuItem> items, double minWidth, double maxWidth, std::function<void()> close)
    : Glib::ObjectBase("ZelkPopupMenu"),
      items_(std::move(items)),
      min_width_(minWidth),
      max_width_(maxWidth),
      close_(std::move(close)),
      animation_(*this, kDuration) {
  animation_.setValue(1);
  animation_.onValue([this](double) {
    queue_resize();
    queue_draw();
  });
  animation_.onStatus([this](Animation::Status s) {
    if (s != Animation::Status::dismissed || !popping_) return;
    popping_ = false;
    if (!steps_.empty()) steps_.pop_back();
    // The value is back at 0 here. Without 1 the level now on top would be laid out as if it were
    // just starting to open.
    animation_.setValue(1);
    Rebuild();
  });
  UnparentChildrenOnDestroy(*this);
  Rebuild();
}

PopupMenu::~PopupMenu() { UnparentAll(*this); }

bool PopupMenu::popLevel() {
  if (steps_.empty()) return false;
  // A back action during the closing run is taken as handled, so it neither drops a second step
  // nor closes the menu.
  if (popping_) return true;
  popping_ = true;
  animation_.reverse();
  return true;
}

void PopupMenu::Open(size_t index, Gtk::Widget& row) {
  // A step added now would be the one the end of the closing run removes.
  if (popping_) return;
  double top = 0, start = min_width_;
  graphene_rect_t box;
  if (row.get_width() > 0 && gtk_widget_compute_bounds(row.gobj(), gobj(), &box)) {
    top = box.origin.y;
    // The row's width plus the column's margin of 8 on both sides is the card's width, so a row of
    // 184 starts the sub-level at 200.
    start = box.size.width + 16;
  }
  steps_.push_back({index, top, start});
  // Drops the card that holds row, so the bounds are read before it and row is not used after it.
  Rebuild();
  animation_.setValue(0);
  animation_.forward();
}

Gtk::Widget* PopupMenu::LevelCard(const std::vector<PopupMenuItem>& items, const PopupMenuItem* parent, bool active) {
  const size_t level = cards_.size();
  // Under two open sub-levels the first card gets 12 - 8 = 4 and the second 8; from three down it
  // stays at 2.
  const double elevation = active ? 12 : std::max(2.0, 12.0 - 4.0 * static_cast<double>(steps_.size() - level));
  auto* card = Gtk::make_managed<PopupCard>(elevation);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_propagate_natural_width(true);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->set_margin(8);
  if (parent) {
    column->append(*Row(*parent, /*header=*/true, [this] { popLevel(); }));
    auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
    column->append(*divider);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const PopupMenuItem& item = items[i];
    Gtk::Button* row = Row(item, false, nullptr);
    // Children win over onPressed: an item with both opens its sub-level and its action is not
    // run.
    if (!item.children.empty()) {
      row->signal_clicked().connect([this, i, row] { Open(i, *row); });
    } else if (item.onPressed) {
      row->signal_clicked().connect([this, action = item.onPressed] {
        auto close = close_;  // the menu goes with the layer
        if (close) close();
        action();
      });
    } else {
      row->set_sensitive(false);
    }
    column->append(*row);
  }
  scroller->set_child(*column);
  card->append(*scroller);
  if (!active) card->set_can_target(false);
  return card;
}

void PopupMenu::Rebuild() {
  // All cards are made anew, as elevation and the taking of taps change with the level on top.
  for (Gtk::Widget* card : cards_) card->unparent();
  cards_.clear();
  levels_ = PopupLevels(items_, steps_, min_width_, max_width_);
  const std::vector<PopupMenuItem>* shown = &items_;
  const PopupMenuItem* parent = nullptr;
  for (size_t i = 0; i < levels_.size(); ++i) {
    if (i > 0) {
      parent = &(*shown)[steps_[i - 1].index];
      shown = &parent->children;
    }
    Gtk::Widget* card = LevelCard(*shown, parent, i + 1 == levels_.size());
    card->set_parent(*this);
    cards_.push_back(card);
  }
  queue_resize();
}

void PopupMenu::WidthRange(size_t i, int& low, int& high) const {
  const PopupLevelGeometry& g = levels_[i];
  if (i + 1 != levels_.size()) {  // a level under the active one keeps its own widths
    low = static_cast<int>(std::lround(g.targetWidth));
    high = static_cast<int>(std::lround(g.maxWidth));
    return;
  }
  double c = 1;
  if (i > 0) {
    const double t = animation_.value();
    // Width uses the first 40% of the opening. The value falls on closing, so there it is the last
    // 40%.
    c = popping_ ? Interval(t, 0, 0.4, curves::kEaseInOutCubic) : Interval(t, 0, 0.4, curves::kEaseOutCubic);
  }
  // For start 200, target 224 and limit 280, a curve value of 0.5 gives 212 to 240. At 0 both ends
  // are 200, so the card begins at exactly that width.
  low = static_cast<int>(std::lround(g.startWidth + (g.targetWidth - g.startWidth) * c));
  high = static_cast<int>(std::lround(g.startWidth + (g.maxWidth - g.startWidth) * c));
}

void PopupMenu::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minBaseline,
                              int& natBaseline) const {
  minimum = natural = 0;
  minBaseline = natBaseline = -1;
  for (size_t i = 0; i < cards_.size(); ++i) {
    int low, high, m, n, b1, b2;
    WidthRange(i, low, high);
    cards_[i]->measure(Gtk::Orientation::HORIZONTAL, -1, m, n, b1, b2);
    const int width = std::clamp(n, low, std::max(low, high));
    if (orientation == Gtk::Orientation::HORIZONTAL) {
      minimum = std::max(minimum, width);
    } else {
      cards_[i]->measure(Gtk::Orientation::VERTICAL, width, m, n, b1, b2);
      // Takes the full height, not the growing one, so the sub-level unfolds in room that is
      // already there.
      minimum = std::max(minimum, static_cast<int>(levels_[i].top) + n);
    }
  }
  natural = minimum;
}

void PopupMenu::size_allocate_vfunc(int width, int height, int) {
  for (size_t i = 0; i < cards_.size(); ++i) {
    int low, high, m, n, b1, b2;
    WidthRange(i, low, high);
    cards_[i]->measure(Gtk::Orientation::HORIZONTAL, -1, m, n, b1, b2);
    const int w = std::min(width, std::clamp(n, low, std::max(low, high)));
    cards_[i]->measure(Gtk::Orientation::VERTICAL, w, m, n, b1, b2);
    const int top = static_cast<int>(levels_[i].top);
    int h = std::min(n, std::max(0, height - top));
    // A sub-level grows down from its header as it opens.
    if (i > 0 && i + 1 == cards_.size()) {
      const double t = animation_.value();
      const double e = popping_ ? curves::kEaseInOutCubic(t) : curves::kEaseOutCubic(t);
      // A card of 200 starts at 56 and reaches 100 when the curve is at 0.5; one lower than 56 has
      // its full height at once.
      h = std::max(std::min(h, 56), static_cast<int>(std::lround(h * std::max(e, 0.0))));
    }
    cards_[i]->size_allocate(Gdk::Rectangle(width - w, top, w, h), -1);
  }
}

void PopupMenu::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  const double t = animation_.value();
  // The scale changes in the first 45% of either run, as closing goes from 1 down to 0.55.
  const double r =
      popping_ ? Interval(t, 0.55, 1.0, curves::kEaseInCubic) : Interval(t, 0, 0.45, curves::kEaseOutCubic);
  // The scrim takes the last three quarters of either run: 0.25 to 1 on opening, 0.75 to 0 on
  // closing.
  const double q = popping_ ? Interval(t, 0, 0.75, curves::kEaseIn) : Interval(t, 0.25, 1.0, curves::kEaseOut);
  for (size_t i = 0; i < cards_.size(); ++i) {
    Gtk::Widget& card = *cards_[i];
    const int depth = static_cast<int>(cards_.size() - 1 - i);
    if (depth == 0) {
      snapshot_child(card, snapshot);
      continue;
    }
    const float right = static_cast<float>(get_width());
    const float pivotY = static_cast<float>(levels_[i + 1].top + 8);
    const float scale = static_cast<float>(RecedeScale(depth, r));
    gtk_snapshot_save(s);
    graphene_point_t pivot = GRAPHENE_POINT_INIT(right, pivotY);
    // Moving to the pivot, scaling and moving back leaves the pivot in place. With the right edge
    // at 224 and a scale of 0.95, x 64 goes to 72.
    gtk_snapshot_translate(s, &pivot);
    gtk_snapshot_scale(s, scale, scale);
    graphene_point_t back = GRAPHENE_POINT_INIT(-right, -pivotY);
    gtk_snapshot_translate(s, &back);
    snapshot_child(card, snapshot);
    graphene_rect_t box;
    // The bounds do not include the snapshot's scale, but the scrim is drawn inside the same save,
    // so it shrinks with the card.
    if (gtk_widget_compute_bounds(card.gobj(), gobj(), &box)) {
      GskRoundedRect round;
      gsk_rounded_rect_init_from_rect(&round, &box, static_cast<float>(kRadius));
      gtk_snapshot_push_rounded_clip(s, &round);
      const GdkRGBA scrim = Rgba(Scheme().scrim, RecedeScrim(depth, q));
      gtk_snapshot_append_color(s, &scrim, &box);
      gtk_snapshot_pop(s);
    }
    gtk_snapshot_restore(s);
  }
}

void ShowPopupMenu(Gtk::Widget& trigger, std::vector<PopupMenuItem> items, double minWidth, double maxWidth) {
  ModalHost* host = ModalHost::Of(trigger);
  if (!host) return;
  graphene_rect_t bounds;
  if (!gtk_widget_compute_bounds(trigger.gobj(), GTK_WIDGET(host->gobj()), &bounds)) return;
  LayerOptions o;
  o.kind = LayerKind::popup;
  o.barrierOpacity = 0;
  o.blur = false;
  o.anchor = Gdk::Rectangle(static_cast<int>(bounds.origin.x), static_cast<int>(bounds.origin.y),
                            static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height));
  // Filled in when the layer builds the menu, after the options are set; while it is null,
  // dismissing is allowed. A closing sub-level makes popLevel true and so refuses the dismissal.
  auto menu = std::make_shared<PopupMenu*>(nullptr);
  // The back action closes the top sub-level before the menu.
  o.mayDismiss = [menu] { return !*menu || !(*menu)->popLevel(); };
  (void)ShowModal<bool>(*host, o, [&](std::function<void(std::optional<bool>)> close) {
    *menu = Gtk::make_managed<PopupMenu>(std::move(items), minWidth, maxWidth, [close] { close(std::nullopt); });
    // The builder takes items by reference and moves them out, so it must run once and before
    // ShowPopupMenu returns.
    return static_cast<Gtk::Widget*>(*menu);
  });
}

Gtk::Button* PopupMenuButton(const std::string& tooltip, std::function<std::vector<PopupMenuItem>()> items) {
  Gtk::Button* button = CompactIconButton("view-more-symbolic", tooltip, {});
  button->signal_clicked().connect([button, items = std::move(items)] { ShowPopupMenu(*button, items()); });
  return button;
}

}  // namespace zelk::app::widgets
