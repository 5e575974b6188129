/*
 * Fetches the user's traffic records and reads the differing field names of both panel kinds into
 * one TrafficLog. A v2board panel is asked directly and its order is kept. A ppanel needs the
 * subscription id first, may hold the rows under one of several keys, and has them sorted here.
 * Failures carry the panel's own words where it sent some.
 */
#include "app/panel/traffic_log_client.h"

#include <algorithm>
#include <ctime>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

// The first key holding a usable number wins, even when that number is 0; the other key is tried
// only if the first has none. Numbers sent as text are not read, and fractions are cut off.
int64_t LogNumber(const Json& object, const char* key, const char* other) {
  for (const char* k : {key, other}) {
    const Json& v = panel_json::Field(object, k);
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float() && v.get<double>() > -9.2e18 && v.get<double>() < 9.2e18)
      return static_cast<int64_t>(v.get<double>());
  }
  return 0;
}

// Blank texts are passed over, so a "message" of spaces still lets "msg" speak. The chosen text is
// returned untrimmed.
std::string LogFailure(const Json& body, const std::string& fallback) {
  for (const char* key : {"message", "msg"}) {
    const Json& v = panel_json::Field(body, key);
    if (v.is_string() && !ui::Trim(v.get<std::string>()).empty()) return v.get<std::string>();
  }
  return fallback;
}

}  // namespace

TrafficLog TrafficLog::fromJson(const Json& object) {
  TrafficLog log;
  log.u = LogNumber(object, "u", "upload");
  log.d = LogNumber(object, "d", "download");
  log.recordAt = LogNumber(object, "record_at", "timestamp");
  const Json& date = panel_json::Field(object, "date");
  // The date is a fallback for records without a numeric time. It must be longer than 19
  // characters: "YYYY-MM-DDThh:mm:ssZ" has 20 and is read, while a bare "YYYY-MM-DD" leaves
  // recordAt at 0.
  if (log.recordAt == 0 && date.is_string() && date.get<std::string>().size() > 19) {
    // Local midnight of the date before "T".
    std::tm day{};
    const std::string text = date.get<std::string>().substr(0, date.get<std::string>().find('T'));
    if (std::sscanf(text.c_str(), "%d-%d-%d", &day.tm_year, &day.tm_mon, &day.tm_mday) == 3) {
      // std::tm counts years from 1900 and months from 0, so year 2024 and month 5 become 124 and
      // 4.
      day.tm_year -= 1900;
      day.tm_mon -= 1;
      // A negative value lets mktime work out whether daylight saving applies on that day; 0 would
      // shift summer dates by an hour.
      day.tm_isdst = -1;
      const std::time_t t = std::mktime(&day);
      if (t != static_cast<std::time_t>(-1)) log.recordAt = static_cast<int64_t>(t) * 1000;
    }
  }
  // The first key that is not null supplies the rate; with neither, the default "1.0" stays.
  for (const char* key : {"server_rate", "traffic_ratio"}) {
    const Json& v = panel_json::Field(object, key);
    if (!v.is_null()) {
      log.serverRate = panel_json::TextForm(v);
      break;
    }
  }
  return log;
}

ui::Task<ui::Result<std::vector<TrafficLog>>> fetchTrafficLogs(PanelAccount& account) {
  const auto& l = AppLocalizations::of();
  ApiService& api = account.api();
  if (!api.token()) co_return ui::Fail(ui::Error::State(l.notLoggedInCannotGetTrafficLog()));
  std::vector<TrafficLog> logs;
  if (!api.isDavive()) {
    PanelRequest r;
    r.path = "/user/stat/getTrafficLog";
    // Statuses below 500 are accepted so that LogFailure can read the panel's message from a
    // refused request.
    r.acceptStatus = [](int64_t status) { return status < 500; };
    auto reply = co_await api.send(std::move(r));
    if (!reply) co_return ui::Fail(handleError(reply.error(), l.getTrafficLogFailed()));
    const Json& data = panel_json::Field(reply->data, "data");
    if (!data.is_array()) co_return ui::Fail(ui::Error::State(LogFailure(reply->data, l.getTrafficLogFailed())));
    for (const Json& row : data) {
      if (row.is_object()) logs.push_back(TrafficLog::fromJson(row));
    }
    co_return logs;
  }
  // The records belong to the user's subscription: its id comes with the subscription info.
  if (!account.davive().lastUserSubscribeId()) (void)co_await account.subscribe().fetchSubscribeInfo(false);
  // The outcome of the fetch above is dropped on purpose: reading the id again shows whether it is
  // known now.
  const auto subscription = account.davive().lastUserSubscribeId();
  if (!subscription) co_return ui::Fail(ui::Error::State(l.getTrafficLogFailed()));
  PanelRequest r = DaviveHttp::jsonRequest("GET", "public/user/traffic_stats");
  r.query = {{"user_subscribe_id", std::to_string(*subscription)}, {"days", "30"}};
  auto reply = co_await api.send(std::move(r));
  if (!reply) co_return ui::Fail(handleError(reply.error(), l.getTrafficLogFailed()));
  const Json& body = reply->data;
  // Points into reply->data, so reply must stay alive until the rows are parsed.
  const Json* rows = nullptr;
  const Json& data = panel_json::Field(body, "data");
  if (data.is_array()) rows = &data;
  // Used only when data is not itself an array. The order of the keys is the preference, as the
  // first array found stops the others.
  for (const char* key : {"list", "stats", "records", "items", "traffic_stats", "traffic"}) {
    if (!rows && panel_json::Field(data, key).is_array()) rows = &panel_json::Field(data, key);
  }
  // An empty list ends as a failure here, whereas the v2board path returns it as a success with no
  // records.
  if (reply->statusCode != 200 || !rows || rows->empty()) {
    co_return ui::Fail(ui::Error::State(apiErrorFromBody(body).value_or(l.getTrafficLogFailed())));
  }
  for (const Json& row : *rows) {
    if (row.is_object()) logs.push_back(TrafficLog::fromJson(row));
  }
  std::ranges::sort(logs, std::greater{}, &TrafficLog::recordAt);
  co_return logs;
}

}  // namespace zelk::app
