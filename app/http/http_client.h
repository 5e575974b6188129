// The UI's HTTP client on libcurl's multi interface. One worker thread runs every transfer;
// requests are prepared on the main loop (interceptors, the proxy choice, the User-Agent are
// decided there, when the request is sent) and their results, progress included, come back
// to the main loop. Each request carries its own proxy, time limits and cancel token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/http/proxy_rule.h"

namespace zelk::app {

// Cancels the requests that carry it; cancelling twice does nothing.
class CancelToken {
 public:
  void cancel();
  bool isCancelled() const { return cancelled_; }
  // Called once on cancel (on the main loop); none after cancel.
  uint64_t OnCancel(std::function<void()> fn);
  void Remove(uint64_t id);

 private:
  bool cancelled_ = false;
  uint64_t next_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> listeners_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A proxy directive: "DIRECT" or "PROXY [user:password@]host:port"; none asks the client's
  // proxy callback.
  std::optional<std::string> proxy;
  ui::Duration connectTimeout{};  // zero: none
  ui::Duration receiveTimeout{};  // no byte for this long; zero: none
  ui::Duration timeLimit{};       // the whole request; zero: none
  std::shared_ptr<CancelToken> cancelToken;
  // Bytes received and the expected total (-1 unknown), on the main loop.
  std::function<void(int64_t received, int64_t total)> onReceiveProgress;
  // A body longer than this fails the request while it arrives (kBodyTooLarge); zero: no cap.
  size_t maxBodyBytes = 0;
  // Where the body goes instead of memory: the file is created (or truncated) when the
  // transfer starts; the response's body then stays empty.
  std::string bodyFile;
  int maxRedirects = 5;
  bool httpsRedirectsOnly = false;
  void SetHeader(const std::string& name, std::string value);
};

struct HttpResponse {
  int64_t statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string url;  // after redirects
};

// An HTTP-client failure, by kind.
class HttpException : public ui::ErrorRecord {
 public:
  enum class Kind {
    connectionTimeout,
    sendTimeout,
    receiveTimeout,
    badCertificate,
    badResponse,
    cancel,
    connectionError,
    unknown
  };
  HttpException(Kind kind, std::string message, std::optional<int64_t> statusCode = std::nullopt)
      : kind_(kind), message_(std::move(message)), status_(statusCode) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<int64_t> statusCode() const { return status_; }
  static std::string_view KindName(Kind k);
  // "HttpException [<kind>]: <message>"
  std::string Text() const override;
  // "HttpException(<kind>, HTTP <status>)", the status only when a response came.
  std::string CompactText() const override;

 private:
  Kind kind_;
  std::string message_;
  std::optional<int64_t> status_;
};

class HttpClient {
 public:
  // The message of the failure (kind unknown) of a body over the request's cap.
  static constexpr const char* kBodyTooLarge = "response body too large";

  using Interceptor = std::function<void(HttpRequest&)>;
  // Decides the proxy of a request that does not name one.
  using ProxyCallback = std::function<std::string(const HttpRequest&)>;
  using CertificateRule = std::function<bool(const std::string& issuer, const std::string& host, int port)>;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void AddInterceptor(Interceptor i) { interceptors_.push_back(std::move(i)); }
  void SetProxyCallback(ProxyCallback cb) { proxy_ = std::move(cb); }
  void SetCertificateRule(CertificateRule rule) { certificate_rule_ = std::move(rule); }
  // Statuses outside 200..299 fail with badResponse unless this says otherwise.
  void SetValidateStatus(std::function<bool(int64_t)> v) { validate_status_ = std::move(v); }

  ui::Future<ui::Result<HttpResponse>> send(HttpRequest request);
  ui::Future<ui::Result<HttpResponse>> get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return send(std::move(r));
  }

 private:
  struct Worker;
  ui::Task<ui::Result<HttpResponse>> Send(HttpRequest request);

  std::vector<Interceptor> interceptors_;
  ProxyCallback proxy_;
  CertificateRule certificate_rule_;
  std::function<bool(int64_t)> validate_status_;
  std::shared_ptr<Worker> worker_;
  ui::TaskScope scope_;
};

// The curl proxy URL of a directive: "" for DIRECT, "http://[cred@]host:port" for PROXY.
ui::Result<std::string> CurlProxyOf(const std::string& directive);

}  // namespace zelk::app
