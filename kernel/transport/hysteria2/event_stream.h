// A reader of server-sent events (the HTML living standard's text/event-stream) as far as the
// realm's stream uses them: "event" and "data" fields, events ended by a blank line, comments
// and other fields skipped, CR LF or LF line ends.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::hysteria2 {

struct StreamEvent {
  std::string name;  // "message" when the event named none
  std::string data;  // its data lines joined by line feeds
};

class EventStreamParser {
 public:
  // A line or an event longer than this fails the stream.
  static constexpr size_t kMaxEventSize = 64 * 1024;

  // Takes the next bytes of the stream; "realm: event too large" past the limit.
  Result<void> Feed(std::string_view bytes);
  // The next complete event, in order.
  bool Next(StreamEvent& out);

 private:
  void Line(std::string_view line);

  std::string partial_;
  StreamEvent current_;
  bool has_data_ = false;
  std::deque<StreamEvent> ready_;
};

}  // namespace zelk::hysteria2
