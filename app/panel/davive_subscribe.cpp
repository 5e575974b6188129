/*
 * Reduces a reply that lists user subscriptions to one SubscribeResponse. The entry point,
 * userSubscribeListToSubscribeResponse, takes the rows out of the envelope, picks one, reshapes it
 * with subscribeEnvelopeFromRow and returns the raw row beside the response. If the row carries no
 * link, one is built from its token, the site configuration and the API base:
 * resolveSubscribeUrlCandidates makes a link per host and resolveSubscribeUrl takes the first, so
 * the order of hosts matters.
 */
#include "app/panel/davive_subscribe.h"

#include "app/common/utils/text.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/json_fields.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app::davive {
namespace {

using Json = ui::Json;
using panel_json::OrNull;
using panel_json::TextForm;
// Callers keep references and pointers to what this returns, so the object passed in has to
// outlive them.
constexpr auto Get = panel_json::Field;

// The first of the keys whose value is present and not null.
const Json& First(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json& v = Get(object, k);
    if (!v.is_null()) return v;
  }
  // Static, because the function returns a reference and a local null would be gone by then.
  static const Json none;
  return none;
}

std::optional<Json> ExtractListEnvelope(const Json& envelope) {
  const Json& data = Get(envelope, "data");
  if (data.is_array()) return data;
  if (!data.is_object()) return std::nullopt;
  // A single subscription is recognised by one of these keys and wrapped into a one-row array.
  // This comes before the list keys because such an object may itself hold a "subscribe" member.
  for (const char* k : {"token", "subscribe_id", "plan_id", "subscribe_url"}) {
    if (data.contains(k)) return Json::array({data});
  }
  for (const char* k : {"list", "subscribe", "subscriptions", "records", "rows"}) {
    const Json& v = Get(data, k);
    if (v.is_array()) return v;
  }
  return std::nullopt;
}

// Takes the first row whose status is 1 or unreadable, else the first object of all. Statuses 3, 1
// select the second row; statuses 3, 4 select the first. Without any object there is no result.
std::optional<Json> FirstSubscribeRow(const Json& rows) {
  const Json* firstObject = nullptr;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    if (!firstObject) firstObject = &r;
    auto status = ni(Get(r, "status"));
    if (!status || *status == 1) return r;
  }
  return firstObject ? std::optional<Json>(*firstObject) : std::nullopt;
}

Json PlanMapFromRow(const Json& row) {
  const Json* p = nullptr;
  if (Get(row, "plan").is_object()) {
    p = &Get(row, "plan");
  } else if (Get(row, "subscribe").is_object()) {
    p = &Get(row, "subscribe");
  }
  if (p) {
    auto id = ni(First(*p, {"id", "plan_id"}));
    // Next to a nested plan the row's "subscribe_id" goes before "plan_id"; without one, the
    // return at the end reads them the other way round. The row's plain "id" is not used, as it
    // identifies the subscription rather than the plan.
    if (!id) id = ni(First(row, {"subscribe_id", "plan_id"}));
    const Json& name = Get(*p, "name");
    auto price = ni(First(*p, {"month_price", "unit_price"}));
    if (!price) price = ni(Get(row, "month_price"));
    return Json{{"id", id.value_or(0)}, {"name", TextForm(name)}, {"month_price", OrNull(price)}};
  }
  return Json{{"id", ni(First(row, {"plan_id", "subscribe_id"})).value_or(0)},
              {"name", TextForm(Get(row, "plan_name"))},
              {"month_price", OrNull(ni(First(row, {"month_price", "plan_month_price"})))}};
}

std::string StripScheme(std::string s) {
  if (s.starts_with("http://")) return s.substr(7);
  if (s.starts_with("https://")) return s.substr(8);
  return s;
}

std::optional<std::string> HostFromApiBase(const std::string& apiBase) {
  std::string t = ui::Trim(apiBase);
  if (t.empty()) return std::nullopt;
  // The scheme is needed by the next line: without "://" find returns npos, and npos + 3 wraps
  // round to 2, which would cut off the first two characters.
  if (!t.starts_with("http://") && !t.starts_with("https://")) t = "https://" + t;
  std::string rest = t.substr(t.find("://") + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last "@" and must go before the port is cut, since it may contain
  // a colon of its own.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  // A bracketed address contains colons, so it is read up to the closing bracket instead of the
  // first colon. With no closing bracket there is no host.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return host;
}

// Lists the configured domains first, then the API host, then the extra hosts. A repeated host
// keeps its earliest place; the comparison is exact, so letter case counts.
std::vector<std::string> CollectSubscribeDomains(const std::string& apiBase, const std::vector<std::string>& extraHosts,
                                                 const Json* subscribe) {
  std::vector<std::string> hosts;
  auto addHost = [&](const std::string& value) {
    std::string h = StripScheme(ui::Trim(value));
    // A path behind a configured domain is cut off but a port stays, unlike the host taken from
    // the API base.
    h = ui::Trim(h.substr(0, h.find('/')));
    if (h.empty()) return;
    for (const auto& e : hosts) {
      if (e == h) return;
    }
    hosts.push_back(h);
  };
  if (subscribe) {
    std::string domains = TextForm(Get(*subscribe, "subscribe_domain"));
    if (!ui::Trim(domains).empty()) {
      size_t start = 0;
      while (start <= domains.size()) {
        // Domains may be separated by line breaks, commas or semicolons. Empty pieces are dropped
        // in addHost, so "a,,b" gives two hosts.
        size_t end = domains.find_first_of("\n\r,;", start);
        addHost(domains.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // This has to come before the next step: npos + 1 is 0, and the loop would start over
        // without end.
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  if (auto h = HostFromApiBase(apiBase)) addHost(*h);
  for (const auto& e : extraHosts) addHost(e);
  return hosts;
}

}  // namespace

// A blank text counts as no link, which lets the caller go on to the next key.
std::optional<std::string> optionalUrl(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string t = ui::Trim(TextForm(value));
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

std::string defaultSubscribeClientPath(const std::string& apiBase) {
  std::string prefix = apiPathPrefixFromBase(normalizeDaviveApiBase(apiBase));
  // A path prefix in the API base takes the place of the default "/v1".
  return prefix.empty() ? "/v1/client/subscribe" : prefix + "/client/subscribe";
}

std::vector<std::string> resolveSubscribeUrlCandidates(const std::string& apiBase,
                                                       const std::vector<std::string>& extraHosts, const Json& row,
                                                       const std::optional<Json>& siteData,
                                                       const std::optional<std::string>& subscribeType) {
  std::string token = ui::Trim(TextForm(Get(row, "token")));
  // Both link forms contain the token, so without one there are no candidates.
  if (token.empty()) return {};
  const Json* subscribe = siteData && Get(*siteData, "subscribe").is_object() ? &Get(*siteData, "subscribe") : nullptr;
  std::string path = subscribe ? ui::Trim(TextForm(Get(*subscribe, "subscribe_path"))) : "";
  if (!path.empty() && !path.starts_with('/')) path = "/" + path;
  // The default path applies when the configuration is missing or its path is blank.
  if (path.empty()) path = defaultSubscribeClientPath(apiBase);
  bool panDomain = subscribe && truthy(Get(*subscribe, "pan_domain"));
  std::string type = subscribeType ? ui::Trim(*subscribeType) : "";
  std::vector<std::string> out;
  for (const auto& host : CollectSubscribeDomains(apiBase, extraHosts, subscribe)) {
    std::string h = StripScheme(host);
    h = h.substr(0, h.find('/'));
    if (h.empty()) continue;
    // With "pan_domain" the token and type become labels before the host and the path is not used.
    // For token "abc", type "x" and host "h" that is "abc.x.h"; otherwise it is "h", the path,
    // then "?token=abc&type=x".
    std::string url = panDomain ? "https://" + token + "." + (type.empty() ? "" : type + ".") + h
                                : "https://" + h + path + "?token=" + token + (type.empty() ? "" : "&type=" + type);
    bool seen = false;
    for (const auto& e : out) seen = seen || e == url;
    if (!seen) out.push_back(std::move(url));
  }
  return out;
}

std::optional<std::string> resolveSubscribeUrl(const std::string& apiBase, const Json& row,
                                               const std::optional<Json>& siteData) {
  // No extra hosts are passed, so the result uses the first configured domain, or the API host
  // when none is configured.
  auto list = resolveSubscribeUrlCandidates(apiBase, {}, row, siteData, std::string("vorta"));
  if (list.empty()) return std::nullopt;
  return list.front();
}

Json subscribeEnvelopeFromRow(const Json& row, const std::string& apiBase, const std::optional<Json>& siteData) {
  auto expired = ni(First(row, {"expired_at", "expired_time", "expire_time"}));
  std::optional<std::string> url = optionalUrl(Get(row, "subscribe_url"));
  if (!url) url = optionalUrl(Get(row, "subscription_url"));
  if (!url) url = optionalUrl(Get(row, "sub_url"));
  // A link is built only after the row's three link keys have proved empty, and only if there is
  // an API base.
  if (!url && !ui::Trim(apiBase).empty()) url = resolveSubscribeUrl(normalizeDaviveApiBase(apiBase), row, siteData);
  auto deviceLimit = ni(Get(row, "device_limit"));
  // The limit on the row itself has priority over the one in its nested plan.
  if (!deviceLimit && Get(row, "subscribe").is_object()) deviceLimit = ni(Get(Get(row, "subscribe"), "device_limit"));
  Json d{{"u", ni(First(row, {"u", "upload", "used_upload"})).value_or(0)},
         {"d", ni(First(row, {"d", "download", "used_download"})).value_or(0)},
         {"transfer_enable", ni(First(row, {"transfer_enable", "total_traffic", "traffic"})).value_or(0)},
         {"expired_at", expired && *expired >= 1 ? Json(*expired) : Json()},
         {"plan", PlanMapFromRow(row)},
         {"subscribe_url", url ? Json(*url) : Json()},
         {"reset_day", OrNull(ni(First(row, {"reset_day", "reset_time"})))},
         {"device_limit", OrNull(deviceLimit)},
         {"alive_ip", OrNull(ni(First(row, {"alive_ip", "alive_ip_count"})))},
         {"allow_new_period", truthy(Get(row, "allow_new_period"))}};
  return Json{{"data", std::move(d)}};
}

ConvertedSubscription userSubscribeListToSubscribeResponse(const Json& envelope, const std::string& apiBase,
                                                           const std::optional<Json>& siteData) {
  auto rows = ExtractListEnvelope(envelope);
  std::optional<Json> row = rows ? FirstSubscribeRow(*rows) : std::nullopt;
  // No list, or a list without objects, gives an empty subscription and no row instead of an
  // error.
  if (!row) return {SubscribeResponse{SubscribeInfo::empty()}, std::nullopt};
  // The response must be built before the return, which moves the row away.
  auto response = SubscribeResponse::fromJson(subscribeEnvelopeFromRow(*row, apiBase, siteData));
  return {std::move(response), std::move(row)};
}

}  // namespace zelk::app::davive
