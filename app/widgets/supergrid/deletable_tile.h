// One tile of the editable grid: the owner's content (which takes no pointer input while it is
// edited), its delete badge 8 beyond the top right corner, and how the grid draws it now: moved
// by its glide, rotated by the jiggle, faded as the placeholder of a dragged tile, shrunk and
// faded while it is deleted, or left blank while its drop lands. Main loop only.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/widget.h>

#include <functional>
#include <string>

#include "app/widgets/motion/animation.h"

namespace zelk::app::widgets {

class DeletableTile : public Gtk::Widget {
 public:
  // `onDelete` runs once the tile has shrunk away.
  DeletableTile(Gtk::Widget& content, const std::string& removeTooltip, std::function<void()> onDelete);
  ~DeletableTile() override;

  Gtk::Widget& content() { return content_; }
  void setOnDelete(std::function<void()> onDelete) { on_delete_ = std::move(onDelete); }
  Gtk::Button& badge() { return badge_; }
  bool deleting() const { return deleting_; }

  // Each draws again; the grid sets them on every frame of its animations.
  void setOffset(double x, double y);
  double offsetX() const { return dx_; }
  double offsetY() const { return dy_; }
  void setRotation(double radians);
  void setPlaceholder(bool on);
  void setBlank(bool on);
  // The badge and the jiggle: off for the dragged tile and during a drop.
  void setEditable(bool on);
  bool editable() const { return editable_; }
  // Back to full size with its badge (a tile that stays in the list).
  void restore();

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Gtk::Widget& content_;
  Gtk::Button badge_;
  std::function<void()> on_delete_;
  Animation shrink_;
  double dx_ = 0, dy_ = 0, rotation_ = 0;
  bool placeholder_ = false, blank_ = false, editable_ = true, deleting_ = false;
};

}  // namespace zelk::app::widgets
