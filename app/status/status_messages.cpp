/*
 * Takes notices in, merges repeats, and shows as many at once as the current bound allows while
 * the others wait in a queue. A shown notice gets a timer that hides it and then lets the queue
 * move on. A drag stops the timers and holds the queue until it ends. The entries change only
 * through Store, which receives a full new list and tells the listener when it differs.
 */
#include "app/status/status_messages.h"

#include <algorithm>

#include "app/common/print/print.h"
#include "app/common/utils/ids.h"

namespace zelk::app {
namespace {

bool SameMessage(const CommonMessage& a, const CommonMessage& b) { return a.text == b.text && a.level == b.level; }

}  // namespace

std::chrono::milliseconds StatusMessages::resolveDuration(MessageLevel level, bool hasAction) {
  using std::chrono::seconds;
  std::chrono::milliseconds d = level == MessageLevel::warning ? seconds(5)
                                : level == MessageLevel::error ? seconds(6)
                                                               : seconds(3);
  // An action raises the time to six seconds, from three for an info and from five for a warning.
  if (hasAction && d < seconds(6)) d = seconds(6);
  return d;
}

void StatusMessages::message(const std::string& text, std::optional<MessageAction> action, MessageLevel level) {
  if (text.empty()) return;
  CommonMessage m{ui::uuidV4(), text, level, resolveDuration(level, action.has_value()), std::move(action)};
  ui::commonPrint().log("message: " + text, ui::PrintLevel::info);
  // A repeat of a visible notice renews it with the new action and time; a repeat of a queued one
  // is dropped, action included.
  if (MergeMessage(m)) return;
  queue_.push_back(std::move(m));
  TrimBuffer();
  ProcessQueue();
}

size_t StatusMessages::VisibleCount() const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.visible; }));
}

bool StatusMessages::MergeMessage(const CommonMessage& m) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].visible || !SameMessage(entries_[i].message, m)) continue;
    auto next = entries_;
    CommonMessage merged = m;
    // The old id stays, so the entry keeps its identity and StartTimer replaces the running timer.
    merged.id = entries_[i].message.id;
    next[i].message = merged;
    Store(std::move(next));
    StartTimer(merged);
    return true;
  }
  return std::any_of(queue_.begin(), queue_.end(), [&](const CommonMessage& q) { return SameMessage(q, m); });
}

void StatusMessages::TrimBuffer() {
  while (queue_.size() > kMaxPending) {
    // The oldest notice that is not an error goes first. If the queue is full of errors, a new
    // info is itself the one dropped; if all are errors, the oldest goes.
    auto lesser = std::find_if(queue_.begin(), queue_.end(),
                               [](const CommonMessage& q) { return q.level != MessageLevel::error; });
    queue_.erase(lesser != queue_.end() ? lesser : queue_.begin());
  }
}

void StatusMessages::ProcessQueue() {
  if (dragged_) return;
  while (!queue_.empty()) {
    if (VisibleCount() < MaxVisible()) {
      CommonMessage next = std::move(queue_.front());
      queue_.pop_front();
      ShowMessage(std::move(next));
      continue;
    }
    // With no room left, only an error may go ahead, taking the place of the oldest visible notice
    // that is not an error. If the visible ones are all errors it waits.
    auto error = std::find_if(queue_.begin(), queue_.end(),
                              [](const CommonMessage& q) { return q.level == MessageLevel::error; });
    if (error == queue_.end()) return;
    // Entries are stored newest first, so the search for the oldest starts at the back.
    auto oldest = std::find_if(entries_.rbegin(), entries_.rend(),
                               [](const Entry& e) { return e.visible && e.message.level != MessageLevel::error; });
    if (oldest == entries_.rend()) return;
    HideMessage(oldest->message.id);
    CommonMessage shown = std::move(*error);
    queue_.erase(error);
    ShowMessage(std::move(shown));
  }
}

void StatusMessages::ShowMessage(CommonMessage m) {
  auto next = entries_;
  next.insert(next.begin(), Entry{m, true, false});
  Store(std::move(next));
  StartTimer(m);
}

void StatusMessages::StartTimer(const CommonMessage& m) {
  // emplace would keep an existing timer, so the old one has to go first.
  timers_.erase(m.id);
  if (dragged_) return;
  timers_.emplace(m.id, ui::Timer(m.duration, [this, id = m.id] {
                    HideMessage(id);
                    ProcessQueue();
                  }));
}

// The id is taken by value because callers pass one from inside entries_, which Store replaces.
void StatusMessages::HideMessage(std::string id, bool swiped) {
  // Safe from the timer's own action: a timer that fired holds its action no more.
  timers_.erase(id);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.message.id == id; });
  if (it == entries_.end() || !it->visible) return;
  auto next = entries_;
  auto& e = next[static_cast<size_t>(it - entries_.begin())];
  e.visible = false;
  e.swiped = swiped;
  Store(std::move(next));
}

void StatusMessages::removeMessage(std::string id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.message.id == id; });
  if (it == entries_.end()) return;
  auto next = entries_;
  next.erase(next.begin() + (it - entries_.begin()));
  Store(std::move(next));
}

void StatusMessages::cancelMessage(std::string id, bool swiped) {
  // Cancelling the dragged notice also ends the drag; otherwise the queue would stay held.
  if (dragged_ == id) dragged_.reset();
  std::erase_if(queue_, [&](const CommonMessage& q) { return q.id == id; });
  HideMessage(id, swiped);
  ResumeTimers();
  ProcessQueue();
}

void StatusMessages::dismiss(const std::string& text, MessageLevel level) {
  const CommonMessage gone{.text = text, .level = level};
  // The queue is cleared first, since cancelMessage below refills the screen from it and could
  // show a match again.
  std::erase_if(queue_, [&](const CommonMessage& q) { return SameMessage(q, gone); });
  // Ids are gathered before any cancelling because that replaces the list being walked.
  std::vector<std::string> shown;
  for (const auto& e : entries_)
    if (e.visible && SameMessage(e.message, gone)) shown.push_back(e.message.id);
  for (std::string& id : shown) cancelMessage(std::move(id));
}

void StatusMessages::setDragging(std::string id, bool dragging) {
  if (dragging) {
    if (dragged_ == id) return;
    dragged_ = id;
    timers_.clear();
    return;
  }
  // The end of a drag that is not the current one changes nothing.
  if (dragged_ != id) return;
  dragged_.reset();
  ResumeTimers();
  ProcessQueue();
}

void StatusMessages::ResumeTimers() {
  // Time already spent on screen is not counted: each timer restarts with the full duration.
  for (const auto& e : entries_)
    if (e.visible && !timers_.contains(e.message.id)) StartTimer(e.message);
}

void StatusMessages::Store(std::vector<Entry> next) {
  if (next == entries_) return;  // a value holder: listeners hear of changes only
  entries_ = std::move(next);
  if (listener_) listener_(entries_);
}

}  // namespace zelk::app
