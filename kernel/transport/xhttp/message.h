// The HTTP request and response as the XHTTP layers see them, independent of the HTTP
// version that carries them, with the URL, query and cookie codings they need.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/ws/config.h"

namespace zelk::xhttp {

// Header values under canonical names (see ws::CanonicalHeaderKey); a few browser names are
// kept as written.
using Header = ws::Header;

std::string HeaderGet(const Header& h, std::string_view name);
void HeaderSet(Header& h, std::string_view name, std::string value);

// Decoded query: every key with its values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>>;
Values ParseQuery(std::string_view raw);
// Keys sorted, each "key=value" percent-escaped, joined by "&".
std::string EncodeQuery(const Values& v);

struct URL {
  std::string Scheme = "https";
  std::string Host;
  std::string Path;
  std::string RawQuery;

  std::string String() const;      // scheme://host/path?query
  std::string RequestURI() const;  // path?query
};

// Parses an absolute URL or a request target ("/p?q"); a text that is neither fails.
Result<URL> ParseURL(std::string_view text);

struct Cookie {
  std::string Name;
  std::string Value;
};
// The cookies of Cookie header lines, in order.
std::vector<Cookie> ParseCookies(const Header& h);
// Adds one cookie to the request's Cookie line ("; " between cookies).
void AddCookie(Header& h, const Cookie& c);

struct Request {
  std::string Method;
  URL Url;
  std::string Host;  // Host header / authority
  Header Headers;
  // A body sent whole (posts) ...
  std::optional<std::string> Body;
  // ... or streamed: read until its end of stream. Owned by the request.
  netio::ConnPtr BodyStream;
  // Server side: the peer ("ip:port") and the connection's local address.
  std::string RemoteAddr;
  std::optional<netio::Addr> LocalAddr;
  // Server side: the declared body length, -1 when unknown.
  int64_t ContentLength = -1;
  // Server side: closed when the client is gone (its stream reset, its connection closed);
  // absent when only the body's reads can tell.
  std::shared_ptr<notify::Signal> Gone;

  bool HasBody() const { return Body.has_value() || BodyStream != nullptr; }
};

struct Response {
  int Status = 0;
  std::string StatusLine;  // "200 OK"
  Header Headers;
  netio::ConnPtr Body;  // read until end of stream; Close ends the exchange
};

// "404 Not Found" for 404.
std::string StatusLine(int status);

}  // namespace zelk::xhttp
