/*
 * Sends HTTP requests through libcurl on one worker thread and turns each outcome into a response
 * or an error. On the main loop, Send runs the interceptors, picks the proxy, builds a Transfer,
 * registers a completer under a fresh id and queues the transfer. The worker's Run loop drives the
 * queued transfers and posts each Outcome back by id, which resumes the waiting Send. The registry
 * belongs to the main loop and the running transfers to the worker; what passes between them goes
 * through lists guarded by a mutex. A certificate failure can lead to one repeat without
 * verification.
 */
#include "app/http/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "app/common/utils/text.h"

namespace zelk::app {

// ---- CancelToken ----

void CancelToken::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // The list is moved out first, so a listener that calls OnCancel or Remove does not disturb this
  // loop.
  auto listeners = std::move(listeners_);
  for (auto& [id, fn] : listeners) fn();
}

// Ids start at 1 and are not reused within a token; pass the returned id to Remove once the
// listener is no longer needed.
uint64_t CancelToken::OnCancel(std::function<void()> fn) {
  listeners_.emplace_back(++next_, std::move(fn));
  return next_;
}

void CancelToken::Remove(uint64_t id) {
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

// Replaces every header of that name, ignoring case: setting "user-agent" drops an earlier
// "User-Agent". The new one goes to the end of the list.
void HttpRequest::SetHeader(const std::string& name, std::string value) {
  auto same = [&](const auto& h) {
    // The sizes are compared first because std::equal reads as many characters from the second
    // string as the first one has.
    return h.first.size() == name.size() && std::equal(name.begin(), name.end(), h.first.begin(), [](char a, char b) {
             return std::tolower(a) == std::tolower(b);
           });
  };
  std::erase_if(headers, same);
  headers.emplace_back(name, std::move(value));
}

std::string_view HttpException::KindName(Kind k) {
  switch (k) {
    case Kind::connectionTimeout:
      return "connectionTimeout";
    case Kind::sendTimeout:
      return "sendTimeout";
    case Kind::receiveTimeout:
      return "receiveTimeout";
    case Kind::badCertificate:
      return "badCertificate";
    case Kind::badResponse:
      return "badResponse";
    case Kind::cancel:
      return "cancel";
    case Kind::connectionError:
      return "connectionError";
    case Kind::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new kind is not handled.
  return "unknown";
}

std::string HttpException::Text() const { return "HttpException [" + std::string(KindName(kind_)) + "]: " + message_; }

std::string HttpException::CompactText() const {
  std::string out = "HttpException(" + std::string(KindName(kind_));
  if (status_) out += ", HTTP " + std::to_string(*status_);
  return out + ")";
}

ui::Result<std::string> CurlProxyOf(const std::string& directive) {
  if (directive == "DIRECT") return std::string();
  if (!directive.starts_with("PROXY ")) return ui::Fail(ui::Error::Argument("unknown proxy directive: " + directive));
  std::string_view target = std::string_view(directive).substr(6);
  // The host part follows the last "@": a password may hold "@" and ":" itself.
  size_t at = target.rfind('@');
  if (at == std::string_view::npos) return "http://" + std::string(target);
  std::string_view credentials = target.substr(0, at);
  // The first colon ends the user name, so later ones belong to the password: "PROXY u:a:b@c@h:80"
  // gives user "u", password "a:b@c" and target "h:80". User and password are encoded separately,
  // which keeps the colon between them literal.
  size_t colon = credentials.find(':');
  std::string user = ui::PercentEncode(credentials.substr(0, colon));
  if (colon != std::string_view::npos) user += ":" + ui::PercentEncode(credentials.substr(colon + 1));
  return "http://" + user + "@" + std::string(target.substr(at + 1));
}

namespace {

using Kind = HttpException::Kind;

// What the worker hands back to the main loop. The callbacks fill it during the transfer, and
// Finish adds the final status, address and connection state.
struct Outcome {
  CURLcode code = CURLE_OK;
  bool tooLarge = false;
  int writeErrno = 0;  // a failed write of the body file
  std::string curlError;
  bool connected = false;
  std::string badIssuer;  // issuer of a certificate that did not verify
  HttpResponse response;
};

// One transfer, owned by the worker thread from the moment it is queued.
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // libcurl keeps a pointer to these bytes instead of a copy, so they must live as long as the
  // easy handle.
  std::string body;
  int sink = -1;  // the body file, when there is one
  size_t maxBody = 0;
  size_t received = 0;
  bool verify = true;
  bool progress = false;
  // -1 differs from any real count, so even a first count of zero is reported.
  int64_t lastReported = -1;
  std::chrono::steady_clock::time_point lastReport{};
  Outcome out;
  // The easy handle goes before the header list it points to. It must already be off the multi
  // handle, which Finish and the end of Run see to.
  ~Transfer() {
    if (sink >= 0) ::close(sink);
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Returning less than given ends the transfer with a write error.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  t->received += bytes;
  // A body of exactly maxBody bytes passes. With a cap of 10, chunks of 8 and 4 bytes make 12, so
  // the second chunk is refused whole and the first stays where it was put.
  if (t->maxBody > 0 && t->received > t->maxBody) {
    t->out.tooLarge = true;
    return 0;
  }
  if (t->sink < 0) {
    t->out.response.body.append(p, bytes);
    return bytes;
  }
  for (size_t done = 0; done < bytes;) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t w = ::write(t->sink, p + done, bytes - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      t->out.writeErrno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return bytes;
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) t->out.response.headers.clear();  // a new response (redirect)
  // Status lines and the blank line at the end normally hold no colon and are passed over. "A: b"
  // with its line ending is stored as "A" and "b"; repeated names stay separate entries.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    t->out.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Records who issued the certificate that failed and returns ok unchanged, so OpenSSL's verdict
// stands. The transfer is found through the SSL context, where OnSslContext stored it. Only the
// first failure is kept, as one chain can report several.
int VerifyRecorder(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* t = ssl ? static_cast<Transfer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (t && cert && t->out.badIssuer.empty()) {
      char buf[512];
      X509_NAME_oneline(X509_get_issuer_name(cert), buf, sizeof(buf));
      t->out.badIssuer = buf;
    }
  }
  return ok;
}

CURLcode OnSslContext(CURL*, void* ctx, void* user) {
  auto* ssl_ctx = static_cast<SSL_CTX*>(ctx);
  SSL_CTX_set_app_data(ssl_ctx, user);
  // Keeps the verify mode libcurl has set and changes only the callback.
  SSL_CTX_set_verify(ssl_ctx, SSL_CTX_get_verify_mode(ssl_ctx), VerifyRecorder);
  return CURLE_OK;
}

}  // namespace

// The worker thread and its multi handle. Results and progress go back to the main loop
// through Post, to the registry of the client's open requests.
struct HttpClient::Worker {
  struct Open {
    ui::Completer<Outcome> done;
    std::function<void(int64_t, int64_t)> onProgress;
  };
  using Registry = std::map<uint64_t, Open>;

  // The worker thread passes on only weak pointers to it, so a result posted after the client is
  // gone finds nothing and is dropped.
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();  // main loop only
  uint64_t next_id = 0;                                               // main loop only

  // Guards incoming, cancels and stop. The multi handle has no lock: apart from set-up and
  // clean-up, other threads only call curl_multi_wakeup on it, which libcurl allows from any
  // thread.
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<uint64_t> cancels;
  bool stop = false;
  CURLM* multi = curl_multi_init();
  std::thread thread;

  Worker() {
    // Started in the constructor body, when every member that Run uses already exists.
    thread = std::thread([this] { Run(); });
  }
  ~Worker() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    curl_multi_wakeup(multi);
    // The multi handle may be freed only after the thread that uses it has ended.
    thread.join();
    curl_multi_cleanup(multi);
  }

  void Queue(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(t));
    }
    // Ends the worker's poll at once; otherwise the transfer could wait up to 100 ms to start.
    curl_multi_wakeup(multi);
  }
  void Cancel(uint64_t id) {
    {
      std::lock_guard lock(mu);
      cancels.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  // Ends a transfer on the worker thread: takes over its outcome, reads the last facts from the
  // easy handle, detaches it and posts the result. The Transfer is destroyed on return, so nothing
  // posted may point into it.
  void Finish(std::unique_ptr<Transfer> t) {
    // Posted ahead of the result, so the last byte count is queued before the completion.
    if (t->progress && t->out.code == CURLE_OK) Progress(*t, /*final=*/true);
    Outcome out = std::move(t->out);
    if (out.code != CURLE_ABORTED_BY_CALLBACK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      out.response.statusCode = status;
      char* url = nullptr;
      if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) out.response.url = url;
      curl_off_t connect = 0;
      curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connect);
      // A connect time above zero means the connection was made; Classify uses this to tell the
      // two timeouts apart.
      out.connected = connect > 0;
    }
    curl_multi_remove_handle(multi, t->easy);
    if (t->sink >= 0) ::close(std::exchange(t->sink, -1));  // complete before the result is seen
    ui::Post([registry = std::weak_ptr<Registry>(registry), id = t->id, out = std::move(out)]() mutable {
      auto r = registry.lock();
      if (!r) return;
      auto it = r->find(id);
      if (it == r->end()) return;
      auto done = it->second.done;
      // The entry goes before the completion, so it is no longer registered when the waiting code
      // continues.
      r->erase(it);
      done.Complete(std::move(out));
    });
  }

  // Reports received bytes at most every 50 ms, and always the last count.
  void Progress(Transfer& t, bool final) {
    curl_off_t now = 0, total = -1;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &now);
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    auto at = std::chrono::steady_clock::now();
    // An unchanged count is never sent twice, not even as the final one.
    if (now == t.lastReported || (!final && at - t.lastReport < std::chrono::milliseconds(50))) return;
    t.lastReported = now;
    t.lastReport = at;
    ui::Post([registry = std::weak_ptr<Registry>(registry), id = t.id, now = int64_t(now), total = int64_t(total)] {
      auto r = registry.lock();
      if (!r) return;
      auto it = r->find(id);
      if (it != r->end() && it->second.onProgress) it->second.onProgress(now, total);
    });
  }

  void Run() {
    std::map<uint64_t, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      std::vector<uint64_t> cancelled;
      {
        std::lock_guard lock(mu);
        if (stop) break;
        // Swapping empties the shared lists while the lock is held only briefly; the work on them
        // happens outside it.
        added.swap(incoming);
        cancelled.swap(cancels);
      }
      for (auto& t : added) {
        curl_multi_add_handle(multi, t->easy);
        uint64_t id = t->id;
        active.emplace(id, std::move(t));
      }
      // Cancels come after additions, so a request queued and cancelled within one pass is found
      // here. An id that has already finished is skipped, and since ids are not reused it cannot
      // hit another transfer.
      for (uint64_t id : cancelled) {
        auto it = active.find(id);
        if (it == active.end()) continue;
        it->second->out.code = CURLE_ABORTED_BY_CALLBACK;
        Finish(std::move(it->second));
        active.erase(it);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = raw ? active.find(raw->id) : active.end();
        if (it == active.end()) continue;
        // The result is read before Finish, because removing the handle makes msg invalid.
        it->second->out.code = msg->data.result;
        Finish(std::move(it->second));
        active.erase(it);
      }
      for (auto& [id, t] : active) {
        if (t->progress) Progress(*t, /*final=*/false);
      }
      // Waits for socket activity, a wakeup or 100 ms, whichever comes first.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // On stop the running transfers are only detached, with no outcome posted; active then frees
    // them while the multi handle still exists.
    for (auto& [id, t] : active) curl_multi_remove_handle(multi, t->easy);
  }
};

// The comma operator makes sure the main context exists before the worker thread starts.
HttpClient::HttpClient() : worker_((ui::EnsureMainContext(), std::make_shared<Worker>())) {
  static const bool global = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)global;
}

// Members are destroyed in reverse order, so scope_ with its started tasks goes before the client
// gives up worker_.
HttpClient::~HttpClient() = default;

ui::Future<ui::Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  return scope_.Start(Send(std::move(request)));
}

namespace {

// Builds a fully configured transfer on the calling thread. The callbacks get the raw Transfer
// pointer, which stays valid because later moves pass on the unique_ptr and not the object.
std::unique_ptr<Transfer> MakeTransfer(const HttpRequest& r, const std::string& proxy, bool verify) {
  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  t->body = r.body;
  t->verify = verify;
  t->progress = static_cast<bool>(r.onReceiveProgress);
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.maxRedirects));
  // Limits redirects only; the first URL may still use another scheme.
  if (r.httpsRedirectsOnly) curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  t->maxBody = r.maxBodyBytes;
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" : direct, whatever the environment says
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  if (!verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  auto ms = [](ui::Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  if (r.connectTimeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(r.connectTimeout));
  if (r.timeLimit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(r.timeLimit));
  if (r.receiveTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl measures this in whole seconds, so the value is rounded up: 1500 ms becomes 2 and
    // 200 ms becomes 1. Together with the limit above it ends a transfer that stays below one byte
    // per second for that long.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, (ms(r.receiveTimeout) + 999) / 1000));
  }
  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
    // The explicit size lets a body contain zero bytes; without it libcurl would stop at the first
    // one.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  }
  for (const auto& [name, value] : r.headers) {
    t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
  }
  if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

ui::Error HttpFailure(Kind kind, std::string message, std::optional<int64_t> status = std::nullopt) {
  return ui::Error::Of(HttpException(kind, std::move(message), status));
}

ui::Error Classify(const Outcome& o, const HttpRequest& r) {
  // These two come first: both are callback refusals that libcurl reports as a plain write error,
  // which would hide the real cause.
  if (o.tooLarge) return HttpFailure(Kind::unknown, HttpClient::kBodyTooLarge);
  if (o.writeErrno != 0) return ui::Error::FromErrno("write " + r.bodyFile, o.writeErrno);
  std::string what = o.curlError.empty() ? curl_easy_strerror(o.code) : o.curlError;
  switch (o.code) {
    case CURLE_OPERATION_TIMEDOUT:
      // The same curl code covers both cases; a timeout after the connection was made counts as a
      // receive timeout.
      return HttpFailure(o.connected ? Kind::receiveTimeout : Kind::connectionTimeout, what);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
      return HttpFailure(Kind::connectionError, what);
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpFailure(Kind::badCertificate, what);
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpFailure(Kind::cancel, "cancelled");
    default:
      return HttpFailure(Kind::unknown, what);
  }
}

int PortOf(const std::string& url) {
  std::string host = UrlHost(url);
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t colon = authority.rfind(':');
  // A bracket after the last colon means the colon is part of an IPv6 address: "[::1]" has no
  // port, "[::1]:90" has port 90. Text that is not a number falls through to the default of the
  // scheme.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    try {
      return std::stoi(authority.substr(colon + 1));
    } catch (...) {
    }
  }
  return url.starts_with("http://") ? 80 : 443;
}

}  // namespace

ui::Task<ui::Result<HttpResponse>> HttpClient::Send(HttpRequest request) {
  // Interceptors run before the proxy is chosen, so they can still change the URL or set a proxy
  // themselves.
  for (const auto& i : interceptors_) i(request);
  // The request's own directive wins, then the client's callback; with neither the connection is
  // direct.
  std::string directive = request.proxy ? *request.proxy : proxy_ ? proxy_(request) : "DIRECT";
  auto proxy = CurlProxyOf(directive);
  if (!proxy) co_return ui::Fail(proxy.error());
  if (request.cancelToken && request.cancelToken->isCancelled())
    co_return ui::Fail(HttpFailure(Kind::cancel, "cancelled"));

  bool verify = true;
  // Runs at most twice, since only an attempt with verification can be repeated. Each attempt has
  // its own transfer, id and time limits, and the body file is emptied again.
  for (;;) {
    auto t = MakeTransfer(request, *proxy, verify);
    if (!request.bodyFile.empty()) {
      t->sink = ::open(request.bodyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Nothing is registered or queued yet, so this early return leaves no entry behind.
      if (t->sink < 0) co_return ui::Fail(ui::Error::FromErrno("open " + request.bodyFile, errno));
    }
    uint64_t id = t->id = ++worker_->next_id;
    Worker::Open open;
    open.onProgress = request.onReceiveProgress;
    auto done = open.done.future();
    // Must precede Queue, so that the posted result finds its entry.
    worker_->registry->emplace(id, std::move(open));
    uint64_t listener = 0;
    if (request.cancelToken) {
      // The weak pointer lets a token outlive the client without keeping the worker alive.
      // Cancelling only queues the id; the request ends when the worker reports it back.
      listener = request.cancelToken->OnCancel([w = std::weak_ptr<Worker>(worker_), id] {
        if (auto worker = w.lock()) worker->Cancel(id);
      });
    }
    worker_->Queue(std::move(t));
    Outcome out = co_await std::move(done);
    // A token shared by many requests would otherwise collect a listener from each.
    if (request.cancelToken) request.cancelToken->Remove(listener);

    if (out.code == CURLE_PEER_FAILED_VERIFICATION && verify && certificate_rule_ &&
        certificate_rule_(out.badIssuer, UrlHost(request.url), PortOf(request.url))) {
      verify = false;  // accepted by the rule: once more without verification
      continue;
    }
    if (out.code != CURLE_OK) co_return ui::Fail(Classify(out, request));
    int64_t status = out.response.statusCode;
    // A custom rule replaces the 200 to 299 range entirely. When the status is refused, the
    // failure carries the status but neither the headers nor the body.
    bool valid = validate_status_ ? validate_status_(status) : (status >= 200 && status < 300);
    if (!valid) {
      co_return ui::Fail(HttpFailure(Kind::badResponse, "status code " + std::to_string(status), status));
    }
    co_return std::move(out.response);
  }
}

}  // namespace zelk::app
