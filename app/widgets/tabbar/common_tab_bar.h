// The segmented tab bar: equally wide segments, one per value, with a rounded thumb behind the
// current one that travels on a critically damped spring. A tap chooses a segment; pressing the
// thumb shrinks it, and while held it follows the pointer across the segments and chooses the
// one under it when released. The bar never changes its value itself: it reports the choice and
// the owner passes the new value back. `SegmentedBar` works on positions in the list of labels;
// `CommonTabBar<T>` maps them to values. Main loop only.
#pragma once

#include <gtkmm/gesturedrag.h>
#include <gtkmm/overlay.h>
#include <gtkmm/widget.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/widgets/colour/colour.h"
#include "app/widgets/tabbar/segmented_layout.h"

namespace zelk::app::widgets {

class SegmentedBar : public Gtk::Widget {
 public:
  struct Options {
    std::vector<std::string> labels;
    std::optional<int> current;  // none: no thumb
    std::set<int> disabled;
    colour::Color thumbColor{1, 1, 1, 1};
    std::function<void(int)> onChanged;  // an enabled entry other than the current one
  };

  explicit SegmentedBar(Options options);
  ~SegmentedBar() override;

  // The owner's value; ignored while the thumb is being dragged.
  void setCurrent(std::optional<int> index);
  std::optional<int> current() const { return current_; }
  std::optional<int> highlighted() const { return highlighted_; }
  std::optional<int> pressed() const { return pressed_; }
  bool thumbDragging() const { return on_thumb_.value_or(false) && !on_disabled_; }
  // The thumb as drawn now (unscaled), none without one; its press scale.
  std::optional<ThumbRect> thumbRect() const { return thumb_; }
  double thumbScale() const { return scale_; }
  bool settled() const { return travel_tick_ == 0 && scale_tick_ == 0; }
  Gtk::Widget& segment(int index) { return *segments_.at(static_cast<size_t>(index)); }
  // The entry nearest to a horizontal position in the bar.
  int entryForX(double x) const;

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::CONSTANT_SIZE; }
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  bool rtl() const { return get_direction() == Gtk::TextDirection::RTL; }
  int DisplayOf(int entry) const;
  std::optional<int> EntryAt(double x, double y) const;
  void Highlight(std::optional<int> entry);
  void PlayScale(bool expand);
  void Restyle();
  void Down(double x, double y);
  void Update(double x, double y);
  void End();
  void Cancel();
  void TapUp(double x, double y);
  bool TooFar(double x, double y) const;
  bool TravelTick(const Glib::RefPtr<Gdk::FrameClock>& clock);
  bool ScaleTick(const Glib::RefPtr<Gdk::FrameClock>& clock);

  Options options_;
  std::vector<Gtk::Overlay*> segments_;
  std::vector<Span> spans_;  // in display order
  double height_ = 0;
  std::optional<int> current_, highlighted_, pressed_;
  std::optional<bool> on_thumb_;
  bool on_disabled_ = false;
  Glib::RefPtr<Gtk::GestureDrag> drag_;
  double start_x_ = 0, start_y_ = 0;
  bool moved_ = false, denied_ = false;
  // The thumb's travel: from `from_` toward the highlighted segment, re-aimed at a new target
  // over what remains of the run.
  std::optional<ThumbRect> thumb_, from_;
  double travel_ = 1, travel_base_ = 0;
  int64_t travel_start_ = -1;
  guint travel_tick_ = 0;
  double scale_ = 1, scale_from_ = 1, scale_to_ = 1;
  int64_t scale_start_ = -1;
  guint scale_tick_ = 0;
};

// The bar over values of any type, in the order given (the first at the start edge).
template <class T>
class CommonTabBar : public SegmentedBar {
 public:
  struct Entry {
    T value;
    std::string label;
  };
  CommonTabBar(std::vector<Entry> entries, std::optional<T> groupValue, std::function<void(const T&)> onValueChanged,
               std::set<T> disabledChildren = {}, colour::Color thumbColor = {1, 1, 1, 1})
      : SegmentedBar(MakeOptions(entries, groupValue, disabledChildren, thumbColor, onValueChanged)),
        values_(Values(entries)) {}

  void setGroupValue(std::optional<T> value) { setCurrent(IndexOf(values_, value)); }
  std::optional<T> highlightedValue() const {
    auto h = highlighted();
    return h ? std::optional<T>(values_[static_cast<size_t>(*h)]) : std::nullopt;
  }
  const T& valueForX(double x) const { return values_[static_cast<size_t>(entryForX(x))]; }

 private:
  static std::vector<T> Values(const std::vector<Entry>& entries) {
    std::vector<T> v;
    for (const auto& e : entries) v.push_back(e.value);
    return v;
  }
  static std::optional<int> IndexOf(const std::vector<T>& values, const std::optional<T>& value) {
    if (!value) return std::nullopt;
    auto it = std::find(values.begin(), values.end(), *value);
    if (it == values.end()) return std::nullopt;
    return static_cast<int>(it - values.begin());
  }
  static Options MakeOptions(const std::vector<Entry>& entries, const std::optional<T>& group,
                             const std::set<T>& disabled, colour::Color thumb, std::function<void(const T&)> changed) {
    Options o;
    std::vector<T> values = Values(entries);
    for (const auto& e : entries) o.labels.push_back(e.label);
    o.current = IndexOf(values, group);
    for (const T& d : disabled)
      if (auto i = IndexOf(values, d)) o.disabled.insert(*i);
    o.thumbColor = thumb;
    o.onChanged = [values, changed = std::move(changed)](int i) {
      if (changed) changed(values[static_cast<size_t>(i)]);
    };
    return o;
  }

  std::vector<T> values_;
};

}  // namespace zelk::app::widgets
