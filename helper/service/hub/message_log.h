// The helper's message log: the last 100 lines of what happened (routes, start failures, the
// cores' error streams), served by GET /logs and written nowhere else.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::hub {

inline constexpr size_t kMessageLogCapacity = 100;

class MessageLog {
 public:
  // Appends one line, dropping the oldest ones beyond the capacity.
  void log_message(std::string line);
  // The lines, oldest first.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex LOGS_;
  std::deque<std::string> lines_;
};

}  // namespace zelk::hub
