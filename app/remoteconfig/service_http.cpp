/*
 * Wraps one HTTP client whose constructor installs the proxy, certificate and User-Agent hooks, so
 * Send only fills in what a request left open. The hooks capture this and read options_ when
 * called, so the object must stay at one address while the client is in use. Send and
 * ResetCancelToken share token_: a request takes the token that is current when its Send runs.
 */
#include "app/remoteconfig/service_http.h"

#include <algorithm>
#include <chrono>

#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

bool HasHeader(const HttpRequest& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() && std::equal(name.begin(), name.end(), h.first.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace

ServiceHttp::ServiceHttp(Options options) : options_(std::move(options)) {
  client_.SetValidateStatus([](int64_t) { return true; });
  client_.SetProxyCallback([this](const HttpRequest& r) {
    // Loopback requests skip findProxy, so a local address is reached directly even while a proxy
    // is enabled.
    if (UrlHost(r.url) == "127.0.0.1") return std::string("DIRECT");
    return options_.findProxy ? options_.findProxy(r.url) : std::string("DIRECT");
  });
  client_.SetCertificateRule([this](const std::string& issuer, const std::string& host, int port) {
    return allowBadCertificateForReader(options_.reader, issuer, host, port);
  });
  client_.AddInterceptor([this](HttpRequest& r) {
    if (options_.browserUserAgent) r.SetHeader("User-Agent", options_.browserUserAgent());
  });
}

void ServiceHttp::ResetCancelToken() {
  // The new token is in place before the old one is cancelled, so token_ is not null while
  // cancel() runs.
  auto old = std::move(token_);
  token_ = std::make_shared<CancelToken>();
  old->cancel();
}

ui::Task<ui::Result<HttpResponse>> ServiceHttp::Send(HttpRequest request, bool hostProbe) {
  using std::chrono::seconds;
  if (!HasHeader(request, "content-type")) request.SetHeader("content-type", "application/json");
  if (!HasHeader(request, "accept")) request.SetHeader("accept", "application/json");
  // A zero duration counts as unset and gets the default.
  if (request.connectTimeout == ui::Duration{}) request.connectTimeout = seconds(15);
  if (request.receiveTimeout == ui::Duration{}) request.receiveTimeout = seconds(20);

  if (!request.cancelToken && !hostProbe) request.cancelToken = token_;
  request.maxBodyBytes = kMaxBodyBytes;
  auto result = co_await client_.send(std::move(request));
  if (!result) {
    const auto* http = result.error().As<HttpException>();
    if (http && http->message() == HttpClient::kBodyTooLarge) {
      co_return ui::Fail(
          ui::Error::Of(HttpException(HttpException::Kind::unknown, AppLocalizations::of().configDataTooLarge())));
    }
  }
  co_return result;
}

}  // namespace zelk::app
