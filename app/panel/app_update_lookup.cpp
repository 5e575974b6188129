/*
 * Finds the app-update document and the More page's links, by URL or through DNS TXT records, and
 * reduces failures to an empty result. An update check tries the configured location, the inline
 * entry and the built-in location in that order, then cuts the document down to this platform. TXT
 * lookups start a task per resolver, and these tasks share a Race whose completer wakes the
 * waiting caller. More-links requests follow the same two routes but use a client of their own,
 * and their document must also parse as a MoreLinkConfig.
 */
#include "app/panel/app_update_lookup.h"

#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/common/utils/version.h"
#include "app/l10n/l10n.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

bool IsHttpUrl(const std::string& s) { return s.starts_with("http://") || s.starts_with("https://"); }

// A value's text, trimmed; none when it is missing, null or empty.
std::optional<std::string> TextOf(const Json& object, const char* key) {
  const Json& v = panel_json::Field(object, key);
  if (v.is_null()) return std::nullopt;
  std::string t = ui::Trim(panel_json::TextForm(v));
  if (t.empty()) return std::nullopt;
  return t;
}

// The key stays in the result with a null value, so readers always find the same four keys.
Json OrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

std::string WithoutScheme(std::string location) {
  for (const char* scheme : {"http://", "https://"}) {
    if (location.starts_with(scheme)) return location.substr(std::string(scheme).size());
  }
  return location;
}

}  // namespace

// Starts from the top-level fields and lays the "linux" entry over them, field by field. With
// version 1.0 and a body on top and only version 1.1 under "linux", the result has 1.1 and the
// top-level body.
Json extractPlatformSpecificUpdateInfo(const Json& document) {
  const std::string fallbackBody = AppLocalizations::of().newVersionReleased();
  std::optional<std::string> version = TextOf(document, "version");
  const Json& force = panel_json::Field(document, "forceUpdate");
  // Read from the top level only; a platform entry cannot change it.
  const int forced = !force.is_null() && ui::parseForceUpdateFlag(force) ? 1 : 0;
  std::string body = TextOf(document, "body").value_or(fallbackBody);
  std::optional<std::string> link = TextOf(document, "download_url");
  const Json& platforms = panel_json::Field(document, "platforms");
  if (platforms.is_object()) {
    const Json& entry = panel_json::Field(platforms, "linux");
    // An entry replaces only what it fills in: a missing, null or blank field leaves the top-level
    // value. An empty "platforms" object changes nothing at all.
    if (entry.is_object()) {
      if (auto v = TextOf(entry, "download_url")) link = v;
      if (auto v = TextOf(entry, "body")) body = *v;
      if (auto v = TextOf(entry, "version")) version = v;
    } else if (!platforms.empty()) {
      // Published for other platforms only: nothing for this one.
      version.reset();
      link.reset();
    }
  }
  return Json{{"version", OrNull(version)}, {"forceUpdate", forced}, {"body", body}, {"download_url", OrNull(link)}};
}

// Says only whether a version is given; comparing it with the installed one is not done here.
std::optional<Json> updateInfoOrNull(const Json& info) {
  if (!TextOf(info, "version")) return std::nullopt;
  return info;
}

std::optional<Json> documentFromDnsTxtAnswer(const Json& answer, const std::optional<EnvelopeKey>& key) {
  const Json& status = panel_json::Field(answer, "Status");
  // Status 0 is the DNS code for no error.
  if (!status.is_number_integer() || status.get<int64_t>() != 0) return std::nullopt;
  const Json& records = panel_json::Field(answer, "Answer");
  if (!records.is_array() || records.empty()) return std::nullopt;
  std::string joined;
  for (const auto& r : records) {
    const Json& type = panel_json::Field(r, "type");
    const Json& data = panel_json::Field(r, "data");
    // Type 16 is TXT. An answer can also hold other records, such as the CNAME that led to the
    // name, and these must not get into the document.
    if (!type.is_number_integer() || type.get<int64_t>() != 16 || !data.is_string()) continue;
    // DNS splits long TXT data into strings of at most 255 bytes, shown as "abc" "def"; dropping
    // quotes and spaces joins them to abcdef. Records are joined in the order of the answer.
    for (char c : data.get<std::string>()) {
      if (c != '"' && c != ' ') joined += c;
    }
  }
  if (joined.empty()) return std::nullopt;
  return parseOssRemoteJson(Json(joined), key);
}

// Held by shared_ptr by the waiter and each resolver task, because the slower task may still use
// it after the waiter has its answer. The pending count goes down only for a resolver that found
// nothing.
struct AppUpdateLookup::Race {
  ui::Completer<std::optional<Json>> done;
  size_t pending = 0;
};

ui::Task<std::optional<Json>> AppUpdateLookup::checkAppUpdate() {
  try {
    ConfigService* config = api_.hooks().config;
    // The fetch result is ignored: if it brought no configuration, the check goes on to the
    // built-in location.
    if (config && !config->current()) (void)co_await config->fetchConfig();
    // A copy, so the record stays the same across the awaits below even if the service takes a new
    // configuration meanwhile.
    std::optional<RemoteConfig> record = config ? config->current() : std::nullopt;
    std::optional<Json> inline_;
    std::string updateUrl;
    if (record) {
      const Json& given = panel_json::Field(record->document, "appUpdate");
      if (given.is_object() && !given.empty()) inline_ = normalizeStringKeyMap(given);
      updateUrl = ui::Trim(panel_json::TextForm(panel_json::Field(record->document, "UpdateUrl")));
    }
    if (!updateUrl.empty()) {
      auto fetched = co_await FetchUpdateJson(updateUrl);
      // A request error ends the check, with no fall back to other sources. A location that merely
      // yields no document goes on to the inline entry.
      if (!fetched) {
        ui::commonPrint().log("checkAppUpdate error " + fetched.error().Text(), ui::PrintLevel::warning);
        co_return std::nullopt;
      }
      // Once a document is found it decides: if it has no version for this platform the answer is
      // none, and later sources are not asked.
      if (*fetched) co_return updateInfoOrNull(extractPlatformSpecificUpdateInfo(**fetched));
    }
    if (inline_) co_return updateInfoOrNull(extractPlatformSpecificUpdateInfo(*inline_));
    auto builtIn = co_await FetchUpdateJson(api_.builtInUpdateLocation());
    if (!builtIn || !*builtIn) co_return std::nullopt;
    co_return updateInfoOrNull(extractPlatformSpecificUpdateInfo(**builtIn));
  } catch (...) {
    co_return std::nullopt;
  }
}

// Keeps two outcomes apart: an error means the request failed, an empty optional that no document
// was found. A failed TXT lookup is of the second kind, so the caller moves on to its next source.
ui::Task<ui::Result<std::optional<Json>>> AppUpdateLookup::FetchUpdateJson(std::string location) {
  if (location.empty()) co_return std::optional<Json>();
  if (!IsHttpUrl(location)) co_return co_await LookUpTxt(std::move(location), /*moreLinks=*/false);
  PanelRequest request;
  request.path = location;
  request.headers = {{"accept", "application/json"}};
  auto reply = co_await api_.send(std::move(request));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  if (reply->body.empty()) co_return std::optional<Json>();
  co_return parseOssRemoteJson(Json(reply->body), options_.envelope);
}

ui::Task<std::optional<Json>> AppUpdateLookup::LookUpTxt(std::string location, bool moreLinks) {
  const size_t count = std::min<size_t>(options_.resolvers.size(), 2);
  if (count == 0) co_return std::nullopt;
  auto race = std::make_shared<Race>();
  // Set before any task is spawned, since a task that failed early would otherwise count down from
  // 0 and wrap around.
  race->pending = count;
  const std::string name = WithoutScheme(location);
  for (size_t i = 0; i < count; ++i) {
    // The More-links lookup names its accept header to the second resolver only.
    const bool accept = !moreLinks || i == 1;
    scope_.Spawn(AskResolver(race, options_.resolvers[i], name, moreLinks, accept));
  }
  co_return co_await race->done.future();
}

// The parameters are taken by value because the task can outlive the LookUpTxt call that spawned
// it.
ui::Task<void> AppUpdateLookup::AskResolver(std::shared_ptr<Race> race, std::string resolver, std::string name,
                                            bool moreLinks, bool accept) {
  std::optional<Json> document;
  try {
    const std::vector<std::pair<std::string, std::string>> query = {{"name", name}, {"type", "TXT"}};
    std::optional<Json> answer;
    if (!moreLinks) {
      PanelRequest request;
      request.path = resolver;
      request.query = query;
      request.headers = {{"accept", "application/dns-json"}};
      // Any status is accepted, so a bad one shows up below as no answer from this resolver.
      request.acceptStatus = [](int64_t) { return true; };
      auto reply = co_await api_.send(std::move(request));
      if (reply && reply->statusCode == 200) answer = reply->data;
    } else {
      HttpClient client;
      HttpRequest request = ShortLivedRequest(panelRequestUrl("", resolver, query));
      if (accept) request.SetHeader("accept", "application/dns-json");
      client.SetValidateStatus([](int64_t) { return true; });
      auto reply = co_await client.send(std::move(request));
      if (reply && reply->statusCode == 200) answer = ui::ParseJsonOrDiscarded(reply->body);
    }
    // A body that was left as text is parsed here, so both clients end up with an object or are
    // ignored.
    if (answer && answer->is_string()) answer = ui::ParseJsonOrDiscarded(answer->get<std::string>());
    if (answer && answer->is_object()) {
      document = documentFromDnsTxtAnswer(*answer, options_.envelope);
      // A document that is no valid links configuration must not win, or it would shut out a good
      // one from the other resolver.
      if (document && moreLinks && !MoreLinkConfig::fromJson(*document)) document.reset();
    }
  } catch (...) {
    // An exception has to reach the count below like any other miss, or the caller could wait
    // forever.
    document.reset();
  }
  if (document) {
    race->done.Complete(std::move(document));
  } else if (--race->pending == 0) {
    race->done.Complete(std::nullopt);
  }
}

HttpRequest AppUpdateLookup::ShortLivedRequest(std::string url) const {
  HttpRequest request;
  request.url = std::move(url);
  request.connectTimeout = options_.connectTimeout;
  request.receiveTimeout = options_.receiveTimeout;
  // Uses request.url because the parameter has been moved from; the URL must be set before this
  // line.
  if (EmbeddedProxy* proxy = api_.hooks().embeddedProxy) request.proxy = proxy->findProxy(request.url);
  return request;
}

ui::Task<std::optional<MoreLinkConfig>> AppUpdateLookup::fetchMoreLinkConfig(std::string location) {
  if (location.empty()) co_return std::nullopt;
  // Only a starting value, since both branches below either assign it or return.
  ui::Result<MoreLinkConfig> config = ui::Fail(ui::Error::State(AppLocalizations::of().configParseFailed()));
  if (!IsHttpUrl(location)) {
    auto document = co_await LookUpTxt(std::move(location), /*moreLinks=*/true);
    if (!document) co_return std::nullopt;
    // Parsed a second time, as the race hands over the JSON document and not the configuration
    // checked there.
    config = MoreLinkConfig::fromJson(*document);
  } else {
    config = co_await FetchMoreLinksFromUrl(std::move(location));
  }
  if (!config) {
    ui::commonPrint().log("获取更多链接配置失败: " + config.error().Message(), ui::PrintLevel::warning);
    co_return std::nullopt;
  }
  co_return std::move(*config);
}

ui::Task<ui::Result<MoreLinkConfig>> AppUpdateLookup::FetchMoreLinksFromUrl(std::string url) {
  const auto& l = AppLocalizations::of();
  HttpClient client;  // closed with this call, whatever its outcome
  // Lets every status through, so that the check below can put the number into the error text, as
  // in ": 404".
  client.SetValidateStatus([](int64_t) { return true; });
  auto reply = co_await client.send(ShortLivedRequest(std::move(url)));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  if (reply->statusCode != 200)
    co_return ui::Fail(ui::Error::State(l.serverReturnedError() + ": " + std::to_string(reply->statusCode)));
  auto document = parseOssRemoteJson(Json(reply->body), options_.envelope);
  if (!document) co_return ui::Fail(ui::Error::State(l.configParseFailed()));
  co_return MoreLinkConfig::fromJson(*document);
}

}  // namespace zelk::app
