/*
 * Turns one provider entry into a provider in two stages. First the schema is decoded, the
 * patterns and the key are checked, and the health checker, the content parser and, for file and
 * http, the vehicle are put together. The content parser is a closure that owns its settings and
 * can be run on any number of documents: it decrypts, reads YAML or share links, then selects,
 * edits and builds entry by entry. Filters therefore see names as they stood before the override,
 * and one selected entry that cannot be edited or built fails the whole document.
 */
#include "kernel/adapter/provider/parser.h"

#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "kernel/adapter/parser.h"
#include "kernel/api/path.h"
#include "kernel/common/convert/convert.h"
#include "kernel/common/regexp/regexp.h"
#include "kernel/common/structure/scalar.h"
#include "kernel/common/utils/ranges.h"
#include "kernel/component/age/age.h"
#include "kernel/component/resource/vehicle.h"

namespace zelk::adapter::provider {
namespace {

// The entries of a YAML provider document; nullopt when it has no `proxies`. A document that
// does not read as one fails.
Result<std::optional<std::vector<structure::Map>>> ReadYamlDocument(std::string_view content) {
  auto document = structure::ParseYaml(content);
  // A share-link list often reads as a plain YAML string; making that an error is what sends it on
  // to the link converter. Null is let through, so an empty document ends as the missing `proxies`
  // error instead.
  if (document && !document->IsNull() && !document->IsMap()) {
    document = Failf("the document is {}, not a mapping", document->KindName());
  }
  if (!document) return Fail(std::move(document.error()));
  // Only `proxies` is read; other top-level keys are ignored.
  const structure::Value* list = document->IsMap() ? document->Find("proxies") : nullptr;
  if (list == nullptr || list->IsNull()) return std::optional<std::vector<structure::Map>>();
  if (!list->IsList()) return Failf("`proxies` is {}, not a list", list->KindName());
  std::vector<structure::Map> entries;
  entries.reserve(list->AsList().size());
  for (std::size_t i = 0; i < list->AsList().size(); ++i) {
    const structure::Value& entry = list->AsList()[i];
    if (!entry.IsMap()) return Failf("proxy {} is {}, not a mapping", i, entry.KindName());
    // Copied out because the document is local to this function, while the caller goes on to edit
    // the entries.
    entries.push_back(entry.AsMap());
  }
  return std::optional(std::move(entries));
}

// A YAML provider document, or else a share-link list.
Result<std::vector<structure::Map>> ReadDocument(std::string_view content) {
  auto yaml = ReadYamlDocument(content);
  // Any failure of the YAML read leads here, a malformed `proxies` list included. If the links
  // fail too, both errors are reported.
  if (!yaml) {
    auto links = convert::ConvertsV2Ray(content);
    if (!links) return Failf("{}, {}", yaml.error(), links.error());
    return std::move(*links);
  }
  // The document did read as YAML but has no `proxies`, or a null one; share links are not tried
  // in this case.
  if (!*yaml) return Fail(Error("file must have a `proxies` field"));
  return std::move(**yaml);
}

// Works out where the document is stored. An http entry without a path gets one derived from its
// URL and returns before the path check. A refused path is reported only through `safe`, so the
// caller must test that before using the returned text.
std::string ProviderPath(const proxyProviderSchema& schema, Result<void>& safe) {
  api::path& home = api::Path();
  if (schema.Type == "http" && schema.Path.empty()) return home.GetPathByHash("proxies", schema.URL);
  std::string path = home.Resolve(schema.Path);
  if (!home.IsSafePath(path)) safe = Fail(home.ErrNotSafePath(path));
  return path;
}

}  // namespace

// Compiles every pattern up front, so a bad one fails when the provider is created and not on each
// load.
Result<ProxiesParser> NewProxiesParser(std::string name, api::TunnelPtr tunnel, std::string filter,
                                       std::string excludeFilter, std::string excludeType, std::string dialerProxy,
                                       std::optional<overrideSchema> override, std::string ageSecretKey) {
  std::vector<std::string> excludeTypes;
  if (!excludeType.empty()) {
    for (std::string_view t : regexp::SplitAll(excludeType, '|')) excludeTypes.emplace_back(t);
  }
  std::vector<regexp::Regexp> excludeFilters;
  // An empty text must be skipped here: as a pattern it would match every name and exclude every
  // entry.
  if (!excludeFilter.empty()) {
    for (std::string_view piece : regexp::SplitAll(excludeFilter, '`')) {
      auto re = regexp::Regexp::Compile(piece);
      if (!re) return Failf("invalid excludeFilter regex: {}", re.error());
      excludeFilters.push_back(std::move(*re));
    }
  }
  // An empty filter text is one empty piece, so that one pass over the list is made.
  std::vector<regexp::Regexp> filters;
  for (std::string_view piece : regexp::SplitAll(filter, '`')) {
    auto re = regexp::Regexp::Compile(piece);
    if (!re) return Failf("invalid filter regex: {}", re.error());
    filters.push_back(std::move(*re));
  }
  if (!ageSecretKey.empty()) {
    // The parsed identities are dropped. This is only an early check, and the closure hands the
    // key text to the decryption on each run.
    if (auto ids = age::ParseIdentities(ageSecretKey); !ids) {
      return Failf("invalid age-secret-key: {}", ids.error());
    }
  }

  return ProxiesParser(
      [name = std::move(name), tunnel = std::move(tunnel), excludeTypes = std::move(excludeTypes),
       excludeFilters = std::move(excludeFilters), filters = std::move(filters), filtered = !filter.empty(),
       dialerProxy = std::move(dialerProxy), override = std::move(override),
       ageSecretKey = std::move(ageSecretKey)](std::string_view content) -> Result<std::vector<ProxyPtr>> {
        // The key list is passed even when the key is empty: armoured content then fails.
        auto plain = age::DecryptBytes(content, {ageSecretKey});
        if (!plain) return Failf("decrypt config error: {}", plain.error());
        auto entries = ReadDocument(*plain);
        if (!entries) return Fail(std::move(entries.error()));

        auto matchesAny = [](const std::vector<regexp::Regexp>& regs, const std::string& text) {
          for (const auto& re : regs) {
            if (re.MatchString(text)) return true;
          }
          return false;
        };
        // Holds the names from before the override, so repeats are judged by the document's own
        // names: two entries that the override renames alike are both kept. It is local, so every
        // run starts afresh.
        std::set<std::string> seen;
        // An entry renamed by the override must not come back in a later pass under its new name.
        std::vector<bool> taken(entries->size(), false);
        std::vector<ProxyPtr> proxies;
        // Every filter takes its own pass: the matches of the first come first, then the new
        // matches of the second, and so on.
        for (const regexp::Regexp& pass : filters) {
          for (std::size_t i = 0; i < entries->size(); ++i) {
            if (taken[i]) continue;
            structure::Map& mapping = (*entries)[i];
            if (!excludeTypes.empty()) {
              const structure::Value* type = mapping.Find("type");
              // With exclude types given, an entry without a text type is passed over. Without
              // them it reaches ParseProxy, whose error fails the document.
              if (type == nullptr || !type->IsString()) continue;
              bool excluded = false;
              for (const auto& t : excludeTypes) {
                excluded = excluded || structure::EqualFold(t, type->AsString());
              }
              if (excluded) continue;
            }
            const structure::Value* proxyName = mapping.Find("name");
            // Entries without a text name are skipped, not refused; `name: 7` is a number and goes
            // the same way.
            if (proxyName == nullptr || !proxyName->IsString()) continue;
            // A copy, because the edits below may replace the value that the pointer refers to,
            // and the original name is still needed for `seen`.
            std::string entryName = proxyName->AsString();
            if (matchesAny(excludeFilters, entryName)) continue;
            // Without a filter the single empty pattern is not consulted at all.
            if (filtered && !pass.MatchString(entryName)) continue;
            if (seen.contains(entryName)) continue;
            // Set before the override runs, so a `dialer-proxy` in the override wins over the
            // provider's own.
            if (!dialerProxy.empty()) mapping.Set("dialer-proxy", dialerProxy);
            if (override) {
              if (auto r = override->Apply(mapping); !r) {
                // The index is the entry's position in the list, counted from 0 with skipped
                // entries included.
                return Failf("proxy {} override error: {}", i, r.error());
              }
            }
            auto proxy = ParseProxy(mapping, {WithTunnelForAPI(tunnel), WithProviderName(name)});
            if (!proxy) return Failf("proxy {} error: {}", i, proxy.error());
            seen.insert(std::move(entryName));
            taken[i] = true;
            proxies.push_back(std::move(*proxy));
          }
        }
        // An empty result is always an error, so a successful run yields at least one proxy. The
        // filter is named only when one was given; a list emptied by exclusions gets the general
        // message.
        if (proxies.empty()) {
          if (filtered) return Fail(Error("doesn't match any proxy, please check your filter"));
          return Fail(Error("file doesn't have any proxy"));
        }
        return proxies;
      });
}

Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const structure::Map& mapping,
                                                api::TunnelPtr tunnel) {
  proxyProviderSchema schema;  // health-check lazy is preset on
  if (auto r = structure::ProviderDecoder().Decode(mapping, &schema); !r) {
    return Fail(std::move(r.error()));
  }
  const healthCheckSchema& check = schema.HealthCheck;
  auto expected = utils::NewUnsignedRanges<uint16_t>(check.ExpectedStatus);
  if (!expected) return Fail(std::move(expected.error()));
  unsigned interval = 0;
  // The interval counts only when the check is enabled: 60 while disabled gives 0, and 0 while
  // enabled gives 300 seconds.
  if (check.Enable) interval = check.Interval == 0 ? 300 : static_cast<unsigned>(check.Interval);
  HealthCheckPtr hc = NewHealthCheck({}, check.Url, static_cast<uint32_t>(check.TestTimeout), interval, check.Lazy,
                                     std::move(*expected));

  // The name is copied here because the provider built below still takes it. Filters and key are
  // checked before the type, so their errors are reported ahead of an unsupported type.
  auto parser = NewProxiesParser(name, std::move(tunnel), schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, schema.Override, schema.AgeSecretKey);
  if (!parser) return Fail(std::move(parser.error()));

  structure::List payload = schema.Payload.value_or(structure::List{});

  cp::VehiclePtr vehicle;
  // Inline providers have no vehicle and return before any path is worked out.
  if (schema.Type == "inline") {
    auto p = NewInlineProvider(std::move(name), std::move(payload), std::move(*parser), hc);
    if (!p) return Fail(std::move(p.error()));
    return cp::ProxyProviderPtr(std::move(*p));
  }
  // The comparison is exact, so "HTTP" falls through to the error below.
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
  // The payload is handed over for file and http sources as well, as an empty list when the entry
  // has none.
  auto p = NewProxySetProvider(std::move(name), std::chrono::seconds(schema.Interval), std::move(payload),
                               std::move(*parser), std::move(vehicle), hc);
  if (!p) return Fail(std::move(p.error()));
  return cp::ProxyProviderPtr(std::move(*p));
}

}  // namespace zelk::adapter::provider
