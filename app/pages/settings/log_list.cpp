#include "app/pages/settings/log_list.h"

#include <algorithm>

#include "app/common/utils/text.h"

namespace zelk::app::settings_pages {

void LogList::setLogs(const ui::FixedList<Log>& log) {
  const std::shared_ptr<const std::vector<Log>> now = log.list();
  const size_t first = log.version() >= now->size() ? log.version() - now->size() : 0;
  std::vector<size_t> numbers(now->size());
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = first + i;
  if (following_ || shown_.empty() || now->empty()) {
    shown_ = *now;
    numbers_ = std::move(numbers);
    return;
  }
  // The shown entries before the log's first one were dropped from its head since: they stay.
  // When its first one is not shown at all, every shown entry stays.
  const auto at = std::lower_bound(numbers_.begin(), numbers_.end(), first);
  const size_t kept =
      at != numbers_.end() && *at == first ? static_cast<size_t>(at - numbers_.begin()) : numbers_.size();
  shown_.resize(kept);
  numbers_.resize(kept);
  shown_.insert(shown_.end(), now->begin(), now->end());
  numbers_.insert(numbers_.end(), numbers.begin(), numbers.end());
  if (shown_.size() > kPausedLimit) {
    shown_.resize(kPausedLimit);
    numbers_.resize(kPausedLimit);
  }
}

void LogList::resume(const ui::FixedList<Log>& log) {
  following_ = true;
  setLogs(log);
}

std::vector<Log> LogList::filtered() const {
  std::vector<const Log*> logs;
  std::vector<size_t> numbers;
  filtered(logs, numbers);
  std::vector<Log> out;
  out.reserve(logs.size());
  for (const Log* l : logs) out.push_back(*l);
  return out;
}

void LogList::filtered(std::vector<const Log*>& logs, std::vector<size_t>& numbers) const {
  // The rule of LogsState::list, without copying the lines.
  const std::string query = ui::Lower(query_);
  logs.clear();
  numbers.clear();
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (!logMatches(shown_[i], keywords_, query)) continue;
    logs.push_back(&shown_[i]);
    numbers.push_back(numbers_[i]);
  }
}

}  // namespace zelk::app::settings_pages
