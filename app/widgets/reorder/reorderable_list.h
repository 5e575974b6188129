// ReorderableList: rows one under another. A long press on a row lifts it (drawn 2 % larger,
// above the others), the row follows the pointer while the others make room where it would
// land, and the release reports the old and the final index (already counting the row's
// removal from its old place); a release on its own place reports nothing. A tap stays the
// row's own; a press that moves before the long press is recognised scrolls or does nothing.
#pragma once

#include <gtkmm/gesturedrag.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <vector>

namespace zelk::app::widgets {

class ReorderableList : public Gtk::Widget {
 public:
  static constexpr double kLiftScale = 1.02;
  explicit ReorderableList(std::function<void(size_t from, size_t to)> onReorder);
  ~ReorderableList() override;

  // Adds a row (managed) at the end.
  void append(Gtk::Widget& row);
  void clear();
  // The rows (managed) set to these, in order: a row not among them goes (and is freed), and
  // one already in its place is not touched, so that a press held on it lands.
  void setRows(const std::vector<Gtk::Widget*>& rows);
  // Off: long presses pick nothing up (a read-only page).
  void setEnabled(bool enabled) { enabled_ = enabled; }
  // The row being dragged, if any.
  std::optional<size_t> dragged() const { return dragged_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int, int, int) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  std::vector<Gtk::Widget*> Rows() const;
  // The centres of the rows as laid out without a drag, for the given width.
  std::vector<double> Centres(int width) const;
  void Drop();

  std::function<void(size_t, size_t)> on_reorder_;
  Glib::RefPtr<Gtk::GestureLongPress> long_press_;
  Glib::RefPtr<Gtk::GestureDrag> drag_;
  bool enabled_ = true;
  std::optional<size_t> dragged_;
  double offset_ = 0;
};

}  // namespace zelk::app::widgets
