// A provider's `override` record: fixed keys set on every proxy entry of its document, name
// rewrites by pattern, a prefix and a suffix, and override expressions, applied in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/regexp/regexp.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"
#include "kernel/override/override_expr.h"

namespace zelk::adapter::provider {

// A name pattern compiled when the configuration is decoded, so a bad one fails there.
class overrideNamePattern {
 public:
  Result<void> UnmarshalText(std::string_view text);
  const std::string& MarshalText() const;
  // Every match in the name replaced by the target ($n and ${name} refer to groups).
  Result<std::string> ReplaceAll(std::string_view name, std::string_view target) const;

 private:
  std::optional<regexp::Regexp> re_;
};

struct overrideProxyNameSchema {
  overrideNamePattern Pattern;
  std::string Target;

  static constexpr std::string_view kTypeName = "overrideProxyNameSchema";
  static constexpr auto kFields =
      structure::Fields(structure::Field("pattern", &overrideProxyNameSchema::Pattern, structure::kOmitEmpty),
                        structure::Field("target", &overrideProxyNameSchema::Target, structure::kOmitEmpty));
};

struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UoT;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify;
  std::optional<std::string> Interface;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::optional<std::vector<overrideProxyNameSchema>> ProxyName;
  std::optional<std::vector<override::OverrideExpr>> OverrideExprs;

  static constexpr std::string_view kTypeName = "overrideSchema";
  static constexpr auto kFields =
      structure::Fields(structure::Field("tfo", &overrideSchema::TFO, structure::kOmitEmpty),
                        structure::Field("mptcp", &overrideSchema::MPTCP, structure::kOmitEmpty),
                        structure::Field("udp", &overrideSchema::UDP, structure::kOmitEmpty),
                        structure::Field("udp-over-tcp", &overrideSchema::UoT, structure::kOmitEmpty),
                        structure::Field("up", &overrideSchema::Up, structure::kOmitEmpty),
                        structure::Field("down", &overrideSchema::Down, structure::kOmitEmpty),
                        structure::Field("dialer-proxy", &overrideSchema::DialerProxy, structure::kOmitEmpty),
                        structure::Field("skip-cert-verify", &overrideSchema::SkipCertVerify, structure::kOmitEmpty),
                        structure::Field("name-cert-verify", &overrideSchema::NameCertVerify, structure::kOmitEmpty),
                        structure::Field("interface-name", &overrideSchema::Interface, structure::kOmitEmpty),
                        structure::Field("routing-mark", &overrideSchema::RoutingMark, structure::kOmitEmpty),
                        structure::Field("ip-version", &overrideSchema::IPVersion, structure::kOmitEmpty),
                        structure::Field("additional-prefix", &overrideSchema::AdditionalPrefix, structure::kOmitEmpty),
                        structure::Field("additional-suffix", &overrideSchema::AdditionalSuffix, structure::kOmitEmpty),
                        structure::Field("proxy-name", &overrideSchema::ProxyName, structure::kOmitEmpty),
                        structure::Field("override-expr", &overrideSchema::OverrideExprs, structure::kOmitEmpty));

  // Edits one proxy entry, whose "name" is a text. Fails with "proxy name replace error: %w" or
  // "override-expr[%d] %q: %w".
  Result<void> Apply(structure::Map& mapping) const;
};

}  // namespace zelk::adapter::provider
