// The UI's own HTTP requests on three preconfigured clients: the general client (browser
// User-Agent, the proxy rule), the core-proxy client (the subscription-facing User-Agent
// `ua`, the proxy rule once the state reader is set) and the subscription client (its own
// User-Agent, time limits, always direct). Every client keeps the certificate rule.
#pragma once

#include <functional>
#include <string>

#include "app/http/http_client.h"
#include "app/models/common.h"

namespace zelk::app {

class Request {
 public:
  struct UserAgents {
    std::function<std::string()> browser;       // globalState().browserUserAgent()
    std::function<std::string()> ua;            // globalState().ua(...)
    std::function<std::string()> subscription;  // resolveSubscriptionUserAgent(...)
  };
  struct SubscriptionLimits {
    ui::Duration connect = std::chrono::seconds(8);
    ui::Duration receive = std::chrono::seconds(18);
  };

  explicit Request(UserAgents agents);
  Request(UserAgents agents, SubscriptionLimits limits);

  // Set by the bootstrap once the state store exists; until then the core-proxy client goes
  // direct and bad certificates are accepted for the local host only.
  void SetReader(ProxyStateReader reader) { reader_ = std::move(reader); }

  // One retry after a timeout or a connection error; failures become the user's message
  // texts (the network messages) or stay the client's error (certificate, cancel, connection).
  ui::Task<ui::Result<HttpResponse>> getFileResponseForUrl(std::string url);
  // Through the core-proxy client; the client's error passes on.
  ui::Task<ui::Result<HttpResponse>> getTextResponseForUrl(std::string url);

  // The seven lookup services' endpoints (deployment settings), in their fixed order.
  void SetIpLookupEndpoints(std::vector<std::string> endpoints) { endpoints_ = std::move(endpoints); }
  struct IpCheckResult {
    ResultType type = ResultType::success;
    std::optional<IpInfo> data;
    std::string message;
  };
  // Asks every service at once (10 s each); the first answer wins and the others are
  // cancelled. Success without data when all failed; an error "cancelled" when cancelled.
  ui::Task<IpCheckResult> checkIp(std::shared_ptr<CancelToken> token);

  // Where the update check gets its information (the panel client's checkAppUpdate) and the
  // running version; set by the bootstrap, none until then.
  struct UpdateSource {
    std::function<ui::Task<std::optional<Json>>()> checkAppUpdate;
    std::function<std::string()> appVersion;
  };
  void SetUpdateSource(UpdateSource source) { update_source_ = std::move(source); }
  // The update record {"tag_name", "name", "version", "body", "html_url", "download_url",
  // "forceUpdate", "sha256"} when the published Linux version is newer than the running one;
  // none otherwise and on every failure.
  ui::Task<std::optional<Json>> checkForUpdate();

  HttpClient& general() { return general_; }

 private:
  bool AllowBadCertificate(const std::string& issuer, const std::string& host, int port) const;
  struct IpRace;
  ui::Task<void> Lookup(size_t index, std::shared_ptr<CancelToken> token, std::shared_ptr<IpRace> race);

  UserAgents agents_;
  SubscriptionLimits limits_;
  ProxyStateReader reader_;
  HttpClient general_;
  HttpClient core_proxy_;
  HttpClient subscription_;
  std::vector<std::string> endpoints_;
  UpdateSource update_source_;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
