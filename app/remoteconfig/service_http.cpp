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
  auto old = std::move(token_);
  token_ = std::make_shared<CancelToken>();
  old->cancel();
}

ui::Task<ui::Result<HttpResponse>> ServiceHttp::Send(HttpRequest request, bool hostProbe) {
  using std::chrono::seconds;
  if (!HasHeader(request, "content-type")) request.SetHeader("content-type", "application/json");
  if (!HasHeader(request, "accept")) request.SetHeader("accept", "application/json");
  if (request.connectTimeout == ui::Duration{}) request.connectTimeout = seconds(15);
  if (request.receiveTimeout == ui::Duration{}) request.receiveTimeout = seconds(20);

  // The request's own token ends the transfer when the body grows too large, and follows
  // the service's token (or the caller's).
  auto own = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> outer = request.cancelToken ? request.cancelToken : (hostProbe ? nullptr : token_);
  uint64_t follow = 0;
  if (outer) {
    if (outer->isCancelled()) own->cancel();
    follow = outer->OnCancel([own] { own->cancel(); });
  }
  auto tooLarge = std::make_shared<bool>(false);
  auto progress = std::move(request.onReceiveProgress);
  request.onReceiveProgress = [own, tooLarge, progress](int64_t received, int64_t total) {
    if (!*tooLarge && (received > static_cast<int64_t>(kMaxBodyBytes) || total > static_cast<int64_t>(kMaxBodyBytes))) {
      *tooLarge = true;
      own->cancel();
    }
    if (progress) progress(received, total);
  };
  request.cancelToken = own;
  auto result = co_await client_.send(std::move(request));
  if (outer) outer->Remove(follow);
  if (*tooLarge || (result && result->body.size() > kMaxBodyBytes)) {
    co_return ui::Fail(ui::Error::Of(HttpException(HttpException::Kind::unknown, AppLocalizations::of().configDataTooLarge())));
  }
  co_return result;
}

}  // namespace zelk::app
