/*
 * Keeps a bounded queue behind one mutex: appending evicts from the front first, and readers get a
 * copy made under the lock.
 */
#include "helper/service/hub/message_log.h"

#include "helper/service/hub/lock.h"

namespace zelk::hub {

void MessageLog::log_message(std::string line) {
  auto lock = lock_surviving_poison(LOGS_);
  while (lines_.size() >= kMessageLogCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> MessageLog::Lines() const {
  auto lock = lock_surviving_poison(LOGS_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace zelk::hub
