/*
 * Translates between raw HTTP data and the helper's typed requests and answers. MatchRoute takes
 * the input: it reduces the target to path and query, picks the route, checks method and media
 * type, and passes the query or body to that route's parser; the first check to fail decides the
 * Rejection. handle_rejection turns that value into an answer, and the other response functions
 * build theirs from records or text. The functions work on their arguments alone and share no
 * state. MatchRoute does not check the address, session ID or digest; those checks are separate
 * calls.
 */
#include "helper/service/hub/protocol.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "helper/service/hub/text.h"

namespace zelk::hub {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters because tolower is undefined for negative values, which a plain char
           // above 0x7F can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is no hex digit, which 0 could not do, as it is a valid result.
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a "%" without two hex digits stays as it is.
std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The decoded byte is not examined again, so
      // "%2B" yields a plus sign and not a blank. The result need not be valid UTF-8.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Accepts exactly one JSON object whose members are all strings; anything else stops the
// parse. Duplicate keys are kept so the record check can refuse them.
class FlatStringObject : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::pair<std::string, std::string>> members;
  // Set when the object closes; until then the members may be only part of the input.
  bool complete = false;

  // Returning false from a callback makes the parser stop and report failure, which is how each
  // unwanted value type is refused.
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& val) override {
    // At depth 0 the string is the whole document and not a member, so it is refused.
    if (depth_ != 1 || !key_) return false;
    members.emplace_back(std::move(*key_), val);
    key_.reset();
    return true;
  }
  bool start_object(std::size_t) override {
    // A nested object arrives at depth 1 and is refused here, which keeps the record flat.
    if (depth_ != 0 || complete) return false;
    depth_ = 1;
    return true;
  }
  bool key(string_t& val) override {
    // The parser reports a key just before its value, so one slot is enough to pair them.
    key_ = val;
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    complete = true;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::optional<std::string> key_;
};

// The members of a flat string object with exactly the given keys, in the order of `keys`.
std::optional<std::vector<std::string>> ParseRecord(std::string_view body,
                                                    std::initializer_list<std::string_view> keys) {
  FlatStringObject sax;
  bool ok = false;
  try {
    // The last argument selects strict parsing: text left after the closing brace makes the parse
    // fail.
    ok = nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // With equal counts, and unknown and repeated keys refused below, every expected key must be
  // present, so no separate search for missing ones is needed.
  if (!ok || !sax.complete || sax.members.size() != keys.size()) return std::nullopt;
  std::vector<std::string> values(keys.size());
  std::vector<bool> seen(keys.size(), false);
  for (auto& [k, v] : sax.members) {
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it == keys.end()) return std::nullopt;
    size_t idx = static_cast<size_t>(it - keys.begin());
    // A body with "address" twice and no "sessionId" passes the count of two and is stopped here.
    if (seen[idx]) return std::nullopt;
    seen[idx] = true;
    values[idx] = std::move(v);
  }
  return values;
}

bool IsJsonMediaType(std::string_view content_type) {
  // Parameters such as a charset are ignored. Without a semicolon find returns npos, and substr
  // then takes the whole text.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return EqualsIgnoreCase(TrimSpace(media), kJsonContentType);
}

std::string Dump(const nlohmann::ordered_json& j) {
  // Texts from the system (paths, error descriptions) need not be UTF-8: replace, never throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// The first matching header wins. The view points into this response and is valid only while its
// headers stay unchanged.
std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<PingParams> ParsePingQuery(std::string_view query) {
  std::optional<PingParams> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs, as in "&&" or after a trailing "&", are skipped and not refused.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq));
    // A key without "=" counts as present with an empty value, unlike an empty query, which yields
    // nullopt.
    std::string value = eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    // A second coreSha256 is refused even if it repeats the same value, so there is never a choice
    // between two.
    if (key != "coreSha256" || out) return std::nullopt;
    out = PingParams{std::move(value)};
  }
  return out;
}

std::optional<StartParams> ParseStartParams(std::string_view body) {
  auto v = ParseRecord(body, {"address", "sessionId"});
  if (!v) return std::nullopt;
  // The indexes follow the key list given to ParseRecord, not the order in the body; change both
  // together.
  return StartParams{std::move((*v)[0]), std::move((*v)[1])};
}

std::optional<StopParams> ParseStopParams(std::string_view body) {
  auto v = ParseRecord(body, {"sessionId"});
  if (!v) return std::nullopt;
  return StopParams{std::move((*v)[0])};
}

bool IsValidCoreAddress(std::string_view address) {
  constexpr std::string_view kPrefix = "/tmp/ZelkCloudSocket_";
  constexpr std::string_view kSuffix = ".sock";
  if (!address.starts_with(kPrefix) || !address.ends_with(kSuffix)) return false;
  // Must come before the subtraction below, which would wrap to a huge length if the text were
  // shorter than prefix and suffix together.
  if (address.size() < kPrefix.size() + kSuffix.size()) return false;
  std::string_view digits = address.substr(kPrefix.size(), address.size() - kPrefix.size() - kSuffix.size());
  // One to ten digits and nothing else: no slash or dot can occur in this part, so the path always
  // names an entry directly in /tmp.
  return !digits.empty() && digits.size() <= 10 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsValidSessionId(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length test keeps two empty texts from counting as a match. Upper-case hex does not match a
// lower-case digest.
bool DigestMatches(std::string_view given, std::string_view builtin) { return given.size() == 64 && given == builtin; }

nlohmann::ordered_json ToJson(const StartResponse& r) {
  nlohmann::ordered_json j;
  j["sessionId"] = r.sessionId;
  j["pid"] = r.pid;
  return j;
}

nlohmann::ordered_json ToJson(const StopResponse& r) {
  nlohmann::ordered_json j;
  j["sessionId"] = r.sessionId;
  j["stopped"] = r.stopped;
  // Without a reason the member is left out instead of being written as null.
  if (r.reason) j["reason"] = *r.reason;
  return j;
}

nlohmann::ordered_json ToJson(const ErrorResponse& r) {
  nlohmann::ordered_json j;
  j["code"] = r.code;
  j["message"] = r.message;
  // The nested details object appears only when a system error number is known.
  if (r.osError) j["details"] = nlohmann::ordered_json{{"osError", *r.osError}};
  return j;
}

HttpResponse json_response(const nlohmann::ordered_json& record, unsigned status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(kJsonContentType));
  r.body = Dump(record);
  return r;
}

HttpResponse error_response(std::string_view code, std::string message, unsigned status) {
  return json_response(ToJson(ErrorResponse{std::string(code), std::move(message), std::nullopt}), status);
}

HttpResponse launch_failure_response(const HelperError& error) {
  return json_response(ToJson(ErrorResponse{"processLaunchFailed", error.Message(), error.OsError()}), 500);
}

void AddProtocolHeader(HttpResponse& r) {
  r.headers.emplace_back(std::string(kProtocolHeader), std::string(kProtocolVersion));
}

// Ping answers in plain text, with the outcome in the status (200 or 409) and the protocol header
// on both.
HttpResponse ping_response(bool ok, std::string_view text) {
  HttpResponse r;
  r.status = ok ? 200 : 409;
  r.headers.emplace_back("Content-Type", std::string(kTextContentType));
  AddProtocolHeader(r);
  r.body = LossyUtf8(text);
  return r;
}

HttpResponse handle_rejection(Rejection rejection) {
  switch (rejection) {
    case Rejection::kNotFound:
      return error_response("notFound", "Helper endpoint not found", 404);
    // The one rejection that carries the protocol header, as the regular ping answers do.
    case Rejection::kInvalidPingQuery: {
      HttpResponse r = error_response("invalidRequest", "invalid ping query", 400);
      AddProtocolHeader(r);
      return r;
    }
    case Rejection::kInvalidBody:
      return error_response("invalidRequest", "invalid JSON request body", 400);
    case Rejection::kMethodNotAllowed:
      return error_response("invalidRequest", "Helper endpoint does not accept this method", 405);
    case Rejection::kUnsupportedMediaType:
      break;
  }
  // Takes the break above and any value outside the listed cases, so control cannot run off the
  // end.
  return error_response("internalError", "unhandled Helper request rejection", 500);
}

std::expected<RoutedRequest, Rejection> MatchRoute(const HttpRequest& request) {
  std::string_view target = request.target;
  // An absolute-form target ("http://NimbraHelperService/ping") routes by its path.
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::unexpected(Rejection::kNotFound);
    size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    // A query directly after the host leaves no path to route by.
    if (target.starts_with('?')) return std::unexpected(Rejection::kNotFound);
  }
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::optional<std::string_view> query;
  if (q != std::string_view::npos) query = target.substr(q + 1);

  struct Entry {
    std::string_view path;
    std::string_view method;
    Route route;
  };
  static constexpr Entry kRoutes[] = {
      {"/ping", "GET", Route::kPing},
      {"/start", "POST", Route::kStart},
      {"/stop", "POST", Route::kStop},
      {"/logs", "GET", Route::kLogs},
  };
  const Entry* found = nullptr;
  // The path is looked up before the method is compared, so a known path with the wrong method
  // gives kMethodNotAllowed and not kNotFound. The match is exact: "/ping/" is unknown.
  for (const Entry& e : kRoutes) {
    if (path == e.path) found = &e;
  }
  if (found == nullptr) return std::unexpected(Rejection::kNotFound);
  if (request.method != found->method) return std::unexpected(Rejection::kMethodNotAllowed);

  switch (found->route) {
    case Route::kPing: {
      // A missing query is treated as an empty one, which the parser refuses, so ping cannot be
      // called without its parameter.
      auto params = ParsePingQuery(query.value_or(""));
      if (!params) return std::unexpected(Rejection::kInvalidPingQuery);
      return RoutedRequest{Route::kPing, std::move(*params)};
    }
    case Route::kStart:
    case Route::kStop: {
      // A request without a content type is let through to the body parser; only one that names
      // another type is refused.
      if (request.content_type && !IsJsonMediaType(*request.content_type)) {
        return std::unexpected(Rejection::kUnsupportedMediaType);
      }
      if (found->route == Route::kStart) {
        auto params = ParseStartParams(request.body);
        if (!params) return std::unexpected(Rejection::kInvalidBody);
        return RoutedRequest{Route::kStart, std::move(*params)};
      }
      auto params = ParseStopParams(request.body);
      if (!params) return std::unexpected(Rejection::kInvalidBody);
      return RoutedRequest{Route::kStop, std::move(*params)};
    }
    case Route::kLogs:
      return RoutedRequest{Route::kLogs, std::monostate{}};
  }
  return std::unexpected(Rejection::kNotFound);
}

}  // namespace zelk::hub
