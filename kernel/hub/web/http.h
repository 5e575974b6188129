// The request and response of the control interface as its handlers see them, the route table
// they are registered in, and the reply conventions every route shares (JSON with a line feed,
// the fixed error bodies, plain texts). Nothing here depends on the HTTP server behind it: the
// server (server.cpp) fills a Request and implements ResponseWriter.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/convert/url.h"
#include "kernel/common/errors/error.h"

namespace zelk::web {

template <class T>
using Task = boost::asio::awaitable<T>;

// Equal texts but for the case of ASCII letters (header names and tokens).
bool EqualFold(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to case.
class Fields {
 public:
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every earlier value.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: raw path and query
  std::string path;    // raw (still percent-encoded) path
  std::string rawQuery;
  int versionMajor = 1;
  int versionMinor = 1;
  Fields header;
  std::string body;
  std::string remoteAddr;

  // The decoded query parameter; "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // The raw path segment bound to a `{name}` pattern segment; "" when there is none.
  std::string RawParam(std::string_view name) const;

  // Set by the route table while matching.
  std::map<std::string, std::string, std::less<>> params;
  std::string wildcard;  // the rest of the path under a "*" pattern, raw, without leading "/"

 private:
  mutable std::optional<convert::Query> query_;
};

// What a handler writes. A reply that is not flushed is sent whole when the handler returns
// (with its length); Flush commits the head and sends the body so far at once (chunked), for
// never-ending streams. Hijack takes the connection over: from then on only WriteRaw writes,
// and the connection is closed when the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  Fields& Header() { return header_; }
  // The status of the reply (200 when never set); only the first call counts.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  int Status() const { return status_ == 0 ? 200 : status_; }
  void Write(std::string_view bytes) { body_.append(bytes); }
  std::string& Body() { return body_; }
  bool Committed() const { return committed_; }
  bool Hijacked() const { return hijacked_; }

  virtual Task<Result<void>> Flush() = 0;
  // Fails when the connection cannot be taken over (a reply is already under way).
  virtual Task<Result<void>> Hijack() = 0;
  virtual Task<Result<void>> WriteRaw(std::span<const std::byte> bytes) = 0;

 protected:
  Fields header_;
  std::string body_;
  int status_ = 0;
  bool committed_ = false;
  bool hijacked_ = false;
};

// One request in flight: the request, its writer, its context (ends when the server closes)
// and the values the middlewares hand on.
struct Exchange {
  Request req;
  ResponseWriter* w = nullptr;
  Context ctx;
  std::map<std::string, std::any, std::less<>> values;

  template <class T>
  const T* Value(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};
using ExchangePtr = std::shared_ptr<Exchange>;

using Handler = std::function<Task<void>(ExchangePtr)>;
// Calls next to pass the request on, or answers it itself.
using Middleware = std::function<Task<void>(ExchangePtr, Handler next)>;

// A route table: patterns of "/"-separated segments, each a literal, a "{param}" or (last) a
// "*" that takes the rest. A literal wins over a parameter, a parameter over "*". A path that
// no pattern matches answers 404; one that matches only with other methods 405. Middlewares
// added with Use apply to the routes added after them in the same router and its children.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void Use(Middleware m);
  // method "" matches every method.
  void Handle(std::string method, std::string_view pattern, Handler h);
  void Get(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void Patch(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
  // Routes below a prefix, with middlewares of their own.
  void Route(std::string_view prefix, const std::function<void(Router&)>& build);
  // Routes at the same level with middlewares of their own.
  void Group(const std::function<void(Router&)>& build);
  // Every method at the prefix and below it.
  void Mount(std::string_view prefix, Handler h);
  // Runs before any routing, for every request (CORS).
  void UseRoot(Middleware m);

  // Whether a route for the path (any method) exists.
  bool HasPath(std::string_view rawPath) const;

  Task<void> Serve(ExchangePtr ex) const;

  struct Table;

 private:
  Router(std::shared_ptr<Table> table, std::string prefix, std::vector<Middleware> chain);
  std::shared_ptr<Table> table_;
  std::string prefix_;
  std::vector<Middleware> chain_;
};

// ---- replies ------------------------------------------------------------------------------

// The error body {"message": text}.
struct HTTPError {
  std::string Message;
};
HTTPError newError(std::string message);
const HTTPError& ErrBadRequest();      // "Body invalid"
const HTTPError& ErrUnauthorized();    // "Unauthorized"
const HTTPError& ErrNotFound();        // "Resource not found"
const HTTPError& ErrRequestTimeout();  // "Timeout"

// The JSON text as the interface writes it: "<", ">" and "&" as \u003c, \u003e, \u0026.
std::string EncodeJSON(const nlohmann::ordered_json& value);
std::string QuoteJSON(std::string_view text);
// A JSON reply: "Content-Type: application/json", the status, the text and a line feed.
void RenderJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// The same for JSON text that is already encoded (it gets the same escaping).
void RenderJSONText(ResponseWriter& w, int status, std::string_view json);
void RenderError(ResponseWriter& w, int status, const HTTPError& err);
// "Content-Type: text/plain; charset=utf-8".
void RenderPlain(ResponseWriter& w, int status, std::string_view text);
void NoContent(ResponseWriter& w);
// Decodes the body as JSON; nothing when it is not JSON.
std::optional<nlohmann::ordered_json> DecodeJSON(const Request& req);
std::optional<nlohmann::ordered_json> DecodeJSON(std::string_view body);

// `getEscapeParam`: the raw path segment percent-decoded as a path segment; a segment that does
// not decode is used raw.
std::string getEscapeParam(const Request& req, std::string_view name);

}  // namespace zelk::web
