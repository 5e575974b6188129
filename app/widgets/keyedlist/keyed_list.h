// The keyed animated list: a column of rows, one per item key, each built by the caller. Given
// new keys it animates the change: new rows fade and grow in, removed rows fade and shrink out
// where they stood, and rows whose place moved by a pixel or more slide from the old place to
// the new one (ease-out cubic over the list's duration). The rows first shown do not animate.
// Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/widgets/keyedlist/keyed_diff.h"

namespace zelk::app::widgets {

class KeyedAnimatedList : public Gtk::Widget {
 public:
  using RowBuilder = std::function<Gtk::Widget*(const std::string& key)>;
  KeyedAnimatedList(RowBuilder build, std::chrono::milliseconds duration = std::chrono::milliseconds(300));
  ~KeyedAnimatedList() override;

  // The rows for these keys, in order: new keys are built, a row that stays keeps its widget.
  void setKeys(const std::vector<std::string>& keys);

  // What is shown: the keys in display order, removing ones among them until they are gone.
  std::vector<KeyedRow> rows() const;
  // A row's growth (0 gone, 1 full) and its slide (the vertical offset still to travel).
  double growthOf(const std::string& key) const;
  double slideOf(const std::string& key) const;
  uint64_t generation() const { return generation_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  struct Entry {
    std::string key;
    Gtk::Widget* widget = nullptr;
    bool removing = false;
    double growth = 1, from = 1, to = 1;  // the size animation
    int64_t grow_start = -1;
    double slide = 0, slide_from = 0;  // the move animation
    int64_t slide_start = -1;
    int y = 0;  // the place at the last layout
    bool placed = false;
  };
  void Animate(Entry& e, double to);
  bool Tick(int64_t now);
  Entry* Find(const std::string& key);
  const Entry* Find(const std::string& key) const;

  RowBuilder build_;
  int64_t duration_us_;
  std::vector<Entry> entries_;
  uint64_t generation_ = 0;
  bool moved_ = false;  // a layout after an update compares places
  guint tick_ = 0;
};

}  // namespace zelk::app::widgets
