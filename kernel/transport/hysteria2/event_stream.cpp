/*
 * Turns event-stream bytes, cut at any point, into whole events. Feed appends to partial_, passes
 * each finished line to Line and keeps the unfinished tail for the next call. Line builds up
 * current_ and moves it to ready_ at a blank line, and Next hands events out from there in order.
 */
#include "kernel/transport/hysteria2/event_stream.h"

namespace zelk::hysteria2 {

Result<void> EventStreamParser::Feed(std::string_view bytes) {
  partial_.append(bytes);
  size_t start = 0;
  for (;;) {
    const size_t lf = partial_.find('\n', start);
    if (lf == std::string::npos) break;
    std::string_view line(partial_.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Line(line);
    start = lf + 1;
  }
  // Erased once after the loop because the line views point into partial_; the size check below
  // then sees only the unfinished tail.
  partial_.erase(0, start);
  if (partial_.size() > kMaxEventSize || current_.data.size() > kMaxEventSize) {
    return Fail(Error("realm: event too large"));
  }
  return {};
}

bool EventStreamParser::Next(StreamEvent& out) {
  if (ready_.empty()) return false;
  out = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

void EventStreamParser::Line(std::string_view line) {
  if (line.empty()) {
    // An event without data is not dispatched.
    if (has_data_) {
      if (current_.name.empty()) current_.name = "message";
      ready_.push_back(std::move(current_));
    }
    current_ = {};
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment
  const size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    current_.name.assign(value);
  } else if (field == "data") {
    // Tests the flag, not the text: two bare "data:" lines must still give one line feed.
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    has_data_ = true;
  }
}

}  // namespace zelk::hysteria2
