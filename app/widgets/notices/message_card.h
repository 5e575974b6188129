// One notice card: raised and rounded, in the colours of its level, at most 500 pixels wide
// and at least 54 high. It can be swiped away sideways in either direction: let go past 40 %
// of its width it moves out (200 ms for a full width) and reports a swiped cancel; otherwise
// it moves back. While it is off its place it reports itself as held, so that no notice
// expires meanwhile.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "app/models/derived/view_state.h"
#include "app/widgets/notices/message_content.h"

namespace zelk::app::notices {

struct CardCallbacks {
  std::function<void(const std::string& id, bool swiped)> cancel;
  std::function<void(const std::string& id, bool dragging)> dragging;
};

class MessageCard {
 public:
  static constexpr double kSwipeShare = 0.4;
  static constexpr std::chrono::milliseconds kMoveTime{200};

  MessageCard(CommonMessage message, CardCallbacks callbacks);
  ~MessageCard();
  MessageCard(const MessageCard&) = delete;
  MessageCard& operator=(const MessageCard&) = delete;

  GtkWidget* widget() const { return root_; }
  const CommonMessage& message() const { return message_; }
  // A merged notice: the same card with the new text, duration and action.
  void SetMessage(CommonMessage message);
  MessageContent& content() { return *content_; }
  double offset() const { return offset_; }

  // What the drag gesture does, in pixels from where the drag began.
  void BeginDrag();
  void UpdateDrag(double dx);
  void EndDrag();

 private:
  void SetOffset(double offset);
  void MoveTo(double target);
  void Arrive();
  double Width() const;
  static gboolean OnTick(GtkWidget*, GdkFrameClock* clock, gpointer self);

  CommonMessage message_;
  CardCallbacks callbacks_;
  GtkWidget* root_;   // moves the frame sideways
  GtkWidget* frame_;  // the card itself
  std::unique_ptr<MessageContent> content_;
  GtkGesture* drag_;
  double offset_ = 0;
  double drag_base_ = 0;
  bool swiped_ = false;
  // The move after a drag: from, to, its frame time of start (none before the first frame).
  double move_from_ = 0;
  double move_to_ = 0;
  int64_t move_start_ = -1;
  guint tick_ = 0;
};

}  // namespace zelk::app::notices
