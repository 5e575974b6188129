/*
 * Reads fields, query and path parameters out of a request and writes JSON or plain text replies.
 * Field names match without regard to case, while stored names keep the case they were set with.
 * JSON built here goes through one encoder, and errors are rendered as an object with a "message"
 * key. The body-writing functions set Content-Type first, then the status, then the body.
 */
#include <strings.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "kernel/common/utils/text.h"
#include "kernel/hub/web/http.h"

namespace zelk::web {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Fields::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The first of several equal names wins. An absent field and an empty one both give "", so a
    // caller that must tell them apart asks Has.
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Fields::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

void Fields::Set(std::string_view name, std::string value) {
  // Removes every field of that name in whatever case, so exactly one is left, now last in order.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Fields::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Request::Query(std::string_view key) const {
  // Parsed on first use and kept for later calls, so a rawQuery changed after that is not seen.
  if (!query_) query_ = convert::ParseQuery(rawQuery);
  return query_->Get(key);
}

bool Request::HasQuery(std::string_view key) const {
  if (!query_) query_ = convert::ParseQuery(rawQuery);
  return query_->Has(key);
}

std::string Request::RawParam(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string getEscapeParam(const Request& req, std::string_view name) {
  auto raw = req.RawParam(name);
  auto decoded = convert::PathUnescape(raw);
  // A value that does not decode is returned as it came rather than reported.
  return decoded ? *decoded : raw;
}

HTTPError newError(std::string message) { return HTTPError{std::move(message)}; }

const HTTPError& ErrBadRequest() {
  static const HTTPError e{"Body invalid"};
  return e;
}
const HTTPError& ErrUnauthorized() {
  static const HTTPError e{"Unauthorized"};
  return e;
}
const HTTPError& ErrNotFound() {
  static const HTTPError e{"Resource not found"};
  return e;
}
const HTTPError& ErrRequestTimeout() {
  static const HTTPError e{"Timeout"};
  return e;
}

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  // Compact output on one line. With "replace", bytes that are not valid UTF-8 become U+FFFD; the
  // default handler would throw in the middle of a reply.
  return utils::EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string QuoteJSON(std::string_view text) { return EncodeJSON(nlohmann::ordered_json(text)); }

void RenderJSONText(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The text is taken as finished JSON: it is escaped but not parsed, so a malformed one goes out
  // malformed.
  w.Write(utils::EscapeHTMLInJSON(json));
  w.Write("\n");
}

void RenderJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(EncodeJSON(value));
  w.Write("\n");
}

void RenderError(ResponseWriter& w, int status, const HTTPError& err) {
  nlohmann::ordered_json j;
  j["message"] = err.Message;
  RenderJSON(w, status, j);
}

void RenderPlain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

void NoContent(ResponseWriter& w) { w.WriteHeader(204); }

std::optional<nlohmann::ordered_json> DecodeJSON(const Request& req) { return DecodeJSON(req.body); }

std::optional<nlohmann::ordered_json> DecodeJSON(std::string_view body) {
  // One JSON value; what follows it is ignored.
  try {
    // Extraction from a stream stops behind the first value, where json::parse on the string would
    // reject trailing text.
    std::istringstream in{std::string(body)};
    nlohmann::ordered_json j;
    in >> j;
    return j;
  } catch (const std::exception&) {
    // An empty body ends here too, as the parser throws when it finds no value.
    return std::nullopt;
  }
}

}  // namespace zelk::web
