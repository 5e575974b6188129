/*
 * Fetches notices and the user's counters from either panel kind and brings them to one form. A
 * ppanel reply goes through announcementRowsFromEnvelope, which converts each row to the v2board
 * notice shape, and is then sorted; a v2board list is passed on in the panel's order. fetchNotices
 * returns notices of all clients and caches them unfiltered; filterNoticesForCurrentClient is a
 * separate step for the caller, and it is the one that checks types and drops what is not for this
 * client.
 */
#include "app/panel/notice_client.h"

#include <algorithm>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_http.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::TextForm;

// Strict reads only true integers, for lists whose created_at was already checked; otherwise
// number texts and fractions count too. A missing or unreadable time is 0 and goes to the end. The
// order of equal times is not defined, since std::sort is not stable.
void SortNewestFirst(Json& list, bool strict) {
  auto created = [strict](const Json& n) -> int64_t {
    const Json& v = panel_json::Field(n, "created_at");
    if (strict) return v.is_number_integer() ? v.get<int64_t>() : 0;
    return davive::ni(v).value_or(0);
  };
  std::sort(list.begin(), list.end(), [&](const Json& a, const Json& b) { return created(a) > created(b); });
}

}  // namespace

namespace davive {

// Tags may be a list or a single text; each is trimmed, and empty or repeated ones are dropped.
// With tags " a ", "", "a", 5 and pinned 1 the result is "a", "5", "Ferrow", "pinned".
Json announcementRowToLegacyNoticeJson(const Json& row) {
  Json tags = Json::array();
  auto addTag = [&](const std::string& t) {
    if (!t.empty() && std::find(tags.begin(), tags.end(), Json(t)) == tags.end()) tags.push_back(t);
  };
  const Json& given = panel_json::Field(row, "tags");
  if (given.is_array()) {
    for (const auto& t : given) addTag(ui::Trim(TextForm(t)));
  } else if (given.is_string()) {
    addTag(ui::Trim(given.get<std::string>()));
  }
  // Popup and pinned announcements get the client tag here, since filterNoticesForCurrentClient
  // would drop them without one.
  if (truthy(panel_json::Field(row, "popup")) || truthy(panel_json::Field(row, "pinned"))) addTag("Ferrow");
  if (truthy(panel_json::Field(row, "pinned"))) addTag("pinned");
  const Json& img = panel_json::Field(row, "img_url");
  // show becomes the integer 0 or 1 that the filter compares with 1, and an absent id or time
  // becomes 0. An absent image stays null rather than turning into an empty text.
  return Json{{"id", ni(panel_json::Field(row, "id")).value_or(0)},
              {"title", TextForm(panel_json::Field(row, "title"))},
              {"content", TextForm(panel_json::Field(row, "content"))},
              {"show", truthy(panel_json::Field(row, "show")) ? 1 : 0},
              {"img_url", img.is_null() ? Json() : Json(TextForm(img))},
              {"created_at", ni(panel_json::Field(row, "created_at")).value_or(0)},
              {"updated_at", ni(panel_json::Field(row, "updated_at")).value_or(0)},
              {"pinned", panel_json::Field(row, "pinned")},
              {"popup", panel_json::Field(row, "popup")},
              {"tags", std::move(tags)}};
}

Json announcementRowsFromEnvelope(const Json& envelope) {
  Json out = Json::array();
  auto rows = listFromEnvelope(envelope);
  // An envelope that yields no list gives an empty array, not an error, so the caller sees no
  // notices.
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    // The key is tested first because indexing a const object by a missing key is undefined. A row
    // without show is kept.
    if (row.contains("show") && !truthy(row["show"])) continue;
    out.push_back(announcementRowToLegacyNoticeJson(row));
  }
  return out;
}

}  // namespace davive

// The match is exact and case-sensitive: "ferrow" does not count.
bool noticeHasClientTag(const Json& tags) {
  if (!tags.is_array()) return false;
  for (const auto& t : tags) {
    std::string text = TextForm(t);
    if (text == "OpenVorta" || text == "Ferrow") return true;
  }
  return false;
}

ui::Result<Json> filterNoticesForCurrentClient(const Json& notices) {
  Json kept = Json::array();
  if (!notices.is_array()) return ui::Fail(ui::Error::Format("the notices are not a list"));
  // The types of show and tags are checked on each notice until one fails the whole call, hidden
  // ones included. created_at is checked only on notices that are kept, so a bad time on a dropped
  // notice does no harm.
  for (const auto& n : notices) {
    const Json& show = panel_json::Field(n, "show");
    const Json& tags = panel_json::Field(n, "tags");
    if (!show.is_null() && !show.is_boolean() && !show.is_number_integer())
      return ui::Fail(ui::Error::Format("a notice's show is not a flag"));
    if (!tags.is_null() && !tags.is_array()) return ui::Fail(ui::Error::Format("a notice's tags are not a list"));
    // Of the integers only 1 means published; 2 hides the notice just as 0 does.
    bool shown = (show.is_boolean() && show.get<bool>()) || (show.is_number_integer() && show.get<int64_t>() == 1);
    if (!shown || !noticeHasClientTag(tags)) continue;
    const Json& created = panel_json::Field(n, "created_at");
    if (!created.is_null() && !created.is_number_integer())
      return ui::Fail(ui::Error::Format("a notice's created_at is not an integer"));
    kept.push_back(n);
  }
  SortNewestFirst(kept, /*strict=*/true);
  return kept;
}

std::optional<std::vector<int64_t>> coerceIntList(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& v : value) {
    // Numbers are truncated directly (2.9 gives 2) and other values go through their text form
    // ("3" gives 3). Booleans are refused outright, and one unreadable element voids the whole
    // list.
    std::optional<int64_t> n = v.is_number() ? davive::ni(v) : davive::ni(Json(TextForm(v)));
    if (!n || v.is_boolean()) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// With cache_ empty, the next fetchNotices goes past the age check even within the 60 seconds.
void NoticeClient::clearNoticesCache() {
  cache_.reset();
  notices_.forget();
}

// A forced refresh skips the cached copy but still goes through notices_, so it can share a
// request that is already running.
ui::Task<ui::Result<Json>> NoticeClient::fetchNotices(bool forceRefresh) {
  if (!forceRefresh && cache_ && Now() - cached_at_ < kCacheLife) co_return *cache_;
  co_return co_await notices_.join([this] { return PerformFetchNotices(); });
}

ui::Task<ui::Result<Json>> NoticeClient::PerformFetchNotices() {
  const auto& l10n = AppLocalizations::of();
  // The lambda is a coroutine that reads its captures through the closure, so the closure must
  // outlive the await below. Keep it a named local. Its co_return on failure leads to the one
  // place that words errors.
  auto attempt = [&]() -> ui::Task<ui::Result<Json>> {
    if (!api_.token()) co_return ui::Fail(ui::Error::State(l10n.notLoggedInCannotGetNotice()));
    if (api_.isDavive()) {
      PanelRequest r = DaviveHttp::jsonRequest("GET", "public/announcement/list");
      r.query = {{"page", "1"}, {"size", "50"}};
      auto reply = co_await api_.send(std::move(r));
      if (!reply) co_return ui::Fail(std::move(reply.error()));
      if (reply->statusCode != 200) {
        if (auto m = apiErrorFromBody(reply->data)) co_return ui::Fail(ui::Error::State(*m));
        co_return ui::Fail(
            ui::Error::State(l10n.getNoticeFailedServerError() + ": HTTP " + std::to_string(reply->statusCode)));
      }
      Json rows = davive::announcementRowsFromEnvelope(reply->data);
      // Sorting here is lenient because the rows come straight from the panel's conversion and
      // must not fail on an odd time.
      SortNewestFirst(rows, /*strict=*/false);
      co_return rows;
    }
    PanelRequest r;
    r.path = "/user/notice/fetch";
    // Statuses below 500 are accepted so that the 404 case and the panel's own message can be
    // handled here.
    r.acceptStatus = [](int64_t s) { return s < 500; };
    auto reply = co_await api_.send(std::move(r));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    // A panel without this endpoint counts as having no notices, and that empty list is cached
    // like any other.
    if (reply->statusCode == 404) co_return Json::array();
    const Json& body = reply->data;
    if (!body.is_object()) co_return ui::Fail(ui::Error::State(l10n.getNoticeFailedServerError()));
    const Json& data = panel_json::Field(body, "data");
    const Json& message = panel_json::Field(body, "message");
    if (!message.is_null() && data.is_null()) co_return ui::Fail(ui::Error::State(TextForm(message)));
    if (reply->statusCode != 200 || !data.is_array())
      co_return ui::Fail(ui::Error::State(l10n.getNoticeFailedServerError()));
    Json list = Json::array();
    // An element that is no object becomes an empty one. The filter later drops it for lack of
    // show, where a raw value would reach callers that expect objects.
    for (const auto& n : data) list.push_back(n.is_object() ? n : Json::object());
    co_return list;
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l10n.getNoticeFailed()));
  // Only a success is stored; a failed refresh leaves the earlier copy and its time as they were.
  cache_ = *result;
  cached_at_ = Now();
  co_return result;
}

ui::Task<std::optional<std::vector<int64_t>>> NoticeClient::fetchUserStat() {
  co_return co_await stat_.join([this] { return PerformFetchUserStat(); });
}

// Each failure, from a missing token to a bad element, ends as none, with no error text for the
// caller.
ui::Task<std::optional<std::vector<int64_t>>> NoticeClient::PerformFetchUserStat() {
  if (!api_.token()) co_return std::nullopt;
  bool ppanel = api_.isDavive();
  PanelRequest r = ppanel ? DaviveHttp::jsonRequest("GET", "public/user/getStat") : PanelRequest{};
  if (!ppanel) {
    r.path = "/user/getStat";
    r.acceptStatus = [](int64_t s) { return s < 500; };
  }
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return std::nullopt;
  auto list = coerceIntList(panel_json::Field(reply->data, "data"));
  // Callers can rely on at least three counters; a shorter list is treated as a failure, and extra
  // ones are passed through.
  if (!list || list->size() < 3) co_return std::nullopt;
  co_return list;
}

}  // namespace zelk::app
