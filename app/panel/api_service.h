// The one client through which the UI talks to the service's account panel. Every panel
// request goes through `send`: relative paths join the current API base URL, the session token
// and the browser User-Agent are added, oversized replies are refused, and idempotent requests
// that fail on the network are replayed after 1 s, 2 s and 3 s, then sent to another API host
// found by the configuration service, then once through the embedded fallback proxy.
// Endpoint methods turn every failure into a user-facing text with `handleError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/async/async.h"
#include "app/http/http_client.h"
#include "app/panel/panel_api.h"

namespace zelk::app {

// Whether a request may be replayed and failed over: never with "noRetry", always with
// "allowRetry", else only GET and HEAD.
bool apiAllowsAutoReplay(const ui::Json& extras, const std::string& method);

// A panel request before it becomes an HTTP request.
struct PanelRequest {
  std::string method = "GET";
  std::string path;  // under the API base URL, or an absolute http(s) URL
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<ui::Json> body;  // sent as JSON
  // Headers of the request's own, over the client's ("Accept", for one).
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as an HTML form instead (application/x-www-form-urlencoded), in this order.
  std::optional<std::vector<std::pair<std::string, std::string>>> form;
  // Statuses that count as a response; the others fail as a bad response. Default: 2xx.
  std::function<bool(int64_t)> acceptStatus;
  // "retryCount", "noRetry", "allowRetry", "embeddedProxyRetried".
  ui::Json extras = ui::Json::object();
  bool interactive = false;  // the shorter time-outs of sign-in
  std::shared_ptr<CancelToken> cancelToken;
  std::optional<std::string> baseUrl;  // set on a copy sent to a new host
};

struct PanelResponse {
  int64_t statusCode = 0;
  std::string body;
  ui::Json data;  // the body as JSON, null when it is none
};

// A failed panel transfer: the client's failure kinds plus the general kind of this client's
// own refusals (oversized reply, replays exhausted); the response when one arrived.
class PanelTransportError : public ui::ErrorRecord {
 public:
  enum class Kind {
    connectionTimeout,
    sendTimeout,
    receiveTimeout,
    badCertificate,
    badResponse,
    cancel,
    connectionError,
    general
  };
  PanelTransportError(Kind kind, std::string message, std::optional<PanelResponse> response = std::nullopt)
      : kind_(kind), message_(std::move(message)), response_(std::move(response)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<PanelResponse>& response() const { return response_; }
  std::string Text() const override;

 private:
  Kind kind_;
  std::string message_;
  std::optional<PanelResponse> response_;
};

// A failure an endpoint passes on as it is (an exception object rather than a text).
class PanelFailure : public ui::ErrorRecord {
 public:
  explicit PanelFailure(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

bool isTransientNetworkError(const ui::Error& error);

// The user-facing form of any failure (see the cases in the source); `error` may be a plain
// text failure (a State error whose message is the text).
ui::Error handleError(const ui::Error& error, const std::string& fallback);

// A body's "message", else its "msg", trimmed, when non-empty.
std::optional<std::string> apiErrorFromBody(const ui::Json& body);

// A v2board form: POST of the fields in this order, every status a response (the body
// decides); a mutating one is never replayed. The ppanel calls' own is DaviveHttp::jsonRequest.
PanelRequest formRequest(std::string path, std::vector<std::pair<std::string, std::string>> form,
                         bool mutating = false);

// The URL of a request: an absolute path as it is; else the base followed by the path with
// doubled "/" collapsed, the query appended and dot segments removed.
std::string panelRequestUrl(const std::string& base, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& query);

class ApiService : public PanelApi {
 public:
  static constexpr size_t kMaxResponseBytes = 10485760;
  // Replies above this size are parsed on a worker thread.
  static constexpr size_t kParseInlineBytes = 256 * 1024;
  static constexpr int kMaxSlots = 10;

  struct Hooks {
    std::function<std::string()> browserUserAgent;
    // The remote configuration service; the failover runs only once it is attached.
    ConfigService* config = nullptr;
    EmbeddedProxy* embeddedProxy = nullptr;
    // The replay waits (1 s, 2 s, 3 s); tests shorten them.
    std::vector<ui::Duration> replayDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                              std::chrono::seconds(3)};
    // Called whenever the ppanel caches must go (base URL changed).
    std::function<void()> clearDaviveCaches;
  };

  ApiService(SecurePreferences& secure, PanelApi::Options options, Hooks hooks);

  void attach(ConfigService& config, EmbeddedProxy& proxy) {
    hooks_.config = &config;
    hooks_.embeddedProxy = &proxy;
  }
  Hooks& hooks() { return hooks_; }

  void updateBaseUrl(std::optional<std::string> url) override;
  ui::Task<void> persistApiBaseUrl();
  // The remembered panel kind, then "api_base_url"; leaves the base URL alone on failure.
  ui::Task<void> loadSavedApiBaseUrl();
  // The client's base: the current base URL with a trailing "/", or empty.
  const std::string& clientBaseUrl() const { return client_base_; }

  const std::optional<std::string>& token() const { return token_; }
  void setToken(std::optional<std::string> token) { token_ = std::move(token); }
  bool isDavive() const;

  // One panel request with replay, failover and the embedded-proxy retry.
  ui::Task<ui::Result<PanelResponse>> send(PanelRequest request);

  // Runs `work` inside one of the ten request slots (after the remote configuration loaded).
  template <class T>
  ui::Task<T> executeRequest(std::function<ui::Task<T>(std::shared_ptr<CancelToken>)> work) {
    if (hooks_.config) co_await hooks_.config->ensureOssConfigLoaded();
    co_await waitForRequestSlot();
    SlotGuard guard(*this);
    co_return co_await work(shared_cancel_);
  }

  int slotsInUse() const { return slots_; }
  size_t slotWaiters() const { return waiters_.size(); }
  bool failoverRunning() const { return failover_running_; }

 private:
  struct SlotGuard {
    explicit SlotGuard(ApiService& s) : service(s) {}
    ~SlotGuard() { service.releaseRequestSlot(); }
    ApiService& service;
  };
  ui::Task<void> waitForRequestSlot();
  void releaseRequestSlot();

  void rebuildClientBase();
  ui::Task<ui::Result<PanelResponse>> sendOnce(const PanelRequest& request);
  ui::Task<ui::Result<PanelResponse>> replay(PanelRequest request, ui::Error error);
  ui::Task<ui::Result<PanelResponse>> failoverViaOss(PanelRequest request, ui::Error error);
  ui::Task<ui::Result<PanelResponse>> retryWithEmbeddedProxyOrFail(PanelRequest request);

  SecurePreferences& secure_;
  Hooks hooks_;
  HttpClient client_;
  std::string client_base_;
  std::optional<std::string> token_;
  std::shared_ptr<CancelToken> shared_cancel_ = std::make_shared<CancelToken>();
  int slots_ = 0;
  std::deque<std::shared_ptr<ui::Completer<ui::Unit>>> waiters_;
  bool failover_running_ = false;
};

}  // namespace zelk::app
