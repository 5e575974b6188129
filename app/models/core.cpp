/*
 * Turns the parameter and reply records into JSON and back, and reads quota figures out of a
 * header text. The readers pull their fields through a JsonReader and look at ok() once the reads
 * are done, so a half-read record is not returned as a success. ExternalProvider gets its quota
 * through subscriptionInfoFormCore, which uses capitalised keys, while formHString is the lenient
 * way in and yields zeros instead of an error. No state is kept between calls.
 */
#include "app/models/core.h"

#include <charconv>
#include <map>

#include "app/common/utils/shown_value.h"
#include "app/common/utils/text.h"

namespace zelk::app {

Json InitParams::toJson() const { return Json{{"home-dir", homeDir}, {"version", version}}; }

Json SetupParams::toJson() const {
  // Starts as an object so that an empty selection is written as {} and not as null.
  Json m = Json::object();
  for (const auto& [k, v] : selectedMap) m[k] = v;
  return Json{{"selected-map", m}, {"test-url", testUrl}};
}

Json ChangeProxyParams::toJson() const { return Json{{"group-name", groupName}, {"proxy-name", proxyName}}; }

Json UpdateParams::toJson() const {
  return Json{{"tun", tun.toJson()},
              {"mixed-port", mixedPort},
              {"allow-lan", allowLan},
              {"find-process-mode", std::string(StoredName(findProcessMode))},
              {"mode", std::string(StoredName(mode))},
              {"log-level", std::string(StoredName(logLevel))},
              {"ipv6", ipv6},
              {"tcp-concurrent", tcpConcurrent},
              {"external-controller", std::string(StoredName(externalController))},
              {"secret", secret},
              {"unified-delay", unifiedDelay},
              {"authentication", authentication},
              {"geo-auto-update", geoAutoUpdate},
              {"geo-update-interval", geoUpdateInterval}};
}

ui::Result<Delay> Delay::fromJson(const Json& j) {
  ui::JsonReader r(j, "Delay");
  // Braced initialisers run left to right and the outcome is checked once after all three reads; d
  // must not be used before that check.
  Delay d{r.RequiredString("name"), r.RequiredString("url"), r.OptInt("value")};
  if (!r.ok()) return ui::Fail(r.error());
  return d;
}

Json Delay::toJson() const {
  // An empty value is written as an explicit null, so the key is present either way.
  return Json{{"name", name}, {"url", url}, {"value", value ? Json(*value) : Json(nullptr)}};
}

Json SubscriptionInfo::toJson() const {
  return Json{{"upload", upload}, {"download", download}, {"total", total}, {"expire", expire}};
}

ui::Result<SubscriptionInfo> SubscriptionInfo::fromJson(const Json& j) {
  if (!j.is_object()) return ui::Fail(ui::Error::Format("SubscriptionInfo: not a JSON object"));
  ui::JsonReader r(j, "SubscriptionInfo");
  SubscriptionInfo s{r.Int("upload", 0), r.Int("download", 0), r.Int("total", 0), r.Int("expire", 0)};
  if (!r.ok()) return ui::Fail(r.error());
  return s;
}

SubscriptionInfo SubscriptionInfo::formHString(const std::optional<std::string>& value) {
  SubscriptionInfo s;
  if (!value) return s;
  std::map<std::string, std::optional<int64_t>> named;
  size_t start = 0;
  // The bound is inclusive so that a text ending in ';' gives one last empty piece, which is
  // skipped; substr accepts a start equal to the size.
  while (start <= value->size()) {
    size_t semi = value->find(';', start);
    std::string piece =
        ui::Trim(std::string_view(*value).substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    // Going one past the size ends the loop after the last piece; stopping at the size itself
    // would repeat forever. For "a=1;b=2" (size 7) start runs 0, 4, 8.
    start = semi == std::string::npos ? value->size() + 1 : semi + 1;
    size_t eq = piece.find('=');
    // Pieces without a name or a value are skipped and leave an earlier entry alone: "upload=5;
    // upload=" still gives 5.
    if (piece.empty() || eq == std::string::npos || eq == 0 || eq == piece.size() - 1) continue;
    std::string name = ui::Trim(piece.substr(0, eq));
    std::string number = ui::Trim(piece.substr(eq + 1));
    if (name.empty() || number.empty()) continue;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // The number must use up the whole text, so "12abc" and an overflowing value are stored as
    // nullopt. That replaces an earlier entry: "upload=5; upload=x" gives 0.
    named[name] = ec == std::errc() && end == number.data() + number.size() ? std::optional<int64_t>(v) : std::nullopt;
  }
  // Folds both cases, key never seen and value not parsed, into 0. The lookup is case-sensitive.
  auto take = [&](const char* key) {
    auto it = named.find(key);
    return it == named.end() ? 0 : it->second.value_or(0);
  };
  return {take("upload"), take("download"), take("total"), take("expire")};
}

ui::Result<std::optional<SubscriptionInfo>> subscriptionInfoFormCore(const Json* j) {
  // A null pointer and a JSON null both count as a success holding no quota, which callers must
  // tell apart from a failed result.
  if (!j || j->is_null()) return std::optional<SubscriptionInfo>{};
  ui::JsonReader r(*j, "subscription-info");
  SubscriptionInfo s{r.Int("Upload", 0), r.Int("Download", 0), r.Int("Total", 0), r.Int("Expire", 0)};
  if (!r.ok()) return ui::Fail(r.error());
  return std::optional<SubscriptionInfo>(s);
}

ui::Result<ExternalProvider> ExternalProvider::fromJson(const Json& j) {
  ui::JsonReader r(j, "ExternalProvider");
  ExternalProvider p;
  p.name = r.RequiredString("name");
  p.type = r.RequiredString("type");
  p.path = r.OptString("path");
  p.count = r.RequiredInt("count");
  // A bad quota returns at once, ahead of any error the reader holds for the fields above.
  auto sub = subscriptionInfoFormCore(r.Raw("subscription-info"));
  if (!sub) return ui::Fail(sub.error());
  p.subscriptionInfo = *sub;
  p.vehicleType = r.RequiredString("vehicle-type");
  std::string at = r.RequiredString("update-at");
  // Checked before the date is parsed, so that trouble in reading "update-at" is reported as the
  // reader's error and not as a malformed date.
  if (!r.ok()) return ui::Fail(r.error());
  auto ms = ui::ParseIso8601(at);
  if (!ms) return ui::Fail(ui::Error::Format("ExternalProvider.update-at: not a date and time: " + ui::ShownValue(at)));
  p.updateAt = *ms;
  return p;
}

Json ExternalProvider::toJson() const {
  return Json{{"name", name},
              {"type", type},
              {"path", path ? Json(*path) : Json(nullptr)},
              {"count", count},
              {"subscription-info", subscriptionInfo ? subscriptionInfo->toJson() : Json(nullptr)},
              {"vehicle-type", vehicleType},
              {"update-at", ui::FormatIso8601(updateAt)}};
}

ui::Result<ProxiesData> ProxiesData::fromJson(const Json& j) {
  ui::JsonReader r(j, "ProxiesData");
  ProxiesData d;
  const Json* proxies = r.Object("proxies", /*required=*/true);
  // Only guards the dereference; the failure itself is reported through r.ok() below, after "all"
  // has been read too.
  if (proxies) {
    for (auto it = proxies->begin(); it != proxies->end(); ++it) d.proxies.emplace_back(it.key(), *it);
  }
  d.all = r.RequiredStrings("all");
  if (!r.ok()) return ui::Fail(r.error());
  return d;
}

Json ProxiesData::toJson() const {
  Json p = Json::object();
  // Should a name occur twice in the vector, the later entry wins, as an object holds one value
  // for a key.
  for (const auto& [k, v] : proxies) p[k] = v;
  return Json{{"proxies", p}, {"all", all}};
}

}  // namespace zelk::app
