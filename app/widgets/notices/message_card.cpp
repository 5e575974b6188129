/*
 * Builds a notice card and lets it be dragged sideways. The gesture drives BeginDrag, UpdateDrag
 * and EndDrag; EndDrag picks a target, MoveTo animates towards it by frame ticks, and Arrive
 * finishes the move and reports a swipe. Every change of place goes through SetOffset, which also
 * tells the owner whether the card is held. Once swiped_ is set it stays set, and further drags
 * are ignored.
 */
#include "app/widgets/notices/message_card.h"

#include <algorithm>
#include <cmath>

#include "app/widgets/notices/notice_bin.h"
#include "app/widgets/notices/notice_style.h"

namespace zelk::app::notices {
namespace {

// Moves shorter than this still leave the press to the button under it.
constexpr double kClaimPixels = 4;

}  // namespace

MessageCard::MessageCard(CommonMessage message, CardCallbacks callbacks)
    : message_(std::move(message)),
      callbacks_(std::move(callbacks)),
      frame_(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0)) {
  gtk_widget_add_css_class(frame_, "notice-card");
  gtk_widget_add_css_class(frame_, StyleOf(message_.level).cardClass);
  gtk_widget_set_size_request(frame_, -1, kCardMinHeight);
  // The card holds its own reference, so the root is still there for the destructor even if its
  // parent has dropped it.
  root_ = GTK_WIDGET(g_object_ref_sink(NoticeBinNew(frame_, kCardMaxWidth)));
  EnsureNoticeStyle(root_);
  // No content exists yet, so the check for an equal message does not stop this call and the first
  // content is built.
  SetMessage(message_);

  drag_ = gtk_gesture_drag_new();
  g_signal_connect_swapped(drag_, "drag-begin", G_CALLBACK(+[](MessageCard* self) { self->BeginDrag(); }), this);
  // The card follows even the smallest move; only the claim waits. At 3 pixels a button below can
  // still be clicked, at 5 its press is cancelled.
  g_signal_connect(drag_, "drag-update", G_CALLBACK(+[](GtkGestureDrag* g, double dx, double, MessageCard* self) {
                     if (std::abs(dx) > kClaimPixels) gtk_gesture_set_state(GTK_GESTURE(g), GTK_EVENT_SEQUENCE_CLAIMED);
                     self->UpdateDrag(dx);
                   }),
                   this);
  g_signal_connect_swapped(drag_, "drag-end", G_CALLBACK(+[](MessageCard* self) { self->EndDrag(); }), this);
  // The root does not move with the drag, so the drag's offsets stay in one frame.
  gtk_widget_add_controller(root_, GTK_EVENT_CONTROLLER(drag_));
  // Off screen no frame comes: a move under way arrives at once, so that the card is not left
  // held and every notice paused.
  g_signal_connect_swapped(root_, "unmap", G_CALLBACK(+[](MessageCard* self) {
                             if (!self->tick_) return;
                             gtk_widget_remove_tick_callback(self->root_, self->tick_);
                             self->tick_ = 0;
                             self->Arrive();
                           }),
                           this);
}

// The root may live on in its parent, so the handlers and the tick callback, which hold a bare
// pointer to this card, have to go first.
MessageCard::~MessageCard() {
  g_signal_handlers_disconnect_by_data(drag_, this);
  g_signal_handlers_disconnect_by_data(root_, this);
  if (tick_) gtk_widget_remove_tick_callback(root_, tick_);
  content_.reset();
  g_object_unref(root_);
}

// An equal message keeps the present content. Otherwise the old widget leaves the box before its
// content object is replaced. The cancel callback reads message_.id when it runs, so it names the
// message shown then.
void MessageCard::SetMessage(CommonMessage message) {
  if (content_ && message == message_) return;
  message_ = std::move(message);
  if (content_) gtk_box_remove(GTK_BOX(frame_), content_->widget());
  content_ = std::make_unique<MessageContent>(message_, [this] {
    if (callbacks_.cancel) callbacks_.cancel(message_.id, false);
  });
  gtk_box_append(GTK_BOX(frame_), content_->widget());
}

// At least 1, because OnTick divides by it and a widget without an allocation has width 0.
double MessageCard::Width() const { return std::max(1, gtk_widget_get_width(root_)); }

void MessageCard::SetOffset(double offset) {
  offset_ = offset;
  NoticeBinSetShift(root_, {0, offset_, 1});
  // Held means any offset but exactly 0, which is why Arrive sets the exact target.
  if (callbacks_.dragging) callbacks_.dragging(message_.id, offset_ != 0);
}

void MessageCard::BeginDrag() {
  if (swiped_) return;
  if (tick_) {
    gtk_widget_remove_tick_callback(root_, tick_);
    tick_ = 0;
  }
  // A card caught on its way back goes on from where it is: grabbed at 30, a drag of 10 puts it at
  // 40.
  drag_base_ = offset_;
}

void MessageCard::UpdateDrag(double dx) {
  if (swiped_) return;
  SetOffset(drag_base_ + dx);
}

void MessageCard::EndDrag() {
  if (swiped_) return;
  const double width = Width();
  // With a width of 500 the limit is 200: let go at -210 the card moves on to -500, at -100 it
  // returns to 0.
  if (std::abs(offset_) >= kSwipeShare * width) {
    swiped_ = true;
    MoveTo(std::copysign(width, offset_));
  } else {
    MoveTo(0);
  }
}

void MessageCard::MoveTo(double target) {
  move_from_ = offset_;
  move_to_ = target;
  move_start_ = -1;
  // With no way to go OnTick would divide by zero, and an unmapped card gets no frames, so both
  // cases arrive at once.
  if (!gtk_widget_get_mapped(root_) || move_from_ == move_to_) return Arrive();
  if (!tick_) tick_ = gtk_widget_add_tick_callback(root_, OnTick, this, nullptr);
}

gboolean MessageCard::OnTick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<MessageCard*>(data);
  const int64_t now = gdk_frame_clock_get_frame_time(clock);
  // The time counts from the first frame and not from MoveTo, so a late first frame does not make
  // the card jump.
  if (self->move_start_ < 0) self->move_start_ = now;
  // A full width takes the move time; a shorter way takes its share of it.
  const double full = static_cast<double>(std::chrono::microseconds(kMoveTime).count());
  // Frame times are in microseconds. From 210 to 500 at width 500 the way is 290, which takes 200
  // ms * 290 / 500 = 116 ms.
  const double way = std::abs(self->move_to_ - self->move_from_);
  const double done = std::min(1.0, static_cast<double>(now - self->move_start_) / (full * way / self->Width()));
  if (done < 1) {
    self->SetOffset(self->move_from_ + (self->move_to_ - self->move_from_) * done);
    return G_SOURCE_CONTINUE;
  }
  // Cleared before Arrive, whose callbacks may lead to an unmap or the destructor; those would
  // otherwise remove a tick callback that this return value already ends.
  self->tick_ = 0;
  self->Arrive();
  return G_SOURCE_REMOVE;
}

// After a swipe the offset is the full width, so the last dragging report is true and no false
// follows; the cancel is the final word on this notice.
void MessageCard::Arrive() {
  SetOffset(move_to_);
  // The leave transition closes the card's place; the card stays aside meanwhile.
  if (swiped_ && callbacks_.cancel) callbacks_.cancel(message_.id, true);
}

}  // namespace zelk::app::notices
