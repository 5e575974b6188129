#include "kernel/adapter/provider/parser.h"

#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "kernel/adapter/parser.h"
#include "kernel/common/utils/ranges.h"
#include "kernel/component/resource/vehicle.h"
#include "kernel/constant/path.h"

namespace zelk::adapter::provider {
namespace {

constexpr std::string_view kAgeArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Pieces between every "|", empty ones kept, nothing trimmed.
std::vector<std::string> SplitTypes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (true) {
    auto bar = text.find('|', begin);
    out.emplace_back(text.substr(begin, bar - begin));
    if (bar == std::string_view::npos) return out;
    begin = bar + 1;
  }
}

Result<std::vector<structure::Map>> ReadDocument(std::string_view content) {
  const auto start = content.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && content.substr(start).starts_with(kAgeArmorBegin)) {
    return Fail(Error("decrypt config error: age-encrypted provider content is not supported yet"));
  }
  auto document = structure::ParseYaml(content);
  if (document && !document->IsNull() && !document->IsMap()) {
    document = Failf("the document is {}, not a mapping", document->KindName());
  }
  if (!document) {
    return Failf("{}, {}", document.error(),
                 Error("share-link provider content is not supported yet"));
  }
  // Only `proxies` is read; other top-level keys are ignored.
  const structure::Value* list = document->IsMap() ? document->Find("proxies") : nullptr;
  if (list == nullptr || list->IsNull()) return Fail(Error("file must have a `proxies` field"));
  if (!list->IsList()) return Failf("`proxies` is {}, not a list", list->KindName());
  std::vector<structure::Map> entries;
  entries.reserve(list->AsList().size());
  for (std::size_t i = 0; i < list->AsList().size(); ++i) {
    const structure::Value& entry = list->AsList()[i];
    if (!entry.IsMap()) return Failf("proxy {} is {}, not a mapping", i, entry.KindName());
    entries.push_back(entry.AsMap());
  }
  return entries;
}

std::string ProviderPath(const proxyProviderSchema& schema, Result<void>& safe) {
  constant::path& home = constant::Path();
  if (schema.Type == "http" && schema.Path.empty()) return home.GetPathByHash("proxies", schema.URL);
  std::string path = home.Resolve(schema.Path);
  if (!home.IsSafePath(path)) safe = Fail(home.ErrNotSafePath(path));
  return path;
}

}  // namespace

Result<ProxiesParser> NewProxiesParser(std::string name, constant::TunnelPtr tunnel,
                                       std::string filter,
                                       std::string excludeFilter, std::string excludeType,
                                       std::string dialerProxy,
                                       std::optional<structure::Value> override,
                                       std::string ageSecretKey) {
  if (!excludeFilter.empty()) {
    return Fail(Error("provider exclude-filter is not supported yet"));
  }
  if (!filter.empty()) return Fail(Error("provider filter is not supported yet"));
  if (!ageSecretKey.empty()) return Fail(Error("provider age-secret-key is not supported yet"));
  if (override) return Fail(Error("provider override is not supported yet"));

  std::vector<std::string> excludeTypes;
  if (!excludeType.empty()) excludeTypes = SplitTypes(excludeType);

  return ProxiesParser([name = std::move(name), tunnel = std::move(tunnel), excludeTypes = std::move(excludeTypes),
                        dialerProxy = std::move(dialerProxy)](
                           std::string_view content) -> Result<std::vector<ProxyPtr>> {
    auto entries = ReadDocument(content);
    if (!entries) return Fail(std::move(entries.error()));

    std::set<std::string> seen;
    std::vector<ProxyPtr> proxies;
    for (std::size_t i = 0; i < entries->size(); ++i) {
      structure::Map& mapping = (*entries)[i];
      if (!excludeTypes.empty()) {
        const structure::Value* type = mapping.Find("type");
        if (type == nullptr || !type->IsString()) continue;
        bool excluded = false;
        for (const auto& t : excludeTypes) excluded = excluded || EqualFoldASCII(t, type->AsString());
        if (excluded) continue;
      }
      const structure::Value* proxyName = mapping.Find("name");
      if (proxyName == nullptr || !proxyName->IsString()) continue;
      std::string entryName = proxyName->AsString();
      if (seen.contains(entryName)) continue;
      if (!dialerProxy.empty()) mapping.Set("dialer-proxy", dialerProxy);
      auto proxy = ParseProxy(mapping, {WithTunnelForAPI(tunnel), WithProviderName(name)});
      if (!proxy) return Failf("proxy {} error: {}", i, proxy.error());
      seen.insert(std::move(entryName));
      proxies.push_back(std::move(*proxy));
    }
    if (proxies.empty()) return Fail(Error("file doesn't have any proxy"));
    return proxies;
  });
}

Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const structure::Map& mapping,
                                                constant::TunnelPtr tunnel) {
  proxyProviderSchema schema;  // health-check lazy is preset on
  if (auto r = structure::ProviderDecoder().Decode(mapping, &schema); !r) {
    return Fail(std::move(r.error()));
  }
  const healthCheckSchema& check = schema.HealthCheck;
  auto expected = utils::NewUnsignedRanges<uint16_t>(check.ExpectedStatus);
  if (!expected) return Fail(std::move(expected.error()));
  unsigned interval = 0;
  if (check.Enable) interval = check.Interval == 0 ? 300 : static_cast<unsigned>(check.Interval);
  HealthCheckPtr hc = NewHealthCheck({}, check.Url, static_cast<uint32_t>(check.TestTimeout),
                                     interval, check.Lazy, std::move(*expected));

  auto parser = NewProxiesParser(name, std::move(tunnel), schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, schema.Override, schema.AgeSecretKey);
  if (!parser) return Fail(std::move(parser.error()));

  structure::List payload = schema.Payload.value_or(structure::List{});

  cp::VehiclePtr vehicle;
  if (schema.Type == "inline") {
    auto p = NewInlineProvider(std::move(name), std::move(payload), std::move(*parser), hc);
    if (!p) return Fail(std::move(p.error()));
    return cp::ProxyProviderPtr(std::move(*p));
  }
  if (schema.Type == "file" || schema.Type == "http") {
    Result<void> safe;
    std::string path = ProviderPath(schema, safe);
    if (!safe) return Fail(std::move(safe.error()));
    if (schema.Type == "file") {
      vehicle = std::make_shared<resource::FileVehicle>(std::move(path));
    } else {
      vehicle = std::make_shared<resource::HTTPVehicle>(resource::HTTPVehicle::Options{
          .Url = schema.URL,
          .Path = std::move(path),
          .Proxy = schema.Proxy,
          .Header = schema.Header,
          .Timeout = std::chrono::seconds(20),
          .SizeLimit = schema.SizeLimit,
      });
    }
  } else {
    return Failf("unsupport vehicle type: {}", schema.Type);
  }
  auto p = NewProxySetProvider(std::move(name), std::chrono::seconds(schema.Interval),
                               std::move(payload), std::move(*parser), std::move(vehicle), hc);
  if (!p) return Fail(std::move(p.error()));
  return cp::ProxyProviderPtr(std::move(*p));
}

}  // namespace zelk::adapter::provider
