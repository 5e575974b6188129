// Reading the remote configuration from one source: an object-storage URL, or the TXT records
// of a DNS name asked through DNS-over-HTTPS JSON resolvers (two raced, then a fallback).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/remoteconfig/codec.h"
#include "app/remoteconfig/remote_config.h"
#include "app/remoteconfig/service_http.h"

namespace zelk::app {

// A configuration or the user-facing text of why there is none.
struct SourceResult {
  std::optional<RemoteConfig> config;
  std::string error;
};

class RemoteSourceReader {
 public:
  struct Limits {
    ui::Duration raced = std::chrono::seconds(6);
    ui::Duration fallback = std::chrono::seconds(12);
  };
  // resolvers: the two raced endpoints and the fallback (none: TXT sources find nothing).
  RemoteSourceReader(ServiceHttp& http, std::optional<EnvelopeKey> key, std::vector<std::string> resolvers,
                     Limits limits);
  RemoteSourceReader(ServiceHttp& http, std::optional<EnvelopeKey> key, std::vector<std::string> resolvers)
      : RemoteSourceReader(http, std::move(key), std::move(resolvers), Limits{}) {}

  // Never fails: every failure becomes the result's error text.
  ui::Task<SourceResult> fetchFromUrl(std::string source);
  ui::Task<std::optional<RemoteConfig>> fetchFromDnsTxtRecord(std::string name);

  // The configuration in a resolver's JSON answer; none when it carries none.
  std::optional<RemoteConfig> processDnsTxtResponse(const ui::Json& answer) const;

 private:
  ui::Task<std::optional<RemoteConfig>> FetchFromDnsProvider(std::string endpoint, std::string name,
                                                             ui::Duration limit);
  ui::Task<SourceResult> FetchObject(std::string source);

  ServiceHttp& http_;
  std::optional<EnvelopeKey> key_;
  std::vector<std::string> resolvers_;
  Limits limits_;
  ui::TaskScope scope_;
};

// The URL with the query parameter "_oss" set to the given value (added or replaced), the
// other parameters kept.
std::string WithOssStamp(const std::string& url, int64_t millis);

}  // namespace zelk::app
