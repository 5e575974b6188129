// The helper's HTTP protocol on its Unix socket, apart from the transport: the request and
// reply records, their validation, the status codes, error codes and headers, and the choice
// of route. The server loop turns wire messages into HttpRequest and HttpResponse; nothing
// here knows about sockets.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helper/service/hub/error.h"

namespace zelk::hub {

inline constexpr std::string_view kProtocolHeader = "x-zelkcloud-helper-protocol";
inline constexpr std::string_view kProtocolVersion = "6";
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", "HEAD"...
  std::string target;  // path and query
  std::optional<std::string> content_type;
  std::string body;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// ---- request records ----

struct PingParams {
  std::string coreSha256;
};
struct StartParams {
  std::string address;
  std::string sessionId;
};
struct StopParams {
  std::string sessionId;
};

// The form-encoded query of GET /ping: coreSha256 exactly once and nothing else.
std::optional<PingParams> ParsePingQuery(std::string_view query);
// JSON bodies: one object with exactly the record's keys, each once, each a string.
std::optional<StartParams> ParseStartParams(std::string_view body);
std::optional<StopParams> ParseStopParams(std::string_view body);

// "/tmp/ZelkCloudSocket_" + 1 to 10 ASCII digits + ".sock".
bool IsValidCoreAddress(std::string_view address);
// 32 characters of 0-9 and a-f.
bool IsValidSessionId(std::string_view session_id);
// Byte equality with the built-in digest, which has 64 characters.
bool DigestMatches(std::string_view given, std::string_view builtin);

// ---- reply records ----

struct StartResponse {
  std::string sessionId;
  uint32_t pid = 0;
};
struct StopResponse {
  std::string sessionId;
  bool stopped = false;
  std::optional<std::string> reason;  // "notRunning" or "sessionMismatch"
};
struct ErrorResponse {
  std::string code;
  std::string message;
  std::optional<int32_t> osError;
};

nlohmann::ordered_json ToJson(const StartResponse& r);
nlohmann::ordered_json ToJson(const StopResponse& r);
nlohmann::ordered_json ToJson(const ErrorResponse& r);

HttpResponse json_response(const nlohmann::ordered_json& record, unsigned status);
HttpResponse error_response(std::string_view code, std::string message, unsigned status);
// 500 processLaunchFailed with the error's text, and its error number as details.
HttpResponse launch_failure_response(const HelperError& error);
// Adds the protocol header that every ping reply carries.
void AddProtocolHeader(HttpResponse& r);
// A ping reply as text with the protocol header: 200 on success, 409 on failure.
HttpResponse ping_response(bool ok, std::string_view text);

// ---- routing ----

enum class Rejection {
  kNotFound,              // no route has this path
  kInvalidPingQuery,      // GET /ping with a bad query
  kInvalidBody,           // a POST body that is not its record
  kMethodNotAllowed,      // the path exists, the method does not
  kUnsupportedMediaType,  // a POST whose Content-Type is not application/json
};

HttpResponse handle_rejection(Rejection rejection);

enum class Route { kPing, kStart, kStop, kLogs };

struct RoutedRequest {
  Route route;
  std::variant<std::monostate, PingParams, StartParams, StopParams> params;
};

// Tries the routes in the order ping, start, stop, logs.
std::expected<RoutedRequest, Rejection> MatchRoute(const HttpRequest& request);

}  // namespace zelk::hub
