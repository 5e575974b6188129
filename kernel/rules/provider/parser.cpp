/*
 * Turns one decoded configuration entry into a rule provider. The entry is decoded into a schema,
 * its behavior and format are checked, and its type then picks the road: an inline entry returns
 * at once, while file and HTTP entries first get a local path and a vehicle that reads or
 * downloads the content. Each failed step returns its error before a provider is built.
 */
#include "kernel/rules/provider/parser.h"

#include "kernel/api/path.h"
#include "kernel/component/resource/vehicle.h"

namespace zelk::rules::provider {
namespace {

// The content file of a file provider or the cache file of an HTTP provider.
Result<std::string> ProviderPath(const ruleProviderSchema& schema) {
  // A path derived from the URL's hash skips the safety check; a configured path, for either type,
  // is resolved first and checked in its resolved form.
  api::path& home = api::Path();
  if (schema.Type == "http" && schema.Path.empty()) return home.GetPathByHash("rules", schema.URL);
  std::string path = home.Resolve(schema.Path);
  if (!home.IsSafePath(path)) return Fail(home.ErrNotSafePath(path));
  return path;
}

}  // namespace

Result<cp::RuleProviderPtr> ParseRuleProvider(std::string name, const structure::Map& mapping, ParseRuleFunc parse,
                                              BundleOpenerMaker makeBundle) {
  ruleProviderSchema schema;
  if (auto r = structure::ProviderDecoder().Decode(mapping, &schema); !r) {
    return Fail(std::move(r.error()));
  }
  auto behavior = cp::ParseBehavior(schema.Behavior);
  if (!behavior) return Fail(std::move(behavior.error()));
  // The format is checked before the type is looked at, so an unsupported format fails an inline
  // entry too, although that entry makes no use of it.
  auto format = cp::ParseRuleFormat(schema.Format);
  if (!format) return Fail(std::move(format.error()));

  cp::VehiclePtr vehicle;
  if (schema.Type == "inline") {
    return cp::RuleProviderPtr(
        NewInlineProvider(std::move(name), *behavior, std::move(schema.Payload), std::move(parse)));
  }
  if (schema.Type != "file" && schema.Type != "http") {
    return Failf("unsupported vehicle type: {}", schema.Type);
  }
  auto path = ProviderPath(schema);
  if (!path) return Fail(std::move(path.error()));
  if (schema.Type == "file") {
    vehicle = std::make_shared<resource::FileVehicle>(std::move(*path));
  } else {
    vehicle = std::make_shared<resource::HTTPVehicle>(resource::HTTPVehicle::Options{
        .Url = schema.URL,
        .Path = std::move(*path),
        .Proxy = schema.Proxy,
        .Header = schema.Header,
        .Timeout = std::chrono::seconds(20),
        .SizeLimit = schema.SizeLimit,
    });
  }
  resource::BundleOpener bundle;
  // Without a maker the opener stays empty and is handed on that way.
  if (makeBundle) bundle = makeBundle(schema.PathInBundle);
  // Here the payload is only the starting content, unlike in an inline entry, where it is the
  // whole content.
  return cp::RuleProviderPtr(NewRuleSetProvider(std::move(name), *behavior, *format,
                                                std::chrono::seconds(schema.Interval), std::move(vehicle),
                                                std::move(bundle), std::move(parse), std::move(schema.Payload)));
}

}  // namespace zelk::rules::provider
