// LogList: what the logs page shows of the application's bounded log. While it follows the
// log, the shown list is the log as it is; while paused, entries that the bounded log drops
// from its head since the last update stay in front of it, so the lines on screen do not move,
// up to 10,000 entries (the oldest kept). The log's entries are told apart by their sequence
// number (the log's version counts every line appended), not by their text, since two lines
// may read the same. Plain data, main loop only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/common/utils/fixed_list.h"
#include "app/models/common.h"

namespace zelk::app::settings_pages {

class LogList {
 public:
  static constexpr size_t kPausedLimit = 10000;

  // The log as the logs holder keeps it now.
  void setLogs(const ui::FixedList<Log>& log);
  void pause() { following_ = false; }
  void resume(const ui::FixedList<Log>& log);
  void search(std::string query) { query_ = std::move(query); }
  void setKeywords(std::vector<std::string> keywords) { keywords_ = std::move(keywords); }

  bool following() const { return following_; }
  const std::vector<Log>& shown() const { return shown_; }
  const std::vector<std::string>& keywords() const { return keywords_; }
  // The shown entries that pass the keywords (level names) and the search text.
  std::vector<Log> filtered() const;
  // The same, each with its sequence number (ascending).
  void filtered(std::vector<const Log*>& logs, std::vector<size_t>& numbers) const;

 private:
  std::vector<Log> shown_;
  std::vector<size_t> numbers_;  // the sequence number of each shown entry, ascending
  std::vector<std::string> keywords_;
  std::string query_;
  bool following_ = true;
};

}  // namespace zelk::app::settings_pages
