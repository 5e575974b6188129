/*
 * Draws children through TransformBox, which lays its child out as usual and applies opacity,
 * scale, turn and shift while drawing. The effects built on it turn an input (a press, an expanded
 * flag, a lift, the first showing) into calls to set(), the animated ones through an Animation
 * whose value callback maps progress to the transform. SwitcherBox instead keeps a stack of such
 * boxes, one layer per child with the newest last, and removes a finished outgoing layer from an
 * idle callback.
 */
#include "app/widgets/effects/effects.h"

#include <glibmm/main.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/image.h>
#include <gtkmm/snapshot.h>
#include <sigc++/adaptors/track_obj.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/context/scope.h"
#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {
namespace {

using std::chrono::milliseconds;

struct DraggedCopy {};

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

TransformBox::TransformBox(Gtk::Widget& child) : Glib::ObjectBase("ZelkTransformBox"), child_(child) {
  child_.set_parent(*this);
  UnparentChildrenOnDestroy(*this);
}

TransformBox::~TransformBox() { UnparentAll(*this); }

// Queues a redraw but no resize, so an animation can call it on each frame without a new layout.
void TransformBox::set(double opacity, double scale, double turns, double dy) {
  opacity_ = opacity;
  scale_ = scale;
  turns_ = turns;
  dy_ = dy;
  queue_draw();
}

void TransformBox::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                                 int& natBaseline) const {
  child_.measure(o, forSize, minimum, natural, minBaseline, natBaseline);
}

void TransformBox::size_allocate_vfunc(int width, int height, int baseline) {
  child_.size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

void TransformBox::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  // Whole turns look like none, so a box that ends at turn 1.0 is drawn plainly again.
  if (opacity_ >= 1 && scale_ == 1 && std::fmod(turns_, 1.0) == 0 && dy_ == 0) {
    snapshot_child(child_, snapshot);
    return;
  }
  // A back curve can swing below 0, and a negative scale would draw the child flipped over.
  if (opacity_ <= 0 || scale_ <= 0) return;
  GtkSnapshot* s = snapshot->gobj();
  const float cx = get_width() / 2.0f, cy = get_height() / 2.0f;
  gtk_snapshot_save(s);
  // The steps act on the child in reverse order: its centre moves to the origin, is scaled and
  // turned there, then moves back, shifted by dy. In a 100 by 40 box at scale 0.5 the corner (0,
  // 0) lands at (25, 10).
  graphene_point_t centre = GRAPHENE_POINT_INIT(cx, cy + static_cast<float>(dy_));
  gtk_snapshot_translate(s, &centre);
  gtk_snapshot_rotate(s, static_cast<float>(turns_ * 360.0));
  gtk_snapshot_scale(s, static_cast<float>(scale_), static_cast<float>(scale_));
  graphene_point_t back = GRAPHENE_POINT_INIT(-cx, -cy);
  gtk_snapshot_translate(s, &back);
  const bool fade = opacity_ < 1;
  if (fade) gtk_snapshot_push_opacity(s, opacity_);
  snapshot_child(child_, snapshot);
  if (fade) gtk_snapshot_pop(s);
  gtk_snapshot_restore(s);
}

EffectGestureDetector::EffectGestureDetector(Gtk::Widget& child, std::function<void()> onLongPress)
    : TransformBox(child), on_long_press_(std::move(onLongPress)), motion_(*this, milliseconds(200)) {
  motion_.onValue([this](double t) { set(1, from_ + (to_ - from_) * curves::kEaseOut(t)); });
  auto press = Gtk::GestureLongPress::create();
  press->signal_pressed().connect([this](double, double) {
    To(kPressedScale);
    if (on_long_press_) on_long_press_();
  });
  press->signal_end().connect([this](Gdk::EventSequence*) { To(1); });
  add_controller(press);
}

// Starts from the scale now on screen, so a release in mid-shrink grows back without a jump: from
// 0.97 to 1, an eased progress of 0.5 gives 0.985. A release that follows no recognised press
// finds to_ at 1 already and starts nothing.
void EffectGestureDetector::To(double target) {
  if (target == to_) return;
  from_ = scale();
  to_ = target;
  motion_.setValue(0);
  motion_.forward();
}

CommonExpandIcon::CommonExpandIcon(bool expanded, const std::string& accessibleName)
    : TransformBox(*Gtk::make_managed<Gtk::Image>()), expanded_(expanded), motion_(*this, milliseconds(200)) {
  auto& chevron = static_cast<Gtk::Image&>(child());
  chevron.set_from_icon_name("pan-down-symbolic");
  chevron.set_pixel_size(24);
  SetAccessibleName(*this, accessibleName);
  motion_.onValue([this](double v) { set(1, 1, 0.5 * curves::kStandard(v)); });
  motion_.setValue(expanded ? 1 : 0);
}

void CommonExpandIcon::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  if (expanded)
    motion_.forward();
  else
    motion_.reverse();
}

ProxyDecorator::ProxyDecorator(Gtk::Widget& row) : TransformBox(row) {
  Scope<DraggedCopy>::Attach(*this, DraggedCopy{});
}

void ProxyDecorator::setLift(double lift) { set(1, 1 + 0.02 * curves::kEaseInOut(Clamp01(lift))); }

bool ProxyDecorator::IsDragged(const Gtk::Widget& widget) { return Scope<DraggedCopy>::Find(widget) != nullptr; }

FadeScaleEnterBox::FadeScaleEnterBox(Gtk::Widget& child) : TransformBox(child), motion_(*this, milliseconds(300)) {
  auto apply = [this](double v) {
    // The fade is over when a reaches 0.3 (at 0.15 the opacity is 0.5), while the scale goes on to
    // the end.
    const double a = curves::kEaseInOut(v);
    set(std::min(1.0, a / 0.3), 0.7 + 0.3 * curves::kDecelerate(a));
  };
  motion_.onValue(apply);
  // Hidden at scale 0.7 until mapped, so no full-size frame shows before the entrance.
  apply(0);
  signal_map().connect([this] {
    if (started_) return;
    started_ = true;
    if (MotionDuration(milliseconds(300)).count() == 0)
      motion_.setValue(1);
    else
      motion_.forward();
  });
}

SwitcherBox::SwitcherBox(SwitchKind kind, Gtk::Align halign)
    : Glib::ObjectBase("ZelkSwitcherBox"), kind_(kind), halign_(halign) {
  UnparentChildrenOnDestroy(*this);
}

SwitcherBox::~SwitcherBox() {
  layers_.clear();
  UnparentAll(*this);
}

Gtk::Widget* SwitcherBox::current() const { return layers_.empty() ? nullptr : &layers_.back()->box->child(); }

void SwitcherBox::Apply(Layer& layer, double p) {
  using namespace curves;
  // Incoming children follow their progress, outgoing ones the progress run back.
  const double c = layer.leaving ? 1 - p : p;
  switch (kind_) {
    case SwitchKind::fadeThrough:
      if (layer.leaving) {
        layer.box->set(Clamp01(1 - p / 0.35), 1);
      } else {
        // The incoming child waits until the outgoing one has faded out at p = 0.35; at p = 0.675
        // it is halfway, (0.675 - 0.35) / 0.65 = 0.5.
        const double in = Clamp01((p - 0.35) / 0.65);
        layer.box->set(in, 0.92 + 0.08 * kStandard(in));
      }
      break;
    case SwitchKind::fadeScale: {
      const double v = layer.leaving ? kEaseOutBack(c) : kEaseInBack(c);
      layer.box->set(Clamp01(v), 0.4 + 0.6 * v);
      break;
    }
    case SwitchKind::fadeRotationScale: {
      const double v = layer.leaving ? kEaseInBack(c) : kEaseOutBack(c);
      // At v = 1 the turn is a whole one, which draws as upright; v can overshoot 1, so the
      // opacity is clamped while scale and turn follow it.
      layer.box->set(Clamp01(0.6 + 0.4 * v), v, 0.8 + 0.2 * v);
      break;
    }
  }
}

void SwitcherBox::setChild(Gtk::Widget& child, const std::string& key) {
  if (!layers_.empty() && !layers_.back()->leaving && layers_.back()->key == key) {
    // The same child in a new state: replaced in place.
    Layer& top = *layers_.back();
    auto* box = Gtk::make_managed<TransformBox>(child);
    gtk_widget_insert_after(GTK_WIDGET(box->gobj()), GTK_WIDGET(gobj()),
                            top.box->get_prev_sibling() ? top.box->get_prev_sibling()->gobj() : nullptr);
    // The new box takes over the look of the old one, and a running animation reaches it through
    // the layer's box pointer, so an entrance goes on unbroken.
    box->set(top.box->opacity(), top.box->scale(), top.box->turns());
    top.box->unparent();
    top.box = box;
    queue_resize();
    return;
  }
  for (auto& l : layers_) {
    if (l->leaving) continue;
    l->leaving = true;
    // Layers are held by pointer, so this address stays good when the vector grows or another
    // layer is erased.
    Layer* leaving = l.get();
    l->motion->onStatus({});
    l->motion->onValue([this, leaving](double p) { Apply(*leaving, p); });
    l->motion->onStatus([this, box = leaving->box](Animation::Status s) {
      if (s == Animation::Status::completed) Drop(box);
    });
    l->motion->setValue(0);
    l->motion->forward();
  }
  auto layer = std::make_unique<Layer>();
  layer->key = key;
  layer->box = Gtk::make_managed<TransformBox>(child);
  layer->box->set_parent(*this);  // above the outgoing ones
  layer->motion = std::make_unique<Animation>(*this, milliseconds(kMillis));
  Layer* incoming = layer.get();
  const bool first = layers_.empty();
  layers_.push_back(std::move(layer));
  incoming->motion->onValue([this, incoming](double p) { Apply(*incoming, p); });
  if (first) {
    incoming->motion->setValue(1);
    Apply(*incoming, 1);
  } else {
    // Without this the new box would be drawn at its default full opacity until the first
    // animation step.
    Apply(*incoming, 0);
    incoming->motion->forward();
  }
  queue_resize();
}

void SwitcherBox::Drop(TransformBox* box) {
  // Later, not inside the animation's own callback; tracked, since the switcher may be gone by then.
  Glib::signal_idle().connect_once(sigc::track_object(
      [this, box] {
        // The box serves as a key: layers may have come or gone since the drop was scheduled, so
        // the pointer is just compared until its layer is found.
        auto it = std::find_if(layers_.begin(), layers_.end(), [box](const auto& l) { return l->box == box; });
        if (it == layers_.end()) return;
        (*it)->box->unparent();
        layers_.erase(it);
        queue_resize();
      },
      *this));
}

void SwitcherBox::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                                int& natBaseline) const {
  minimum = natural = 0;
  minBaseline = natBaseline = -1;
  for (const auto& l : layers_) {
    int mn = 0, nt = 0, b1 = -1, b2 = -1;
    l->box->measure(o, forSize, mn, nt, b1, b2);
    // The largest layer sets the size, so nothing is cut off during a cross-fade; natural sizes 80
    // and 50 ask for 80 until the larger is dropped.
    minimum = std::max(minimum, mn);
    natural = std::max(natural, nt);
  }
}

void SwitcherBox::size_allocate_vfunc(int width, int height, int /*baseline*/) {
  for (const auto& l : layers_) {
    int mn = 0, nt = 0, b1 = -1, b2 = -1;
    l->box->measure(Gtk::Orientation::HORIZONTAL, -1, mn, nt, b1, b2);
    // Natural width, cut to the space but not below the minimum: with minimum 30 and natural 80, a
    // width of 60 gives 60 and one of 20 gives 30. The inner max keeps clamp's upper bound from
    // falling below its lower one, which is undefined.
    const int w = halign_ == Gtk::Align::FILL ? width : std::clamp(nt, mn, std::max(mn, width));
    l->box->measure(Gtk::Orientation::VERTICAL, w, mn, nt, b1, b2);
    const int h = std::clamp(nt, mn, std::max(mn, height));
    int x = 0;
    if (halign_ == Gtk::Align::CENTER)
      x = (width - w) / 2;
    else if (halign_ == Gtk::Align::END)
      x = width - w;
    l->box->size_allocate(Gtk::Allocation(x, (height - h) / 2, w, h), -1);
  }
}

}  // namespace zelk::app::widgets
