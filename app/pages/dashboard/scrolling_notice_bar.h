// The dashboard's scrolling notice bar: a slim pill under the top buttons that scrolls the
// newest notice's text from right to left like a ticker, two copies 48 apart so that the
// repeat is seamless; a tap on it runs `onTap`. It hides until the notices first answered and
// while there is nothing to show. The scroll runs only while the dashboard is in front (the
// window focused, the dashboard shown) and resumes where it stopped. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/image.h>

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/store/store.h"

namespace zelk::app::dashboard {

// The text of one cycle drawn twice, moved by the cycle's position; a fade at the right edge.
class MarqueeText : public Gtk::Widget {
 public:
  MarqueeText();
  ~MarqueeText() override;
  // A new text: measured once, the position back at 0; stopped.
  void setText(const std::string& text);
  void setPlaying(bool playing);
  bool playing() const { return tick_ != 0; }
  double position() const { return position_; }
  double cycleWidth() const { return cycle_width_; }
  int64_t cycleMillis() const { return cycle_ms_; }
  void setFade(const Gdk::RGBA& colour) { fade_ = colour; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::CONSTANT_SIZE; }
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minBaseline,
                     int& naturalBaseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  bool OnTick(const Glib::RefPtr<Gdk::FrameClock>& clock);

  Glib::RefPtr<Pango::Layout> layout_;
  double cycle_width_ = 0, position_ = 0, started_at_ = 0;
  int64_t cycle_ms_ = 0;
  int64_t started_us_ = -1;  // the frame time the current run began at
  guint tick_ = 0;
  Gdk::RGBA fade_;
};

class ScrollingNoticeBar : public Gtk::Box {
 public:
  ScrollingNoticeBar(ui::store::Container& container, std::function<void()> onTap);

  // Each new notice list, or its failure: the newest notice's text, else hidden.
  void applyNotices(const ui::Result<ui::Json>& notices);
  const std::optional<std::string>& text() const { return text_; }
  bool waiting() const { return waiting_; }
  MarqueeText& marquee() { return marquee_; }

 private:
  void SyncPlayback();

  ui::store::Container& container_;
  std::function<void()> on_tap_;
  std::optional<std::string> text_;
  bool waiting_ = true;
  Gtk::Box pill_{Gtk::Orientation::HORIZONTAL};
  Gtk::Image megaphone_, chevron_;
  Gtk::Box separator_;
  MarqueeText marquee_;
  ui::store::Subscription active_;
};

}  // namespace zelk::app::dashboard
