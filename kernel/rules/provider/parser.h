// One entry of the configuration's `rule-providers` into a rule provider.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"
#include "kernel/rules/provider/provider.h"

namespace zelk::rules::provider {

struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int Interval = 0;  // seconds
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::optional<std::map<std::string, std::vector<std::string>>> Header;
  std::string PathInBundle;

  static constexpr std::string_view kTypeName = "ruleProviderSchema";
  static constexpr auto kFields = structure::Fields(
      structure::Field("type", &ruleProviderSchema::Type), structure::Field("behavior", &ruleProviderSchema::Behavior),
      structure::Field("path", &ruleProviderSchema::Path, structure::kOmitEmpty),
      structure::Field("url", &ruleProviderSchema::URL, structure::kOmitEmpty),
      structure::Field("proxy", &ruleProviderSchema::Proxy, structure::kOmitEmpty),
      structure::Field("format", &ruleProviderSchema::Format, structure::kOmitEmpty),
      structure::Field("interval", &ruleProviderSchema::Interval, structure::kOmitEmpty),
      structure::Field("size-limit", &ruleProviderSchema::SizeLimit, structure::kOmitEmpty),
      structure::Field("payload", &ruleProviderSchema::Payload, structure::kOmitEmpty),
      structure::Field("header", &ruleProviderSchema::Header, structure::kOmitEmpty),
      structure::Field("path-in-bundle", &ruleProviderSchema::PathInBundle, structure::kOmitEmpty));
};

// The opener of a member of the rule-set bundle archive; an empty path gives none.
using BundleOpenerMaker = std::function<resource::BundleOpener(const std::string& pathInBundle)>;

// "file": the content at `path` (resolved against the home directory); "http": a download of
// `url` cached at `path`, or under "rules" of the home directory by the URL's digest; "inline":
// the `payload`. Fails with the decoder's errors, "unsupported behavior type: %s",
// "unsupported format type: %s", the not-safe-path error or "unsupported vehicle type: %s".
// Classical content is parsed with `parse`; `makeBundle` may be empty.
Result<cp::RuleProviderPtr> ParseRuleProvider(std::string name, const structure::Map& mapping, ParseRuleFunc parse,
                                              BundleOpenerMaker makeBundle);

}  // namespace zelk::rules::provider
