#include "app/http/request.h"

#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/common/utils/version.h"
#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

using Kind = HttpException::Kind;

bool Transient(const ui::Error& e) {
  const auto* h = e.As<HttpException>();
  return h && (h->kind() == Kind::connectionTimeout || h->kind() == Kind::sendTimeout ||
               h->kind() == Kind::receiveTimeout || h->kind() == Kind::connectionError);
}

// What the user reads of a failed subscription download.
ui::Error DownloadFailure(const ui::Error& e) {
  const auto& l = AppLocalizations::of();
  const auto* h = e.As<HttpException>();
  auto message = [](std::string text) { return ui::Error(ui::ErrorKind::kIo, std::move(text)); };
  if (!h || h->kind() == Kind::unknown) return message(l.unknownNetworkError());
  switch (h->kind()) {
    case Kind::badResponse:
      return message(l.networkException() +
                     (h->statusCode() ? " (HTTP " + std::to_string(*h->statusCode()) + ")" : ""));
    case Kind::connectionTimeout:
    case Kind::sendTimeout:
    case Kind::receiveTimeout:
      return message(l.networkException() + " (timeout)");
    default:
      return e;
  }
}

}  // namespace

Request::Request(UserAgents agents) : Request(std::move(agents), SubscriptionLimits{}) {}

Request::Request(UserAgents agents, SubscriptionLimits limits) : agents_(std::move(agents)), limits_(limits) {
  auto rule = [this](const std::string& issuer, const std::string& host, int port) {
    return AllowBadCertificate(issuer, host, port);
  };
  for (HttpClient* c : {&general_, &core_proxy_, &subscription_}) c->SetCertificateRule(rule);
  general_.AddInterceptor([this](HttpRequest& r) { r.SetHeader("User-Agent", agents_.browser()); });
  general_.SetProxyCallback([this](const HttpRequest& r) { return findProxyForReader(reader_, r.url); });
  core_proxy_.AddInterceptor([this](HttpRequest& r) { r.SetHeader("User-Agent", agents_.ua()); });
  core_proxy_.SetProxyCallback(
      [this](const HttpRequest& r) { return reader_ ? findProxyForReader(reader_, r.url) : std::string("DIRECT"); });
  subscription_.AddInterceptor([this](HttpRequest& r) {
    r.SetHeader("User-Agent", agents_.subscription());
    r.connectTimeout = limits_.connect;
    r.receiveTimeout = limits_.receive;
  });
  subscription_.SetProxyCallback([](const HttpRequest&) { return std::string("DIRECT"); });
}

bool Request::AllowBadCertificate(const std::string& issuer, const std::string& host, int port) const {
  return allowBadCertificateForReader(reader_, issuer, host, port);
}

ui::Task<ui::Result<HttpResponse>> Request::getFileResponseForUrl(std::string url) {
  ui::Result<HttpResponse> r = co_await subscription_.get(url);
  if (!r && Transient(r.error())) {
    ui::commonPrint().log("订阅下载瞬时失败，重试一次: " + r.error().Text(), ui::PrintLevel::warning);
    r = co_await subscription_.get(url);
  }
  if (r) co_return r;
  ui::commonPrint().log("getFileResponseForUrl error " + r.error().Text(), ui::PrintLevel::warning);
  co_return ui::Fail(DownloadFailure(r.error()));
}

struct Request::IpRace {
  ui::Completer<IpCheckResult> done;
  size_t failures = 0;
  size_t services = 0;
  void Failed() {
    if (++failures >= services) done.Complete(IpCheckResult{});
  }
};

ui::Task<Request::IpCheckResult> Request::checkIp(std::shared_ptr<CancelToken> token) {
  if (!token) token = std::make_shared<CancelToken>();
  if (endpoints_.empty()) {
    ui::commonPrint().log("checkIp error no lookup endpoints in the deployment settings", ui::PrintLevel::warning);
    co_return IpCheckResult{};
  }
  auto race = std::make_shared<IpRace>();
  race->services = endpoints_.size();
  auto result = race->done.future();
  for (size_t i = 0; i < endpoints_.size(); ++i) scope_.Spawn(Lookup(i, token, race));
  IpCheckResult r = co_await std::move(result);
  token->cancel();
  co_return r;
}

ui::Task<void> Request::Lookup(size_t index, std::shared_ptr<CancelToken> token, std::shared_ptr<IpRace> race) {
  using Parser = ui::Result<IpInfo> (*)(const Json&);
  static constexpr Parser kParsers[] = {&IpInfo::fromIpCountryCodeJson,    &IpInfo::fromIpCcJson,
                                        &IpInfo::fromIpCountryCodeJson,    &IpInfo::fromIpCcJson,
                                        &IpInfo::fromQueryCountryCodeJson, &IpInfo::fromIpCountryCodeJson,
                                        &IpInfo::fromIpCountryJson};
  HttpRequest req;
  req.url = endpoints_[index];
  req.timeLimit = std::chrono::seconds(10);
  req.cancelToken = token;
  ui::Result<HttpResponse> r = co_await general_.send(std::move(req));
  if (race->done.IsCompleted()) co_return;
  if (!r) {
    const auto* h = r.error().As<HttpException>();
    if (h && h->kind() == HttpException::Kind::cancel) {
      ++race->failures;
      race->done.Complete(IpCheckResult{ResultType::error, std::nullopt, "cancelled"});
      co_return;
    }
    ui::commonPrint().log("checkIp error " + r.error().Text(), ui::PrintLevel::warning);
    race->Failed();
    co_return;
  }
  if (r->statusCode != 200 || r->body.empty()) {
    ui::commonPrint().log("checkIp data empty");
    race->Failed();
    co_return;
  }
  Json body = ui::ParseJsonOrDiscarded(r->body);
  auto info = body.is_object() ? kParsers[index % std::size(kParsers)](body)
                               : ui::Result<IpInfo>(ui::Fail(ui::Error::Format("invalid json")));
  if (!info) {
    ui::commonPrint().log("checkIp error " + info.error().Text(), ui::PrintLevel::warning);
    race->Failed();
    co_return;
  }
  race->done.Complete(IpCheckResult{ResultType::success, std::move(*info), ""});
}

ui::Task<ui::Result<HttpResponse>> Request::getTextResponseForUrl(std::string url) {
  ui::Result<HttpResponse> r = co_await core_proxy_.get(url);
  if (!r) ui::commonPrint().log("getTextResponseForUrl error " + r.error().Text(), ui::PrintLevel::warning);
  co_return r;
}

ui::Task<std::optional<Json>> Request::checkForUpdate() {
  if (!update_source_.checkAppUpdate) co_return std::nullopt;
  std::optional<Json> info;
  try {
    info = co_await update_source_.checkAppUpdate();
  } catch (...) {
    co_return std::nullopt;
  }
  if (!info || !info->is_object()) co_return std::nullopt;
  auto text = [](const Json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  const Json* entry = &*info;
  if (auto platforms = info->find("platforms"); platforms != info->end() && platforms->is_object()) {
    auto linuxEntry = platforms->find("linux");
    if (linuxEntry == platforms->end() || !linuxEntry->is_object()) co_return std::nullopt;
    entry = &*linuxEntry;
  }
  auto version = text(*entry, "version");
  if (!version) co_return std::nullopt;
  auto body = text(*entry, "body");
  if (!body && entry != &*info) body = text(*info, "body");
  auto link = text(*entry, "download_url");
  auto withoutV = [](std::string v) {
    std::erase(v, 'v');
    return ui::Trim(v);
  };
  std::string remote = withoutV(*version);
  std::string local = withoutV(update_source_.appVersion ? update_source_.appVersion() : "");
  bool force = info->contains("forceUpdate") && ui::parseForceUpdateFlag((*info)["forceUpdate"]);
  auto newer = ui::compareVersions(remote, local);
  if (!newer) {
    ui::commonPrint().log("更新版本号无法解析: remote=" + remote + " local=" + local, ui::PrintLevel::warning);
    co_return std::nullopt;
  }
  if (*newer <= 0) co_return std::nullopt;
  co_return Json{
      {"tag_name", *version},          {"name", *version},
      {"version", *version},           {"body", body.value_or(AppLocalizations::of().newVersionAvailable())},
      {"html_url", link.value_or("")}, {"download_url", link ? Json(*link) : Json()},
      {"forceUpdate", force},          {"sha256", text(*entry, "sha256") ? Json(*text(*entry, "sha256")) : Json()}};
}

}  // namespace zelk::app
