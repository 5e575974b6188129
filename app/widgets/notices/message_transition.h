// The enter and leave animation around one card, on the frame clock: it fades, slides and
// opens the card's place when the card becomes visible, and the reverse when it leaves (a
// swiped card only closes its place, faster). Once a hidden card has left, `removed` runs from
// a later turn of the main loop. A hidden card takes no pointer input. While the card is not
// on screen there is nothing to animate: a leave then ends at once.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/common/async/async.h"
#include "app/widgets/notices/notice_motion.h"

namespace zelk::app::notices {

class MessageTransition {
 public:
  MessageTransition(GtkWidget* card, bool visible, std::function<void()> removed);
  ~MessageTransition();
  MessageTransition(const MessageTransition&) = delete;
  MessageTransition& operator=(const MessageTransition&) = delete;

  GtkWidget* widget() const { return root_; }
  void SetVisible(bool visible, bool swiped);
  const NoticeMotion& motion() const { return motion_; }

 private:
  void Run(NoticeRun run);
  void Apply();
  void Ticking();
  void RemoveIfGone();
  static gboolean OnTick(GtkWidget*, GdkFrameClock* clock, gpointer self);

  GtkWidget* root_;
  NoticeMotion motion_;
  bool visible_;
  std::function<void()> removed_;
  guint tick_ = 0;
  ui::Timer removal_;
};

}  // namespace zelk::app::notices
