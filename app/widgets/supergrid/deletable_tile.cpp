/*
 * Holds a content widget and a badge as two children and draws them moved, turned, scaled and
 * faded without a new layout: the setters store a value and queue a draw, and snapshot_vfunc
 * combines the values. A press on the badge sets deleting_ and runs shrink_, whose completion
 * calls on_delete_. The owner then removes the tile or calls restore(), which brings it back to
 * full size.
 */
#include "app/widgets/supergrid/deletable_tile.h"

#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/motion/curve.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

// The CSS below comes to the same side: 20 and a padding of 2 twice. A radius of 12 makes that a
// circle.
constexpr int kBadge = 24;
constexpr int kBadgeOut = 8;  // beyond the top and right edges

// Made again for each tile, so the badges follow the scheme of the moment.
void InstallBadgeCss() {
  static GtkCssProvider* provider = nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  // The provider is added to the display once; later calls reload its text, which recolours the
  // badges already shown too.
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const auto& s = Scheme();
  const std::string css =
      "button.zk-grid-badge { min-width: 20px; min-height: 20px; padding: 2px; border-radius: 12px; background: " +
      CssColor(s.primary) + "; color: " + CssColor(s.onPrimary) + "; box-shadow: none; }\n";
  gtk_css_provider_load_from_data(provider, css.c_str(), -1);
}

}  // namespace

DeletableTile::DeletableTile(Gtk::Widget& content, const std::string& removeTooltip, std::function<void()> onDelete)
    : Glib::ObjectBase("DeletableTile"),
      content_(content),
      on_delete_(std::move(onDelete)),
      shrink_(*this, std::chrono::milliseconds(300)) {
  content_.set_parent(*this);
  content_.set_can_target(false);  // the card's own controls rest while it is edited
  InstallBadgeCss();
  badge_.set_icon_name("window-close-symbolic");
  badge_.add_css_class("zk-grid-badge");
  badge_.set_tooltip_text(removeTooltip);
  SetAccessibleName(badge_, removeTooltip);
  badge_.set_parent(*this);
  badge_.signal_clicked().connect([this] {
    if (deleting_) return;
    deleting_ = true;
    badge_.set_visible(false);
    shrink_.setValue(0);
    shrink_.forward();
  });
  shrink_.onValue([this](double) { queue_draw(); });
  // Children set with set_parent must be taken off before the widget is finalised; this covers a
  // destroy that comes before the destructor.
  signal_destroy().connect([this] { UnparentAll(*this); });
  shrink_.onStatus([this](Animation::Status status) {
    if (status == Animation::Status::completed && deleting_ && on_delete_) on_delete_();
  });
}

DeletableTile::~DeletableTile() {
  shrink_.stop();
  UnparentAll(*this);
}

void DeletableTile::setOffset(double x, double y) {
  if (x == dx_ && y == dy_) return;
  dx_ = x;
  dy_ = y;
  queue_draw();
}

void DeletableTile::setRotation(double radians) {
  if (radians == rotation_) return;
  rotation_ = radians;
  queue_draw();
}

void DeletableTile::setPlaceholder(bool on) {
  if (on == placeholder_) return;
  placeholder_ = on;
  queue_draw();
}

void DeletableTile::setBlank(bool on) {
  if (on == blank_) return;
  blank_ = on;
  queue_draw();
}

void DeletableTile::setEditable(bool on) {
  editable_ = on;
  badge_.set_visible(on && !deleting_);
  if (!on) setRotation(0);
}

void DeletableTile::restore() {
  // Cleared first, so that a completion reported from here on does not call on_delete_.
  deleting_ = false;
  shrink_.stop();
  shrink_.setValue(0);
  badge_.set_visible(editable_);
  queue_draw();
}

void DeletableTile::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                  int& minimumBaseline, int& naturalBaseline) const {
  content_.measure(orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
}

void DeletableTile::size_allocate_vfunc(int width, int height, int baseline) {
  content_.size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
  int m = 0, n = 0, b1 = 0, b2 = 0;
  badge_.measure(Gtk::Orientation::HORIZONTAL, -1, m, n, b1, b2);  // GTK asks for a measure before an allocation
  const int side = std::max(kBadge, m);
  // For a tile 100 wide and a side of 24 the badge spans x 84 to 108 and y -8 to 16.
  badge_.size_allocate(Gtk::Allocation(width - side + kBadgeOut, -kBadgeOut, side, side), -1);
}

void DeletableTile::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (blank_) return;  // the landing overlay draws it
  GtkSnapshot* s = snapshot->gobj();
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  const double shrink = curves::kEaseIn(shrink_.value());
  // Eased halfway, the content is at scale 0.7 and opacity 0.5; at the end it is at 0.4 and 0.
  const double scale = 1 - 0.6 * shrink, fade = 1 - shrink;
  gtk_snapshot_save(s);
  // Rotation and scale act about the origin, so the tile's centre is moved there first and back
  // afterwards.
  graphene_point_t centre{static_cast<float>(dx_) + w / 2, static_cast<float>(dy_) + h / 2};
  gtk_snapshot_translate(s, &centre);
  if (rotation_ != 0) gtk_snapshot_rotate(s, static_cast<float>(rotation_ * 180 / M_PI));
  if (scale != 1) gtk_snapshot_scale(s, static_cast<float>(scale), static_cast<float>(scale));
  graphene_point_t back{-w / 2, -h / 2};
  gtk_snapshot_translate(s, &back);
  const double opacity = fade * (placeholder_ ? 0.4 : 1.0);
  // Push and pop share one condition, as they must balance. The badge is drawn after the pop and
  // keeps its full opacity.
  if (opacity < 1) gtk_snapshot_push_opacity(s, opacity);
  snapshot_child(content_, snapshot);
  if (opacity < 1) gtk_snapshot_pop(s);
  if (badge_.get_visible()) snapshot_child(badge_, snapshot);
  gtk_snapshot_restore(s);
}

}  // namespace zelk::app::widgets
