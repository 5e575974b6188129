/*
 * Talks HTTP to the helper service over its Unix socket and turns the replies into a readiness
 * state or a checked result. Each public call starts a coroutine in scope_, which runs the
 * blocking Request on a worker and judges the reply when it resumes. Start and stop check the
 * session ID before sending, accept only a reply that names the same session, and report failures
 * as HelperException errors. Readiness gives just a state and logs the reason if asked.
 */
#include "app/core/helper/helper_client.h"

#include <curl/curl.h>

#include "app/common/json/json_parse.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/platform/platform.h"

namespace zelk::app {
namespace {

using ui::commonPrint;
using ui::Error;
using ui::PrintLevel;
using ui::Result;
using namespace std::chrono_literals;

// Bounds the connect step alone; the total passed to Request covers the whole exchange.
constexpr auto kConnectTimeout = 300ms;

struct HttpReply {
  long status = 0;
  std::string body;
  std::optional<std::string> protocol;  // x-zelkcloud-helper-protocol
};

struct HttpError {
  std::string text;
  // Empty when the transfer itself failed. When set, MapRequestError and DoStop read the helper's
  // own error from its body.
  std::optional<HttpReply> reply;  // for a status outside 2xx
};

// libcurl may deliver one body in several calls, so the data is appended. Returning a count other
// than the one received would abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called by libcurl once per header line, the status line and the closing blank line included;
// lines without a colon are passed over. Names are lowercased because HTTP header names ignore
// case: "X-Zelkcloud-Helper-Protocol: 6\r\n" stores "6".
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "x-zelkcloud-helper-protocol") {
      std::string value = line.substr(colon + 1);
      size_t b = value.find_first_not_of(" \t");
      size_t e = value.find_last_not_of(" \t\r\n");
      static_cast<std::optional<std::string>*>(user)->emplace(b == std::string::npos ? "" : value.substr(b, e - b + 1));
    }
  }
  return size * n;
}

// One request on the helper's socket, never through a proxy. Runs on a worker thread.
std::expected<HttpReply, HttpError> Request(const std::string& socket, const std::string& method,
                                            const std::string& target, const std::optional<std::string>& body,
                                            ui::Duration total, bool any_status) {
  // A function-local static is initialized once even when several workers arrive together, so
  // curl_global_init does not run twice from here.
  static const bool init = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)init;
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpError{"curl_easy_init failed", std::nullopt});
  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The host name only fills the URL and the Host header; the connection goes to the socket path
  // set below.
  std::string url = "http://NimbraHelperService" + target;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this, libcurl would take a proxy from environment variables such as http_proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which do not mix with worker threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(total).count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.protocol);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the text, so body must stay alive until
    // curl_easy_perform returns. The size is given explicitly instead of being measured up to the
    // first NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list has to outlive the transfer, so it is freed only now; for a GET it is null,
  // which this call accepts.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(HttpError{"HTTP request failed: " + text, std::nullopt});
  }
  // The ping asks for any status because it interprets 409 itself. For start and stop a status
  // such as 404 becomes an error that still carries the reply.
  if (!any_status && (reply.status < 200 || reply.status > 299)) {
    return std::unexpected(HttpError{"HTTP request failed, statusCode: " + std::to_string(reply.status), reply});
  }
  return reply;
}

std::string Header(const std::optional<std::string>& h) { return h ? *h : "null"; }

// Null stands for both invalid JSON and JSON that is not an object, so a single is_object test
// covers both.
Json ParseObject(const std::string& body) {
  Json j = ui::ParseJsonOrDiscarded(body);
  return j.is_object() ? j : Json(nullptr);
}

// A request error, with the helper's own {"code","message"} when its body holds one.
Error MapRequestError(const HttpError& e, const std::string& operation) {
  // The helper's own code is used only when code and message are both strings; otherwise, as after
  // a failed connect, the code is "transportError" with the request's error text as details.
  if (e.reply) {
    Json body = ParseObject(e.reply->body);
    if (body.is_object() && body.contains("code") && body["code"].is_string() && body.contains("message") &&
        body["message"].is_string()) {
      Json details = body.contains("details") ? body["details"] : Json(nullptr);
      return HelperFailure(body["code"].get<std::string>(), body["message"].get<std::string>(), details);
    }
  }
  return HelperFailure("transportError", "Helper " + operation + " request failed", e.text);
}

// 200 with a JSON object, or the failure the table gives.
Result<Json> ReadMap(const HttpReply& reply, const std::string& operation) {
  // Stricter than Request, which lets any 2xx through: a 204 gets this far and is refused here.
  if (reply.status != 200) {
    return ui::Fail(HelperFailure(
        "unexpectedStatus", "Helper " + operation + " returned HTTP " + std::to_string(reply.status), reply.body));
  }
  Json body = ParseObject(reply.body);
  if (!body.is_object()) {
    return ui::Fail(HelperFailure("invalidResponse", "Helper returned an invalid " + operation + " response"));
  }
  return body;
}

// Normalizes by text alone, without looking at the file system or resolving symbolic links.
// "/usr/./bin/../lib//x" becomes "/usr/lib/x", and the relative "a/../../b" becomes "../b". An
// empty path gives ".".
std::string NormalizePosix(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The last segment sets j to the size and so i to one past it, which ends the loop. A trailing
  // slash adds one empty segment, which is dropped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      // Only a real name is popped; a ".." already kept stays, so "../../x" is left unchanged. In
      // an absolute path, a ".." at the root is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (path.empty() || path[0] != '/') {
        parts.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = (!path.empty() && path[0] == '/') ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string HelperException::Text() const {
  return "HelperException(" + code + ", " + message + ", " + ui::DetailsText(details) + ")";
}

Error HelperFailure(std::string code, std::string message, Json details) {
  return Error::Of(HelperException(std::move(code), std::move(message), std::move(details)));
}

// 32 hex digits of 4 bits each make the 128 bits that the error texts mention.
bool IsValidSessionId(const std::string& id) { return ui::IsLowerHex(id, 32); }

HelperClient::HelperClient(HelperClientOptions options) : options_(std::move(options)) {
  // Unset options get their defaults here, so later code calls both functions without checking
  // them.
  if (!options_.expectedHelperPath) {
    options_.expectedHelperPath = [] { return executableDir() + "/NimbraHelperService"; };
  }
  if (!options_.readCoreSha256) options_.readCoreSha256 = [] { return app::readCoreSha256(); };
}

HelperClient& HelperClient::instance() {
  static auto* client = new HelperClient;
  return *client;
}

std::string HelperClient::Digest() {
  // A digest once read is kept for the client's life. An empty result is not remembered, so after
  // a missing manifest the next call reads again.
  if (cached_digest_.empty()) cached_digest_ = options_.readCoreSha256().value_or("");
  return cached_digest_;
}

ui::Future<HelperReadiness> HelperClient::readiness(bool logFailure, std::optional<ui::Duration> timeout) {
  return scope_.Start(DoReadiness(logFailure, timeout));
}

ui::Task<HelperReadiness> HelperClient::DoReadiness(bool logFailure, std::optional<ui::Duration> timeout) {
  auto log = [logFailure](const std::string& line) {
    if (logFailure) commonPrint().log(line, PrintLevel::warning);
  };
  // A deadline already used up ends the check before the digest is read, and without a log line
  // even when logFailure is set.
  if (timeout && *timeout <= ui::Duration::zero()) co_return HelperReadiness::notReady;
  std::string digest = Digest();
  if (digest.empty()) {
    log("Core manifest is missing or invalid");
    co_return HelperReadiness::manifestMissing;
  }
  // The deadline, when given, bounds the whole request like the receive limit does.
  ui::Duration limit = 2s;
  // The deadline can only shorten the limit: 500ms gives 500ms, while 5s leaves it at 2s. The flag
  // affects only the wording of the log line.
  bool deadline_bound = timeout && *timeout < limit;
  if (deadline_bound) limit = *timeout;
  std::string socket = options_.socketPath;
  std::string target = "/ping?coreSha256=" + digest;
  // Captures copies, so the worker thread reads nothing from the client or from this coroutine's
  // frame; start and stop do the same.
  auto job = [socket, target, limit] {
    return Request(socket, "GET", target, std::nullopt, limit, /*any_status=*/true);
  };
  auto pending = ui::OnWorker(std::move(job));
  auto reply = co_await pending;
  if (!reply) {
    std::string why = deadline_bound && reply.error().text.find("imeout") != std::string::npos
                          ? "helper ping deadline exceeded"
                          : reply.error().text;
    log("helper ping failed: " + why);
    co_return HelperReadiness::notReady;
  }
  const std::string header = Header(reply->protocol);
  if (reply->status == 200) {
    // An absent protocol header also compares unequal to "6", so a 200 from some other service
    // does not count as ready.
    if (reply->protocol != "6") {
      log("helper protocol mismatch: " + header);
      co_return HelperReadiness::notReady;
    }
    // The reply body is compared as a path with the expected helper's. Trim drops a trailing line
    // break, and normalizing both sides lets spellings such as "/opt/a/../b" and "/opt/b" match.
    if (NormalizePosix(Trim(reply->body)) == NormalizePosix(options_.expectedHelperPath())) {
      co_return HelperReadiness::ready;
    }
    log("helper executable path mismatch");
    co_return HelperReadiness::notReady;
  }
  // All three conflicts give notReady and differ only in the log line. The mismatch code is
  // recognized whatever the protocol header says.
  if (reply->status == 409) {
    Json body = ParseObject(reply->body);
    if (body.is_object() && body.value("code", Json(nullptr)) == "coreSha256Mismatch") {
      log("Helper Core SHA256 mismatch");
    } else if (reply->protocol == "6") {
      log("helper could not access the Core executable");
    } else {
      log("helper returned an unrecognized conflict (protocol " + header + ")");
    }
    co_return HelperReadiness::notReady;
  }
  log("helper ping returned HTTP " + std::to_string(reply->status) + " (protocol " + header + ")");
  co_return HelperReadiness::notReady;
}

ui::Future<Result<HelperStartResponse>> HelperClient::start(std::string address, std::string sessionId) {
  return scope_.Start(DoStart(std::move(address), std::move(sessionId)));
}

// The strings are taken by value because a coroutine's frame keeps its own parameters, while
// references could dangle once the caller has gone on.
ui::Task<Result<HelperStartResponse>> HelperClient::DoStart(std::string address, std::string sessionId) {
  if (!IsValidSessionId(sessionId)) {
    co_return ui::Fail(HelperFailure("invalidSessionId", "Core session ID must be 128-bit lowercase hexadecimal"));
  }
  std::string socket = options_.socketPath;
  std::string body = Json{{"address", address}, {"sessionId", sessionId}}.dump();
  auto job = [socket, body] { return Request(socket, "POST", "/start", body, 15s, /*any_status=*/false); };
  auto pending = ui::OnWorker(std::move(job));
  auto reply = co_await pending;
  if (!reply) co_return ui::Fail(MapRequestError(reply.error(), "start"));
  auto map = ReadMap(*reply, "start");
  if (!map) co_return ui::Fail(map.error());
  const Json& m = *map;
  // Each key is looked for before it is indexed, because m is const and [] on it cannot add a
  // missing one. A reply for another session, or with a pid of 0, is refused despite its status of
  // 200.
  if (!m.contains("sessionId") || m["sessionId"] != sessionId || !m.contains("pid") || !m["pid"].is_number_integer() ||
      m["pid"].get<int64_t>() <= 0) {
    co_return ui::Fail(HelperFailure("invalidResponse", "Helper returned an invalid start response"));
  }
  co_return HelperStartResponse{sessionId, m["pid"].get<int64_t>()};
}

ui::Future<Result<HelperStopResponse>> HelperClient::stop(std::string sessionId) {
  return scope_.Start(DoStop(std::move(sessionId)));
}

ui::Task<Result<HelperStopResponse>> HelperClient::DoStop(std::string sessionId) {
  if (!IsValidSessionId(sessionId)) {
    co_return ui::Fail(HelperFailure("invalidSessionId", "Core session ID must be 128-bit lowercase hexadecimal"));
  }
  std::string socket = options_.socketPath;
  std::string body = Json{{"sessionId", sessionId}}.dump();
  auto job = [socket, body] { return Request(socket, "POST", "/stop", body, 6s, /*any_status=*/false); };
  auto pending = ui::OnWorker(std::move(job));
  auto reply = co_await pending;
  if (!reply) {
    const HttpError& e = reply.error();
    // A refusal with a "reason" text uses that reason as the error code and the whole body as
    // details. A 409 without one falls through to MapRequestError, which looks for code and
    // message.
    if (e.reply && e.reply->status == 409) {
      Json b = ParseObject(e.reply->body);
      if (b.is_object() && b.contains("reason") && b["reason"].is_string()) {
        co_return ui::Fail(
            HelperFailure(b["reason"].get<std::string>(), "Helper refused to stop the requested Core session", b));
      }
    }
    co_return ui::Fail(MapRequestError(e, "stop"));
  }
  auto map = ReadMap(*reply, "stop");
  if (!map) co_return ui::Fail(map.error());
  const Json& m = *map;
  bool ok =
      m.contains("sessionId") && m["sessionId"] == sessionId && m.contains("stopped") && m["stopped"].is_boolean();
  if (ok) {
    bool stopped = m["stopped"].get<bool>();
    bool no_reason = !m.contains("reason") || m["reason"].is_null();
    // Two shapes pass: stopped true with the reason absent or null, and stopped false with the
    // reason "notRunning". The second is a success too, and the caller sees the difference in the
    // returned flag.
    ok = stopped ? no_reason : (m.contains("reason") && m["reason"] == "notRunning");
  }
  if (!ok) co_return ui::Fail(HelperFailure("invalidResponse", "Helper returned an invalid stop response"));
  co_return HelperStopResponse{m["stopped"].get<bool>()};
}

}  // namespace zelk::app
