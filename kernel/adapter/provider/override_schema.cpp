/*
 * Compiles name patterns and edits a proxy entry in place. The fixed keys are written first; the
 * name is then read afresh for every rewrite, the prefix and the suffix, so each step builds on
 * the result of the one before. A failure returns at once and leaves the edits already made in the
 * mapping.
 */
#include "kernel/adapter/provider/override_schema.h"

#include "kernel/override/quote.h"

namespace zelk::adapter::provider {

Result<void> overrideNamePattern::UnmarshalText(std::string_view text) {
  auto re = regexp::Regexp::Compile(text);
  if (!re) return Fail(std::move(re.error()));
  // Assigned only after a successful compile, so a failed call keeps the earlier pattern.
  re_ = std::move(*re);
  return {};
}

const std::string& overrideNamePattern::MarshalText() const {
  static const std::string kNone;
  return re_ ? re_->String() : kNone;
}

Result<std::string> overrideNamePattern::ReplaceAll(std::string_view name, std::string_view target) const {
  // No pattern given matches the empty text at every position, as an empty pattern does.
  if (!re_) {
    auto empty = regexp::Regexp::Compile("");
    if (!empty) return Fail(std::move(empty.error()));
    return empty->ReplaceAllString(name, target);
  }
  return re_->ReplaceAllString(name, target);
}

Result<void> overrideSchema::Apply(structure::Map& mapping) const {
  auto set = [&](std::string_view key, const auto& value) {
    // Tests whether the option is present, not its value: a given `false` or empty text is still
    // written.
    if (value) mapping.Set(key, *value);
  };
  set("tfo", TFO);
  set("mptcp", MPTCP);
  set("udp", UDP);
  set("udp-over-tcp", UoT);
  set("up", Up);
  set("down", Down);
  set("dialer-proxy", DialerProxy);
  set("skip-cert-verify", SkipCertVerify);
  set("name-cert-verify", NameCertVerify);
  set("interface-name", Interface);
  set("routing-mark", RoutingMark);
  set("ip-version", IPVersion);

  auto name = [&]() -> std::string {
    const structure::Value* v = mapping.Find("name");
    // A missing or non-text name reads as empty, so a prefix alone would become the whole name.
    return v != nullptr && v->IsString() ? v->AsString() : std::string();
  };
  if (ProxyName) {
    // Rewrites chain: a to b followed by b to c turns "a" into "c".
    for (const overrideProxyNameSchema& item : *ProxyName) {
      auto replaced = item.Pattern.ReplaceAll(name(), item.Target);
      if (!replaced) return Failf("proxy name replace error: {}", replaced.error());
      mapping.Set("name", std::move(*replaced));
    }
  }
  // Both see the rewritten name: "a" with prefix "x-" and suffix "-y" ends as "x-a-y".
  if (AdditionalPrefix) mapping.Set("name", *AdditionalPrefix + name());
  if (AdditionalSuffix) mapping.Set("name", name() + *AdditionalSuffix);
  if (OverrideExprs) {
    for (std::size_t i = 0; i < OverrideExprs->size(); ++i) {
      const override::OverrideExpr& expr = (*OverrideExprs)[i];
      if (auto r = expr.Apply(mapping); !r) {
        return Failf("override-expr[{}] {}: {}", i, override::quoteOverrideText(expr.String()), r.error());
      }
    }
  }
  return {};
}

}  // namespace zelk::adapter::provider
