// HTTP/1.x message heads as the proxy handles them: read from a buffered connection (the
// bytes after the head stay buffered), edited, and written out again; bodies are relayed in
// the framing they came with (a length, chunks, or until the end of the stream).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/net/buffered.h"

namespace zelk::listener::http {

// Header fields in their order; names compare without regard to case.
class Header {
 public:
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Del(std::string_view name);
  // Replaces every earlier value.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// How a body is delimited on the wire.
struct Framing {
  bool chunked = false;
  std::optional<uint64_t> length;  // Content-Length when not chunked
  bool untilEOF = false;           // a response body that ends with the connection
  bool None() const { return !chunked && !untilEOF && (!length || *length == 0); }
};

struct Request {
  std::string method;
  std::string target;  // the request URI as sent
  int major = 1;
  int minor = 1;
  Header header;
  Framing framing;
  // From an absolute-form target: the scheme ("http"/"https") and the authority.
  std::string scheme;
  std::string urlHost;
  // The Host header's value when given, else urlHost.
  std::string host;
  std::string path;  // origin form for re-sending ("/" at least)
  std::string remoteAddr;
};

struct Response {
  int status = 0;
  std::string reason;
  int major = 1;
  int minor = 1;
  Header header;
  Framing framing;
  bool close = false;  // the connection ends after this response
};

inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Reads one request head; a malformed, oversized or cut-off head is an error.
netio::Task<Result<Request>> ReadRequest(net::BufferedConn& conn);
// Reads the final response head, passing over interim ones (1xx but 101 Switching Protocols);
// `head` tells that the request was HEAD (no body follows). With stopAtContinue a 100 Continue
// is returned as well (status 100, no body).
inline constexpr int kMaxInterimResponses = 16;
netio::Task<Result<Response>> ReadResponse(net::BufferedConn& conn, bool head, bool stopAtContinue = false);

// The wire form of a head.
std::string WriteRequestHead(const Request& req);
std::string WriteResponseHead(const Response& resp);

// Copies one body in its framing from src to dst.
netio::Task<Result<void>> RelayBody(net::BufferedConn& src, netio::Conn& dst, Framing framing);

// The standard reason phrase of a status code.
std::string_view StatusText(int status);

}  // namespace zelk::listener::http
