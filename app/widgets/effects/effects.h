// The shared effects. Every one draws its child through a TransformBox: opacity, a scale about
// the centre, a turn about the centre and a shift that leaves the layout alone.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/motion/animation.h"

namespace zelk::app::widgets {

class TransformBox : public Gtk::Widget {
 public:
  // Takes the child (managed).
  explicit TransformBox(Gtk::Widget& child);
  ~TransformBox() override;

  void set(double opacity, double scale, double turns = 0, double dy = 0);
  double opacity() const { return opacity_; }
  double scale() const { return scale_; }
  double turns() const { return turns_; }
  double shift() const { return dy_; }
  Gtk::Widget& child() { return child_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int, int, int) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Gtk::Widget& child_;
  double opacity_ = 1, scale_ = 1, turns_ = 0, dy_ = 0;
};

// A tile that shrinks to 0.95 while it is long-pressed (200 ms, ease-out each way) and runs
// onLongPress when the press is recognised; a tap does nothing.
class EffectGestureDetector : public TransformBox {
 public:
  static constexpr double kPressedScale = 0.95;
  EffectGestureDetector(Gtk::Widget& child, std::function<void()> onLongPress);

 private:
  void To(double scale);
  std::function<void()> on_long_press_;
  Animation motion_;
  double from_ = 1, to_ = 1;
};

// The expand chevron: turned half a turn (clockwise) when expanded, 200 ms each way with the
// standard curve from wherever it is; created expanded, it is turned already.
class CommonExpandIcon : public TransformBox {
 public:
  CommonExpandIcon(bool expanded, const std::string& accessibleName);
  void setExpanded(bool expanded);
  bool expanded() const { return expanded_; }

 private:
  bool expanded_;
  Animation motion_;
};

// The dragged copy of a reorderable row: scaled by 1 + 0.02 × ease-in-out(lift), and marked so
// that the row inside draws itself as that copy.
class ProxyDecorator : public TransformBox {
 public:
  explicit ProxyDecorator(Gtk::Widget& row);
  void setLift(double lift);
  // Whether the widget is inside a dragged copy.
  static bool IsDragged(const Gtk::Widget& widget);
};

// The entrance a widget plays once when first shown (300 ms, ease-in-out): opacity over the
// first 30 %, a scale from 0.7 with the decelerate curve. Without animations it is shown as is.
class FadeScaleEnterBox : public TransformBox {
 public:
  explicit FadeScaleEnterBox(Gtk::Widget& child);
  bool played() const { return started_; }

 private:
  Animation motion_;
  bool started_ = false;
};

// Switchers: a child replaced by one of another key cross-fades; the outgoing children stay
// below the incoming one until they have left.
enum class SwitchKind {
  fadeThrough,        // out over the first 35 %, then in with a scale from 0.92 (300 ms, none without animations)
  fadeScale,          // opacity and a scale from 0.4 (300 ms, in ease-out-back, out ease-in-back)
  fadeRotationScale,  // a turn from 0.8, opacity from 0.6, a scale from 0 (300 ms, in ease-out-back, out ease-in-back)
};

class SwitcherBox : public Gtk::Widget {
 public:
  static constexpr int kMillis = 300;
  explicit SwitcherBox(SwitchKind kind, Gtk::Align halign = Gtk::Align::START);
  ~SwitcherBox() override;

  // Shows the child (managed) under its key; the same key as the shown child replaces it at once.
  void setChild(Gtk::Widget& child, const std::string& key);
  // The children present, the outgoing ones first.
  size_t layers() const { return layers_.size(); }
  Gtk::Widget* current() const;
  const TransformBox* currentBox() const { return layers_.empty() ? nullptr : layers_.back()->box; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int, int, int) override;

 private:
  struct Layer {
    TransformBox* box;
    std::string key;
    std::unique_ptr<Animation> motion;
    bool leaving = false;
  };
  void Apply(Layer& layer, double t);
  void Drop(TransformBox* box);

  SwitchKind kind_;
  Gtk::Align halign_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

}  // namespace zelk::app::widgets
