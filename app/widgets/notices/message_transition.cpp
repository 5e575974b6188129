/*
 * Plays a card's enter and leave by feeding frame times to a NoticeMotion and applying the
 * resulting pose to a bin that wraps the card. SetVisible() starts a run through Run(), OnTick()
 * advances it once per frame, and RemoveIfGone() then decides whether the owner is told. A nonzero
 * tick_ means a tick callback is installed, so each path that ends the callback while the object
 * lives on must also clear it.
 */
#include "app/widgets/notices/message_transition.h"

#include "app/widgets/notices/notice_bin.h"

namespace zelk::app::notices {

MessageTransition::MessageTransition(GtkWidget* card, bool visible, std::function<void()> removed)
    : root_(GTK_WIDGET(g_object_ref_sink(NoticeBinNew(card, 0)))), visible_(visible), removed_(std::move(removed)) {
  g_signal_connect_swapped(root_, "unmap", G_CALLBACK(+[](MessageTransition* self) {
                             // Off screen no frame comes: end what runs.
                             self->motion_.Finish();
                             if (self->tick_) {
                               gtk_widget_remove_tick_callback(self->root_, self->tick_);
                               self->tick_ = 0;
                             }
                             self->Apply();
                             self->RemoveIfGone();
                           }),
                           this);
  if (visible_) {
    Run(NoticeRun::enter);
  } else {
    // Built already hidden: gone after its first frame unless shown by then.
    Apply();
    // No run is active, so the first frame's Tick() returns false and OnTick() goes on to
    // RemoveIfGone(). If SetVisible(true) comes first, the same callback carries the enter run.
    Ticking();
  }
}

MessageTransition::~MessageTransition() {
  g_signal_handlers_disconnect_by_data(root_, this);
  if (tick_) gtk_widget_remove_tick_callback(root_, tick_);
  g_object_unref(root_);
}

void MessageTransition::SetVisible(bool visible, bool swiped) {
  if (visible == visible_) return;
  visible_ = visible;
  if (visible_) {
    // A finished leave may have left its removal waiting; it must not take away a card that is
    // shown again.
    removal_.Cancel();
    Run(NoticeRun::enter);
  } else {
    Run(swiped ? NoticeRun::swipedLeave : NoticeRun::leave);
  }
}

void MessageTransition::Run(NoticeRun run) {
  motion_.Start(run);
  gtk_widget_set_can_target(root_, visible_);
  // Without frames a leave would never reach 0 and the card would never be removed. An enter is
  // left running: its clock starts with the first tick, so it plays in full once the card is
  // mapped.
  if (!visible_ && !gtk_widget_get_mapped(root_)) motion_.Finish();
  Apply();
  if (motion_.running()) {
    Ticking();
  } else {
    RemoveIfGone();
  }
}

void MessageTransition::Apply() {
  const NoticePose pose = motion_.pose();
  gtk_widget_set_opacity(root_, pose.opacity);
  NoticeBinSetShift(root_, {pose.slide, 0, pose.height});
}

void MessageTransition::Ticking() {
  if (!tick_) tick_ = gtk_widget_add_tick_callback(root_, OnTick, this, nullptr);
}

gboolean MessageTransition::OnTick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<MessageTransition*>(data);
  const bool running = self->motion_.Tick(gdk_frame_clock_get_frame_time(clock));
  self->Apply();
  if (running) return G_SOURCE_CONTINUE;
  // The return value below ends the callback, so its id is stale from here on. Kept, it would stop
  // Ticking() from adding a new callback.
  self->tick_ = 0;
  self->RemoveIfGone();
  return G_SOURCE_REMOVE;
}

void MessageTransition::RemoveIfGone() {
  if (visible_ || !motion_.dismissed() || removal_.Active()) return;
  // The removal rebuilds the column, which ends this transition: not from inside its own
  // frame or signal.
  removal_ = ui::Timer(ui::Duration::zero(), [this] {
    // Copied to a local because the call may destroy this object, and removed_ with it, while the
    // function is still running.
    auto removed = removed_;
    if (removed) removed();
  });
}

}  // namespace zelk::app::notices
