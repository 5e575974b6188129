/*
 * Switches a window content's frames off after a delay and on again at once. The delayed pause
 * goes through the shared throttler under one tag, while PauseStep and ResumeStep make the state
 * change and return early when it is already made, so detach and attach alternate.
 */
#include "app/widgets/render/render.h"

#include "app/common/print/print.h"
#include "app/common/schedule/throttler.h"

namespace zelk::app::widgets {
namespace {

class Content : public FrameEngine {
 public:
  explicit Content(Gtk::Widget& content) : content_(content) {}
  void detach() override { content_.set_child_visible(false); }
  void attach() override { content_.set_child_visible(true); }
  void scheduleFrame() override { content_.queue_draw(); }

 private:
  Gtk::Widget& content_;
};

}  // namespace

std::unique_ptr<FrameEngine> ContentFrames(Gtk::Widget& content) { return std::make_unique<Content>(content); }

Render::Render(FrameEngine& engine, ui::Duration pauseDelay) : engine_(engine), delay_(pauseDelay) {}

// The queued callback holds this object's address, so it must not outlive the object.
Render::~Render() { CancelPending(); }

void Render::pause() {
  ui::throttler().call(
      ui::FunctionTag::renderPause, [this] { PauseStep(); }, delay_);
}

void Render::CancelPending() { ui::throttler().cancel(ui::FunctionTag::renderPause); }

void Render::resume() {
  CancelPending();
  ResumeStep();
}

void Render::forceResume() {
  CancelPending();
  if (paused_)
    ResumeStep();
  else
    engine_.scheduleFrame();
}

void Render::active() {
  // Not resume(), which would drop a pending pause; here that pause keeps its due time.
  ResumeStep();
  pause();
}

void Render::PauseStep() {
  if (paused_) return;
  paused_ = true;
  engine_.detach();
  ui::commonPrint().log("pause");
}

void Render::ResumeStep() {
  if (!paused_) return;
  paused_ = false;
  engine_.attach();
  engine_.scheduleFrame();
  ui::commonPrint().log("resume");
}

}  // namespace zelk::app::widgets
