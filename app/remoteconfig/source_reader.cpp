/*
 * Turns a source string into a RemoteConfig by one of two paths. fetchFromUrl hands http and https
 * sources to FetchObject and takes anything else as a DNS name for fetchFromDnsTxtRecord, which
 * asks the resolvers through FetchFromDnsProvider and has processDnsTxtResponse decode their
 * answers. Both paths end in parseOssRemoteJson with the same key and then RemoteConfig::fromJson.
 * The object path names the step that failed, while the DNS path yields an empty result for which
 * fetchFromUrl has one text.
 */
#include "app/remoteconfig/source_reader.h"

#include <chrono>

#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/remoteconfig/error_text.h"

namespace zelk::app {
namespace {

std::string WithoutScheme(std::string name) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (name.starts_with(scheme)) return name.substr(scheme.size());
  }
  return name;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogWarning(const std::string& text) { ui::commonPrint().log(text, ui::PrintLevel::warning); }

}  // namespace

// The fragment is cut off first and put back last, so a "?" inside it is not taken for the start
// of the query. The stamp goes after the kept parameters: "c?_oss=3&a=1#f" with 7 becomes
// "c?a=1&_oss=7#f".
std::string WithOssStamp(const std::string& url, int64_t millis) {
  size_t hash = url.find('#');
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string head = url.substr(0, hash);
  size_t q = head.find('?');
  std::string base = head.substr(0, q);
  std::string query = q == std::string::npos ? "" : head.substr(q + 1);
  std::string kept;
  size_t start = 0;
  // A query ending in "&" needs the "<=": for "a=1&" start becomes 4, equal to the size, where
  // substr still gives an empty part, which is dropped.
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // Without "=" find gives npos and the whole part is the key, so a bare "_oss" is replaced too.
    std::string key = part.substr(0, part.find('='));
    if (!part.empty() && key != "_oss") kept += (kept.empty() ? "" : "&") + part;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  kept += (kept.empty() ? "" : "&") + std::string("_oss=") + std::to_string(millis);
  return base + "?" + kept + fragment;
}

RemoteSourceReader::RemoteSourceReader(ServiceHttp& http, std::optional<EnvelopeKey> key,
                                       std::vector<std::string> resolvers, Limits limits)
    : http_(http), key_(std::move(key)), resolvers_(std::move(resolvers)), limits_(limits) {}

ui::Task<SourceResult> RemoteSourceReader::fetchFromUrl(std::string source) {
  try {
    if (!source.starts_with("http://") && !source.starts_with("https://")) {
      auto config = co_await fetchFromDnsTxtRecord(source);
      if (!config) co_return SourceResult{std::nullopt, "DNS TXT 无有效配置"};
      co_return SourceResult{std::move(config), {}};
    }
    co_return co_await FetchObject(std::move(source));
  } catch (const std::exception& e) {
    co_return SourceResult{std::nullopt, sanitizeUserFacingError(e.what())};
  }
}

ui::Task<SourceResult> RemoteSourceReader::FetchObject(std::string source) {
  HttpRequest request;
  // The current time makes the URL differ from earlier fetches, so a cache keyed by URL has no old
  // copy to give; the no-cache headers below ask for the same.
  request.url = WithOssStamp(source, NowMillis());
  request.SetHeader("accept", "*/*");
  request.SetHeader("Cache-Control", "no-cache");
  request.SetHeader("Pragma", "no-cache");
  auto response = co_await http_.Send(std::move(request));
  if (!response) co_return SourceResult{std::nullopt, userFacingFailureText(response.error())};
  // Send lets every status through, so an error page has to be turned away here before its body is
  // decoded.
  if (response->statusCode != 200) {
    co_return SourceResult{std::nullopt, "HTTP " + (response->statusCode ? std::to_string(response->statusCode) : "?")};
  }
  auto doc = parseOssRemoteJson(ui::Json(std::move(response->body)), key_);
  if (!doc) {
    LogWarning("OSS payload decode failed: " + source);
    co_return SourceResult{std::nullopt, "配置解密或解析失败"};
  }
  auto config = RemoteConfig::fromJson(*doc);
  if (!config) {
    LogWarning("OSS RemoteConfig.fromJson failed: " + source + " → " + config.error().Message());
    co_return SourceResult{std::nullopt, "配置字段解析失败"};
  }
  co_return SourceResult{std::move(*config), {}};
}

ui::Task<std::optional<RemoteConfig>> RemoteSourceReader::fetchFromDnsTxtRecord(std::string name) {
  // The code below indexes resolvers 0 to 2, so any other count ends the lookup without a request.
  if (resolvers_.size() != 3) co_return std::nullopt;
  try {
    name = WithoutScheme(std::move(name));
    // Both requests start before either is awaited. The function may return while the slower one
    // is still running, so they are started in the member scope_ and not in one that ends with
    // this call.
    auto first = scope_.Start(FetchFromDnsProvider(resolvers_[0], name, limits_.raced));
    auto second = scope_.Start(FetchFromDnsProvider(resolvers_[1], name, limits_.raced));
    size_t winner = co_await ui::FirstOf(first, second);
    auto& early = winner == 0 ? first : second;
    auto& late = winner == 0 ? second : first;
    // Finishing first is not enough to win: an early answer without a configuration leads to
    // waiting for the other, and only when both are empty is the third resolver asked.
    if (!early.HasError() && early.Value()) co_return early.Value();
    if (auto other = co_await late) co_return other;
    co_return co_await FetchFromDnsProvider(resolvers_[2], std::move(name), limits_.fallback);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

ui::Task<std::optional<RemoteConfig>> RemoteSourceReader::FetchFromDnsProvider(std::string endpoint, std::string name,
                                                                               ui::Duration limit) {
  try {
    HttpRequest request;
    request.url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + "name=" + ui::PercentEncode(name) +
                  "&type=TXT";
    request.SetHeader("accept", "application/dns-json");
    request.connectTimeout = limit;
    request.receiveTimeout = limit;
    auto response = co_await http_.Send(std::move(request));
    if (!response || response->statusCode != 200) co_return std::nullopt;
    ui::Json body = ui::ParseJsonOrDiscarded(response->body);
    // A body that is itself a JSON string holding the answer is unwrapped, one level deep.
    if (body.is_string()) body = ui::ParseJsonOrDiscarded(body.get<std::string>());
    if (!body.is_object()) co_return std::nullopt;
    co_return processDnsTxtResponse(body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::optional<RemoteConfig> RemoteSourceReader::processDnsTxtResponse(const ui::Json& answer) const {
  if (!answer.is_object()) return std::nullopt;
  // A missing Status is accepted; one that is present must be the number 0.
  if (auto status = answer.find("Status"); status != answer.end() && !(status->is_number() && *status == 0)) {
    return std::nullopt;
  }
  auto list = answer.find("Answer");
  if (list == answer.end() || !list->is_array()) return std::nullopt;
  std::string joined;
  // Pieces are joined in answer order, since one payload may span several records. Entries other
  // than type 16 (TXT), such as a CNAME, are skipped, and data of "ab" "cd" followed by "ef" gives
  // abcdef.
  for (const auto& record : *list) {
    if (!record.is_object()) continue;
    auto type = record.find("type");
    auto data = record.find("data");
    if (type == record.end() || !type->is_number() || *type != 16 || data == record.end() || !data->is_string())
      continue;
    for (char c : data->get_ref<const std::string&>()) {
      if (c != '"' && c != ' ') joined.push_back(c);
    }
  }
  if (joined.empty()) return std::nullopt;
  auto doc = parseOssRemoteJson(ui::Json(joined), key_);
  if (!doc) {
    LogWarning("OSS DNS TXT payload decode failed");
    return std::nullopt;
  }
  auto config = RemoteConfig::fromJson(normalizeStringKeyMap(*doc));
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace zelk::app
