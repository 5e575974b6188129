/*
 * Sends panel requests and recovers from passing network failures. send fixes the base address and
 * calls sendOnce, which builds the HTTP request, bounds and parses the reply and judges its
 * status. If the failure is transient and the request may be repeated, replay tries again after
 * delays, failoverViaOss then looks for another host, and retryWithEmbeddedProxyOrFail makes a
 * last attempt through the embedded proxy. These steps call send again, so retryCount and
 * embeddedProxyRetried in the extras, together with failover_running_, keep the recursion finite.
 * client_base_ is derived from apiBaseUrl() and has to be rebuilt when that changes.
 */
#include "app/panel/api_service.h"

#include <charconv>

#include "app/common/async/worker.h"
#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using Kind = PanelTransportError::Kind;

// Counts the repeats after the first send, so one host sees at most four attempts before failover.
constexpr int kMaxReplays = 3;

// The typed error is what isTransientNetworkError and handleError look for with
// As<PanelTransportError>(); a plain state error would be neither replayed nor given the fallback
// prefix.
ui::Error Transport(Kind kind, std::string message, std::optional<PanelResponse> response = std::nullopt) {
  return ui::Error::Of(PanelTransportError(kind, std::move(message), std::move(response)));
}

Kind KindOf(HttpException::Kind k) {
  switch (k) {
    case HttpException::Kind::connectionTimeout:
      return Kind::connectionTimeout;
    case HttpException::Kind::sendTimeout:
      return Kind::sendTimeout;
    case HttpException::Kind::receiveTimeout:
      return Kind::receiveTimeout;
    case HttpException::Kind::badCertificate:
      return Kind::badCertificate;
    case HttpException::Kind::badResponse:
      return Kind::badResponse;
    case HttpException::Kind::cancel:
      return Kind::cancel;
    case HttpException::Kind::connectionError:
      return Kind::connectionError;
    case HttpException::Kind::unknown:
      return Kind::general;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not mapped.
  return Kind::general;
}

// Only a JSON true counts; 1 or "true" does not.
bool Truthy(const Json& extras, const char* key) {
  auto it = extras.find(key);
  return it != extras.end() && it->is_boolean() && it->get<bool>();
}

int RetryCount(const Json& extras) {
  auto it = extras.find("retryCount");
  return it != extras.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Decides two things: whether the base address is put in front, and whether the token may be sent.
bool IsAbsolute(const std::string& path) { return path.starts_with("http:") || path.starts_with("https:"); }

// Removes "." and ".." segments from the path part of a URL (after the authority).
std::string RemoveDotSegments(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  if (start == std::string::npos) return url;
  size_t end = url.find_first_of("?#", start);
  std::string path = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::vector<std::string> out;
  size_t i = 1;
  bool trailing = false;
  // The bound includes path.size() so that a final slash yields one more, empty segment: "/a/"
  // gives "a" and "", which join to "/a/" again.
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    std::string seg = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
    // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.." becomes
    // "/a/".
    trailing = next == std::string::npos && (seg == "." || seg == "..");
    if (seg == "..") {
      // A ".." above the root is dropped, so the path cannot climb into the authority.
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    if (next == std::string::npos) break;
    i = next + 1;
  }
  std::string joined;
  for (const auto& s : out) joined += "/" + s;
  if (joined.empty() || trailing) joined += "/";
  return url.substr(0, start) + joined + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace

std::string PanelTransportError::Text() const {
  // Indexed by the enum's value, so the names must stay in the order of the Kind enumerators, and
  // a new kind needs its name at the same position.
  static constexpr const char* kNames[] = {"connectionTimeout", "sendTimeout", "receiveTimeout",  "badCertificate",
                                           "badResponse",       "cancel",      "connectionError", "unknown"};
  return std::string("HttpException [") + kNames[static_cast<int>(kind_)] + "]: " + message_;
}

bool apiAllowsAutoReplay(const Json& extras, const std::string& method) {
  // Tested first, so noRetry wins when both marks are set. Without either, only GET and HEAD may
  // be repeated, since repeating another method could carry out its effect twice.
  if (Truthy(extras, "noRetry")) return false;
  if (Truthy(extras, "allowRetry")) return true;
  std::string m = ui::Upper(method);
  return m == "GET" || m == "HEAD";
}

bool isTransientNetworkError(const ui::Error& error) {
  const auto* t = error.As<PanelTransportError>();
  if (!t) return false;
  // Cancel has to stay out of this list, or a request the user stopped would be sent again. A bad
  // response is out too: the host was reached and answered.
  switch (t->kind()) {
    case Kind::connectionTimeout:
    case Kind::sendTimeout:
    case Kind::receiveTimeout:
    case Kind::connectionError:
      return true;
    default:
      return false;
  }
}

PanelRequest formRequest(std::string path, std::vector<std::pair<std::string, std::string>> form, bool mutating) {
  PanelRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.form = std::move(form);
  // Lets error replies through as responses, so the caller can read the panel's message from a 4xx
  // body.
  r.acceptStatus = [](int64_t) { return true; };
  if (mutating) r.extras["noRetry"] = true;
  return r;
}

std::optional<std::string> apiErrorFromBody(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  // A blank "message" does not end the search: {"message": " ", "msg": "Busy"} gives "Busy".
  for (const char* key : {"message", "msg"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) {
      std::string t = ui::Trim(it->get<std::string>());
      if (!t.empty()) return t;
    }
  }
  return std::nullopt;
}

ui::Error handleError(const ui::Error& error, const std::string& fallback) {
  const auto& l10n = AppLocalizations::of();
  const auto* transport = error.As<PanelTransportError>();
  if (!transport) {
    // Returned as it is, so that its type stays available to the caller.
    if (error.As<PanelFailure>()) return error;
    if (error.Kind() == ui::ErrorKind::kState) {
      // State errors already hold text meant for display, so they get no prefix. This also makes
      // it harmless to pass a result through here twice.
      std::string t = ui::Trim(error.Message());
      return ui::Error::State(t.empty() ? fallback : t);
    }
    return ui::Error::State(fallback + ": " + error.Message());
  }
  if (const auto& r = transport->response()) {
    // Checked before the body's text, so an expired session reads the same whatever the panel
    // wrote.
    if (r->statusCode == 401 || r->statusCode == 403) return ui::Error::State(l10n.loginStatusExpired());
    if (std::string text = panel_json::MessageTextForm(r->data); !ui::Trim(text).empty()) return ui::Error::State(text);
  }
  // With no usable text in the body, the transport's own message follows the fallback, such as
  // "status code 500".
  if (!ui::Trim(transport->message()).empty()) return ui::Error::State(fallback + ": " + transport->message());
  return ui::Error::State(fallback + ": " + l10n.networkRequestFailed());
}

std::string panelRequestUrl(const std::string& base, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = IsAbsolute(path) ? path : base + path;
  if (!IsAbsolute(path)) {
    size_t scheme = url.find("://");
    size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    size_t q = url.find('?');
    std::string collapsed = url.substr(0, from);
    for (size_t i = from; i < url.size(); ++i) {
      if (url[i] == '/' && !collapsed.empty() && collapsed.back() == '/' && (q == std::string::npos || i < q)) continue;
      collapsed += url[i];
    }
    url = RemoveDotSegments(collapsed);
  }
  for (const auto& [k, v] : query) {
    // Looked up for each pair, so a path that already has a query continues with "&".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += ui::PercentEncode(k) + "=" + ui::PercentEncode(v);
  }
  return url;
}

ApiService::ApiService(SecurePreferences& secure, PanelApi::Options options, Hooks hooks)
    : PanelApi(secure, std::move(options)), secure_(secure), hooks_(std::move(hooks)) {
  rebuildClientBase();
  // Statuses are judged per request (the error bodies of 4xx replies are read).
  client_.SetValidateStatus([](int64_t) { return true; });
  // The callback captures this, so the service must stay at its address while client_ can call it.
  // The proxy is consulted when the callback runs, so enabling it later needs no new client.
  client_.SetProxyCallback([this](const HttpRequest& r) {
    return hooks_.embeddedProxy ? hooks_.embeddedProxy->findProxy(r.url) : std::string("DIRECT");
  });
}

void ApiService::rebuildClientBase() {
  std::string base = ui::Trim(apiBaseUrl().value_or(""));
  // A blank address stays blank rather than becoming "/".
  if (!base.empty() && !base.ends_with('/')) base += '/';
  client_base_ = base;
}

void ApiService::updateBaseUrl(std::optional<std::string> url) {
  // Read before the update, because the caches are cleared only when the address really changed.
  auto previous = apiBaseUrl();
  PanelApi::updateBaseUrl(std::move(url));
  if (apiBaseUrl() != previous && hooks_.clearDaviveCaches) hooks_.clearDaviveCaches();
  rebuildClientBase();
}

ui::Task<void> ApiService::persistApiBaseUrl() {
  auto base = apiBaseUrl();
  // An empty address is not written, so it does not overwrite a saved one. A failed write is
  // ignored, as the address in memory still works.
  if (base && !base->empty()) (void)co_await secure_.setString("api_base_url", *base);
}

ui::Task<void> ApiService::loadSavedApiBaseUrl() {
  bool ppanel = false;
  if (hooks_.config) {
    // The cached panel kind must be loaded first: it decides below whether the saved address is
    // normalised for ppanel.
    hooks_.config->loadCachedOssPanelKind();
    ppanel = hooks_.config->cachedPanelKindFlag();
  }
  auto saved = co_await secure_.getString("api_base_url");
  if (!saved) co_return;
  std::string url = ui::Trim(*saved);
  if (url.empty()) co_return;
  // This bypasses updateBaseUrl, so the client base has to be rebuilt by hand and the caches are
  // not cleared.
  setBaseUrlQuietly(ppanel ? normalizeDaviveApiBase(url) : url);
  rebuildClientBase();
}

bool ApiService::isDavive() const {
  // Without a current configuration the answer is false, and callers take the v2board path.
  return hooks_.config && hooks_.config->current() && hooks_.config->current()->panelKind() == PanelKind::ppanel;
}

ui::Task<void> ApiService::waitForRequestSlot() {
  // A loop and not a single test: another caller may take the freed slot before the woken waiter
  // resumes, and then it has to queue again.
  while (slots_ >= kMaxSlots) {
    auto waiter = std::make_shared<ui::Completer<ui::Unit>>();
    waiters_.push_back(waiter);
    co_await waiter->future();
  }
  ++slots_;
}

void ApiService::releaseRequestSlot() {
  // The slot is given back before a waiter is woken, because the woken one counts itself in.
  if (slots_ > 0) --slots_;
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    // Waiters that are already completed are skipped, so the wake-up reaches one that is still
    // waiting; the loop then stops, as one slot was freed.
    if (!w->IsCompleted()) {
      w->Complete(ui::Unit{});
      break;
    }
  }
}

ui::Task<ui::Result<PanelResponse>> ApiService::sendOnce(const PanelRequest& request) {
  // base may refer into request, which is itself a reference; send and replay keep the request in
  // their own frames until this task is done.
  const std::string& base = request.baseUrl ? *request.baseUrl : client_base_;
  HttpRequest http;
  http.method = request.method;
  http.url = panelRequestUrl(base, request.path, request.query);
  http.SetHeader("Content-Type", "application/json");
  http.SetHeader("Accept", "application/json");
  std::string ua = hooks_.browserUserAgent ? hooks_.browserUserAgent() : std::string();
  if (!ua.empty()) http.SetHeader("User-Agent", ua);
  // The token goes only to the panel itself, never to other hosts' absolute URLs.
  if (token_ && !IsAbsolute(request.path)) http.SetHeader("Authorization", *token_);
  if (request.body) http.body = request.body->dump();
  if (request.form) {
    http.SetHeader("Content-Type", "application/x-www-form-urlencoded");
    // A form takes precedence over a JSON body: the content type and anything dumped above are
    // replaced.
    http.body.clear();
    for (const auto& [k, v] : *request.form) {
      if (!http.body.empty()) http.body += '&';
      http.body += ui::PercentEncode(k) + "=" + ui::PercentEncode(v);
    }
  }
  // Applied last, so a request's own headers can replace the defaults, the token included.
  for (const auto& [name, value] : request.headers) http.SetHeader(name, value);
  http.connectTimeout = request.interactive ? std::chrono::seconds(15) : std::chrono::seconds(30);
  http.receiveTimeout = request.interactive ? std::chrono::seconds(20) : std::chrono::seconds(35);
  http.maxRedirects = 3;
  // A reply that announces no length is still bounded while it arrives.
  http.maxBodyBytes = kMaxResponseBytes + 1;
  http.cancelToken = request.cancelToken ? request.cancelToken : shared_cancel_;
  auto result = co_await client_.send(std::move(http));
  const auto& l10n = AppLocalizations::of();
  if (!result) {
    const auto* h = result.error().As<HttpException>();
    if (!h) co_return ui::Fail(Transport(Kind::general, result.error().Message()));
    if (h->kind() == HttpException::Kind::unknown && h->message() == HttpClient::kBodyTooLarge) {
      co_return ui::Fail(Transport(Kind::general, l10n.responseDataTooLarge()));
    }
    co_return ui::Fail(Transport(KindOf(h->kind()), h->message()));
  }
  for (const auto& [name, value] : result->headers) {
    if (ui::Lower(name) != "content-length") continue;
    uint64_t length = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The header counts only if it is a whole number: "12abc" or a value too large for 64 bits is
    // passed over here. A reply of exactly kMaxResponseBytes passes.
    if (ec == std::errc() && p == value.data() + value.size() && length > kMaxResponseBytes) {
      co_return ui::Fail(Transport(Kind::general, l10n.responseDataTooLarge()));
    }
  }
  PanelResponse response{result->statusCode, std::move(result->body), Json()};
  if (response.body.size() <= kParseInlineBytes) {
    response.data = ui::ParseJsonOrDiscarded(response.body);
  } else {
    // A large reply (up to 10 MiB) would stall the main loop for a second or more.
    auto parsed = co_await ui::OnWorker([body = std::move(response.body)]() mutable {
      Json data = ui::ParseJsonOrDiscarded(body);
      return std::make_pair(std::move(body), std::move(data));
    });
    response.body = std::move(parsed.first);
    response.data = std::move(parsed.second);
  }
  // An empty or unparsable body becomes JSON null, so callers need only test is_object().
  if (response.data.is_discarded()) response.data = Json();
  bool accepted = request.acceptStatus ? request.acceptStatus(response.statusCode)
                                       : response.statusCode >= 200 && response.statusCode < 300;
  if (!accepted) {
    std::string message = "status code " + std::to_string(response.statusCode);
    // The response travels inside the error, which lets handleError see a 401 or read the panel's
    // message.
    co_return ui::Fail(Transport(Kind::badResponse, std::move(message), std::move(response)));
  }
  co_return response;
}

ui::Task<ui::Result<PanelResponse>> ApiService::send(PanelRequest request) {
  // Replays and the embedded-proxy copy go where the request first went.
  if (!request.baseUrl) request.baseUrl = client_base_;
  auto result = co_await sendOnce(request);
  if (result || !isTransientNetworkError(result.error()) || !apiAllowsAutoReplay(request.extras, request.method)) {
    co_return result;
  }
  co_return co_await replay(std::move(request), std::move(result.error()));
}

ui::Task<ui::Result<PanelResponse>> ApiService::replay(PanelRequest request, ui::Error error) {
  // The count is kept in the extras, which copies made during failover inherit. Such a copy starts
  // at 3, skips the loop and gets a single attempt on the new host.
  int n = RetryCount(request.extras);
  while (n < kMaxReplays) {
    ++n;
    request.extras["retryCount"] = n;
    size_t slot = static_cast<size_t>(n - 1);
    // Repeat n uses delay n - 1 of the list; past its end the wait is n seconds, so an empty list
    // gives 1, 2 and 3.
    co_await ui::Delay(slot < hooks_.replayDelays.size() ? hooks_.replayDelays[slot] : std::chrono::seconds(n));
    auto result = co_await sendOnce(request);
    if (result) co_return result;
    error = std::move(result.error());
    if (!isTransientNetworkError(error) || !apiAllowsAutoReplay(request.extras, request.method)) break;
  }
  // The last replay may have ended with an answer such as a bad response; another host is sought
  // only for network failures.
  if (!isTransientNetworkError(error)) co_return ui::Fail(std::move(error));
  co_return co_await failoverViaOss(std::move(request), std::move(error));
}

ui::Task<ui::Result<PanelResponse>> ApiService::failoverViaOss(PanelRequest request, ui::Error) {
  const auto& l10n = AppLocalizations::of();
  if (!apiAllowsAutoReplay(request.extras, request.method)) {
    co_return ui::Fail(Transport(Kind::connectionError, l10n.networkRequestFailed()));
  }
  // The proxy was already tried for this request, so this ends the recursion.
  if (Truthy(request.extras, "embeddedProxyRetried")) {
    co_return ui::Fail(Transport(Kind::general, l10n.requestFailedRetries(kMaxReplays)));
  }
  // A request sent from within a failover, or failing while another one's failover runs, goes
  // straight to the proxy instead of starting a second host search.
  if (failover_running_ || !hooks_.config) co_return co_await retryWithEmbeddedProxyOrFail(std::move(request));
  failover_running_ = true;
  // Taken before resetApiUrl(), so the address found afterwards can be compared with the one that
  // failed.
  std::string oldBase = ui::WithoutTrailingSlashes(apiBaseUrl().value_or(""));
  hooks_.config->resetApiUrl();
  bool available = co_await hooks_.config->checkAvailability(/*forceRefresh=*/true);
  std::string newBase = ui::WithoutTrailingSlashes(apiBaseUrl().value_or(""));
  bool tryHost = available && !newBase.empty();
  // The check may settle on the same host again; another attempt makes sense only if a different
  // one is found.
  if (tryHost && !oldBase.empty() && oldBase == newBase) {
    auto next = co_await hooks_.config->findNextAvailableHost(oldBase);
    tryHost = next && ui::WithoutTrailingSlashes(*next) != oldBase;
  }
  if (tryHost) {
    rebuildClientBase();
    co_await persistApiBaseUrl();
    PanelRequest copy = request;
    // send keeps a base address that is already set, so without this the copy would go to the old
    // host again.
    copy.baseUrl = client_base_;
    auto result = co_await send(std::move(copy));
    if (result) {
      failover_running_ = false;
      co_return result;
    }
  }
  auto result = co_await retryWithEmbeddedProxyOrFail(std::move(request));
  // The flag is cleared on both ways out; a new return or early exit after it is set must do the
  // same, or later failures would skip the host search.
  failover_running_ = false;
  co_return result;
}

ui::Task<ui::Result<PanelResponse>> ApiService::retryWithEmbeddedProxyOrFail(PanelRequest request) {
  auto exhausted = [] {
    return ui::Fail(Transport(Kind::general, AppLocalizations::of().requestFailedRetries(kMaxReplays)));
  };
  if (Truthy(request.extras, "embeddedProxyRetried") || !hooks_.embeddedProxy) co_return exhausted();
  std::string testUrl;
  std::string base = ui::WithoutTrailingSlashes(apiBaseUrl().value_or(""));
  if (!base.empty()) testUrl = isDavive() ? siteConfigUrl(base) : base + "/guest/comm/config";
  std::optional<RemoteConfig> config;
  if (hooks_.config) {
    config = hooks_.config->current();
    // A configuration is fetched only when none is loaded; if that fails as well, the proxy is
    // asked with an empty one.
    if (!config) {
      auto fetched = co_await hooks_.config->fetchConfig();
      if (fetched) config = std::move(*fetched);
    }
  }
  bool on = co_await hooks_.embeddedProxy->enableFromRemoteConfig(testUrl, config.value_or(RemoteConfig{}));
  if (!on) co_return exhausted();
  PanelRequest copy = request;
  // Marks the copy before it is sent, so a further failure stops in failoverViaOss instead of
  // coming back here.
  copy.extras["embeddedProxyRetried"] = true;
  auto result = co_await send(std::move(copy));
  if (result) co_return result;
  // Whatever the last attempt failed with, the caller gets the common "retries used up" error.
  co_return exhausted();
}

}  // namespace zelk::app
