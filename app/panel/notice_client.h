// The service's notices: v2board notices as the panel sends them, ppanel announcements
// reshaped into the same form, and the filter that keeps the published notices meant for this
// client (its two tags). Also the user's statistics counters. Reads are single flight; the
// notices are kept 60 seconds.
#pragma once

#include <optional>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/async/single_flight.h"
#include "app/panel/api_service.h"

namespace zelk::app {

namespace davive {
ui::Json announcementRowToLegacyNoticeJson(const ui::Json& row);
// The converted rows of a reply; rows whose "show" is given and false are left out.
ui::Json announcementRowsFromEnvelope(const ui::Json& envelope);
}  // namespace davive

bool noticeHasClientTag(const ui::Json& tags);
// Published notices with a client tag, newest first; fails on a value of the wrong type.
ui::Result<ui::Json> filterNoticesForCurrentClient(const ui::Json& notices);
// Integers, truncated numbers and integer texts; none when one element is neither.
std::optional<std::vector<int64_t>> coerceIntList(const ui::Json& value);

class NoticeClient {
 public:
  static constexpr ui::Duration kCacheLife = std::chrono::seconds(60);

  explicit NoticeClient(ApiService& api, std::function<ui::TimePoint()> now = {}) : api_(api), now_(std::move(now)) {}

  ui::Task<ui::Result<ui::Json>> fetchNotices(bool forceRefresh = false);
  // None on any failure.
  ui::Task<std::optional<std::vector<int64_t>>> fetchUserStat();
  void clearNoticesCache();

 private:
  ui::Task<ui::Result<ui::Json>> PerformFetchNotices();
  ui::Task<std::optional<std::vector<int64_t>>> PerformFetchUserStat();
  ui::TimePoint Now() const { return now_ ? now_() : ui::Clock::now(); }

  ApiService& api_;
  std::function<ui::TimePoint()> now_;
  std::optional<ui::Json> cache_;
  ui::TimePoint cached_at_{};
  ui::SingleFlight<ui::Result<ui::Json>> notices_{scope_};
  ui::SingleFlight<std::optional<std::vector<int64_t>>> stat_{scope_};
  ui::TaskScope scope_;
};

}  // namespace zelk::app
