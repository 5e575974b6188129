// Render: the frame-pausing switch of the window. A pause comes 5 s after it is asked for (a
// second ask while one is pending keeps the first due time), takes the frames away from the
// content so that nothing draws or animates, and is logged "pause"; resuming drops a pending
// pause, gives the frames back, asks for a frame and is logged "resume".
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <memory>

#include "app/common/async/loop.h"

namespace zelk::app::widgets {

// What produces the frames.
class FrameEngine {
 public:
  virtual ~FrameEngine() = default;
  virtual void detach() = 0;
  virtual void attach() = 0;
  virtual void scheduleFrame() = 0;
};

// The frames of a window's content: taken away by unmapping the content (a widget that is not
// mapped neither draws nor gets frame ticks), given back by mapping it again.
std::unique_ptr<FrameEngine> ContentFrames(Gtk::Widget& content);

class Render {
 public:
  static constexpr ui::Duration kPauseDelay = std::chrono::seconds(5);
  explicit Render(FrameEngine& engine, ui::Duration pauseDelay = kPauseDelay);
  ~Render();

  // Hiding the window, the window going to the background.
  void pause();
  // The window in the foreground again, the pointer over the focused window, the tray icon.
  void resume();
  // Showing the window: resumes when paused, else only asks for a frame.
  void forceResume();
  // A tray menu entry: frames now, and a pause asked for again.
  void active();

  bool paused() const { return paused_; }

 private:
  void PauseStep();
  void ResumeStep();
  void CancelPending();

  FrameEngine& engine_;
  ui::Duration delay_;
  bool paused_ = false;
};

}  // namespace zelk::app::widgets
