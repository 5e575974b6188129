// The in-app notices behind the cards stacked at the top right of the window: a short queue of
// pending notices, a bounded number shown at once (2 in the mobile view, else 4), repeats
// merged into the card already shown, error notices displacing lesser ones, expiry after a
// time that depends on the level, and every timer paused while the user holds a card. The
// cards read entries() and report swipes, drags, button presses and the end of their leave
// animation back here. Everything runs on the main loop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/models/derived/view_state.h"

namespace zelk::app {

class StatusMessages {
 public:
  static constexpr size_t kMaxPending = 8;

  // One card: hidden entries stay until their leave animation has ended.
  struct Entry {
    CommonMessage message;
    bool visible = true;
    bool swiped = false;
    bool operator==(const Entry&) const = default;
  };
  using Listener = std::function<void(const std::vector<Entry>&)>;

  // isMobileView: whether the window is in the mobile view mode now.
  explicit StatusMessages(std::function<bool()> isMobileView = {}) : is_mobile_(std::move(isMobileView)) {}
  StatusMessages(const StatusMessages&) = delete;
  StatusMessages& operator=(const StatusMessages&) = delete;

  // The one entry point for the rest of the UI; an empty text is ignored.
  void message(const std::string& text, std::optional<MessageAction> action = std::nullopt,
               MessageLevel level = MessageLevel::info);

  // Newest first.
  const std::vector<Entry>& entries() const { return entries_; }
  size_t pending() const { return queue_.size(); }
  // Told of every change of the entry list.
  void SetListener(Listener listener) { listener_ = std::move(listener); }

  // Ids are taken by value: callers often pass one that lives in entries(), which these replace.
  // A completed swipe (swiped) or the action button.
  void cancelMessage(std::string id, bool swiped = false);
  // While any card is held no notice expires and none enters.
  void setDragging(std::string id, bool dragging);
  // The card's leave animation ended.
  void removeMessage(std::string id);
  // Takes back a notice whose news no longer holds: every shown card and waiting notice that is
  // the same message (text and level) goes as a cancelled one does.
  void dismiss(const std::string& text, MessageLevel level);

  // info and success 3 s, warning 5 s, error 6 s; with an action at least 6 s.
  static std::chrono::milliseconds resolveDuration(MessageLevel level, bool hasAction);

 private:
  size_t MaxVisible() const { return is_mobile_ && is_mobile_() ? 2 : 4; }
  size_t VisibleCount() const;
  bool MergeMessage(const CommonMessage& m);
  void TrimBuffer();
  void ProcessQueue();
  void ShowMessage(CommonMessage m);
  void StartTimer(const CommonMessage& m);
  void HideMessage(std::string id, bool swiped = false);
  void ResumeTimers();
  void Store(std::vector<Entry> next);

  std::function<bool()> is_mobile_;
  Listener listener_;
  std::vector<Entry> entries_;
  std::deque<CommonMessage> queue_;
  std::optional<std::string> dragged_;
  std::map<std::string, ui::Timer> timers_;  // last: no timer outlives what it touches
};

}  // namespace zelk::app
