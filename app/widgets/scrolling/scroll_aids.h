// ScrollToEndBox: keeps a scrolled list at its end while new data arrives (scrolling there over
// 200 ms, then jumping to the end that grew meanwhile) until the user scrolls away from the end,
// which it reports so the owner can stop asking. Nothing scrolls on the first data, nor for data
// of the same length and the same last item.
// FloatingScrollbar: the scrolled list with a hint pill beside the scrollbar's thumb while the
// user drags it (a pointer or a finger held down while the list moves); the pill shows the
// hint for the fraction scrolled and goes 500 ms after the drag ends.
#pragma once

#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/motion/animation.h"
#include "app/widgets/scrolling/scroll_geometry.h"

namespace zelk::app::widgets {

ScrollPosition PositionOf(Gtk::ScrolledWindow& scroller);

class ScrollToEnd {
 public:
  static constexpr int kMillis = 200;
  ScrollToEnd(Gtk::ScrolledWindow& scroller, std::function<void()> onCancelToEnd);
  ScrollToEnd(const ScrollToEnd&) = delete;
  ScrollToEnd& operator=(const ScrollToEnd&) = delete;

  // The owner's new wish and whether its data changed: scrolls after the frame when just
  // enabled or when enabled and the data changed.
  void update(bool enable, bool dataChanged);
  bool enabled() const { return enabled_; }
  bool scrolling() const { return motion_.running(); }

 private:
  void Scroll();

  Gtk::ScrolledWindow& scroller_;
  std::function<void()> on_cancel_;
  bool enabled_ = false;
  bool built_ = false;
  Animation motion_;
  double from_ = 0, to_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The same over a list of items, telling changes by length and last item.
template <class T>
class ScrollToEndBox : public ScrollToEnd {
 public:
  using ScrollToEnd::ScrollToEnd;
  void setData(const std::vector<T>& data, bool enable) {
    const bool changed = !seen_ || data.size() != size_ || (!data.empty() && !(data.back() == *last_));
    seen_ = true;
    size_ = data.size();
    last_ = data.empty() ? std::nullopt : std::optional<T>(data.back());
    update(enable, changed);
  }

 private:
  bool seen_ = false;
  size_t size_ = 0;
  std::optional<T> last_;
};

class FloatingScrollbar : public Gtk::Overlay {
 public:
  static constexpr int kHideMillis = 500;
  using HintBuilder = std::function<std::optional<std::string>(double fraction)>;
  // Takes the scrolled window (managed).
  FloatingScrollbar(Gtk::ScrolledWindow& scroller, HintBuilder hint, ScrollLayout layout = ScrollLayout::normal);
  ~FloatingScrollbar() override;

  bool pillShown() const;
  Gtk::Widget& pill() { return *pill_; }
  Gtk::Label& hint() { return *label_; }

 private:
  void Place();
  void ScheduleHide();

  Gtk::ScrolledWindow& scroller_;
  HintBuilder hint_;
  ScrollLayout layout_;
  Gtk::Widget* pill_ = nullptr;
  Gtk::Label* label_ = nullptr;
  bool visible_ = false;
  bool held_ = false;
  sigc::connection hide_;
};

}  // namespace zelk::app::widgets
