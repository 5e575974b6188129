// One entry of the configuration's `proxy-providers` into a provider: its option record, where
// its document lives, its health checker and the parser of its content.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/provider/override_schema.h"
#include "kernel/adapter/provider/provider.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"

namespace zelk::adapter::provider {

struct healthCheckSchema {
  bool Enable = false;
  std::string Url;
  int Interval = 0;     // seconds
  int TestTimeout = 0;  // milliseconds
  bool Lazy = true;
  std::string ExpectedStatus;

  static constexpr std::string_view kTypeName = "healthCheckSchema";
  static constexpr auto kFields =
      structure::Fields(structure::Field("enable", &healthCheckSchema::Enable),
                        structure::Field("url", &healthCheckSchema::Url, structure::kOmitEmpty),
                        structure::Field("interval", &healthCheckSchema::Interval, structure::kOmitEmpty),
                        structure::Field("timeout", &healthCheckSchema::TestTimeout, structure::kOmitEmpty),
                        structure::Field("lazy", &healthCheckSchema::Lazy, structure::kOmitEmpty),
                        structure::Field("expected-status", &healthCheckSchema::ExpectedStatus, structure::kOmitEmpty));
};

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;  // seconds
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::optional<structure::List> Payload;  // mappings, read by the content parser
  std::string AgeSecretKey;
  healthCheckSchema HealthCheck;
  std::optional<overrideSchema> Override;
  std::optional<std::map<std::string, std::vector<std::string>>> Header;

  static constexpr std::string_view kTypeName = "proxyProviderSchema";
  static constexpr auto kFields =
      structure::Fields(structure::Field("type", &proxyProviderSchema::Type),
                        structure::Field("path", &proxyProviderSchema::Path, structure::kOmitEmpty),
                        structure::Field("url", &proxyProviderSchema::URL, structure::kOmitEmpty),
                        structure::Field("proxy", &proxyProviderSchema::Proxy, structure::kOmitEmpty),
                        structure::Field("interval", &proxyProviderSchema::Interval, structure::kOmitEmpty),
                        structure::Field("filter", &proxyProviderSchema::Filter, structure::kOmitEmpty),
                        structure::Field("exclude-filter", &proxyProviderSchema::ExcludeFilter, structure::kOmitEmpty),
                        structure::Field("exclude-type", &proxyProviderSchema::ExcludeType, structure::kOmitEmpty),
                        structure::Field("dialer-proxy", &proxyProviderSchema::DialerProxy, structure::kOmitEmpty),
                        structure::Field("size-limit", &proxyProviderSchema::SizeLimit, structure::kOmitEmpty),
                        structure::Field("payload", &proxyProviderSchema::Payload, structure::kOmitEmpty),
                        structure::Field("age-secret-key", &proxyProviderSchema::AgeSecretKey, structure::kOmitEmpty),
                        structure::Field("health-check", &proxyProviderSchema::HealthCheck, structure::kOmitEmpty),
                        structure::Field("override", &proxyProviderSchema::Override, structure::kOmitEmpty),
                        structure::Field("header", &proxyProviderSchema::Header, structure::kOmitEmpty));
};

// The content parser of a provider: the document, decrypted when it is age-armoured, is a YAML
// document with `proxies` or else a share-link list. Its entries are selected by the exclude
// types (joined by "|", compared ignoring case), the exclude filters and the filters (joined
// by backquotes, one pass per filter), stripped of repeated names, given the provider's
// `dialer-proxy` when it has one, edited by the override record and built with ParseProxy
// under the provider's name. Building fails with "invalid excludeFilter regex: %w",
// "invalid filter regex: %w" or "invalid age-secret-key: %w"; parsing with
// "decrypt config error: %w", the YAML and share-link errors joined by ", ",
// "file must have a `proxies` field", "proxy %d override error: %w", "proxy %d error: %w",
// "doesn't match any proxy, please check your filter" or "file doesn't have any proxy".
Result<ProxiesParser> NewProxiesParser(std::string name, api::TunnelPtr tunnel, std::string filter,
                                       std::string excludeFilter, std::string excludeType, std::string dialerProxy,
                                       std::optional<overrideSchema> override, std::string ageSecretKey);

// The provider of one `proxy-providers` entry: "file" (a document at `path`), "http" (a
// download stored at `path`, or under proxies/ of the home directory by the URL's digest) or
// "inline" (the `payload`). Paths are resolved against the home directory and must pass the
// safe-path check. Fails with the decoder's errors, the status-range errors, the not-safe-path
// error, "unsupport vehicle type: %s" or the content parser's errors.
// The tunnel is handed to every proxy built, for its `dialer-proxy`.
Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const structure::Map& mapping, api::TunnelPtr tunnel);

}  // namespace zelk::adapter::provider
