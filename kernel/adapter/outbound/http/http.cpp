/*
 * Opens TCP tunnels by sending a CONNECT request to an HTTP proxy and judging its answer. NewHttp
 * prepares the TLS settings and base options; DialContext then leaves connecting to the shared
 * plain-proxy code and gives it StreamConnContext as the step to run on the new connection. That
 * step adds TLS if configured, ties the connection to the context, and runs the handshake, which
 * builds the request and reads the response head. The result is a buffered connection, so tunnel
 * bytes that arrive together with the head aren't lost.
 */
#include "kernel/adapter/outbound/http/http.h"

#include <algorithm>

#include <fmt/format.h>

#include "kernel/adapter/outbound/plainproxy/plainproxy.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/net/context.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::outbound {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Names are compared exactly as written: "host" does not replace "Host".
void SetHeader(HeaderList& headers, const std::string& name, std::string value) {
  // A replaced header keeps its place in the list; a new name goes to the end.
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
  if (it == headers.end()) {
    headers.emplace_back(name, std::move(value));
  } else {
    it->second = std::move(value);
  }
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Members are initialised in the order the class declares them, so user_ and pass_ are copied
// before option is moved into option_. Declaring option_ ahead of them would leave both to be read
// from a moved-from object.
Http::Http(BaseOption base, HttpOption option, std::shared_ptr<const ca::TLSConfig> tlsConfig)
    : Base(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tls_config_(std::move(tlsConfig)),
      option_(std::move(option)) {
  dialer_ = option_.NewDialer(DialOptions());
}

Result<std::shared_ptr<Http>> NewHttp(HttpOption option) {
  // The server name falls back to the proxy's own host when no SNI is given. Unusable TLS
  // settings, such as a malformed fingerprint, fail here and not at the first dial.
  auto tlsConfig = plainproxy::TLSConfigOf(option, option.SNI.empty() ? option.Server : option.SNI);
  if (!tlsConfig) return Fail(std::move(tlsConfig.error()));
  auto base = plainproxy::MakeBaseOption(option, option.Name, option.Server, option.Port, api::AdapterType::Http,
                                         /*udp=*/false);
  return std::make_shared<Http>(std::move(base), std::move(option), std::move(*tlsConfig));
}

api::ProxyInfo Http::ProxyInfo() const { return plainproxy::ProxyInfoOf(*this, option_); }

netio::Task<Result<api::ConnPtr>> Http::DialContext(Context ctx, api::MetadataPtr metadata) {
  return plainproxy::Dial(std::move(ctx), std::move(metadata), *this, dialer_,
                          [this](Context ctx, netio::ConnPtr c, api::MetadataPtr metadata) {
                            // The callback holds a plain this pointer, so the adapter has to stay
                            // alive until the dial has finished.
                            return StreamConnContext(std::move(ctx), std::move(c), std::move(metadata));
                          });
}

netio::Task<Result<netio::ConnPtr>> Http::StreamConnContext(Context ctx, netio::ConnPtr c, api::MetadataPtr metadata) {
  // A null config means plain TCP to the proxy.
  if (tls_config_) {
    auto secured = co_await plainproxy::ClientTLS(ctx, std::move(c), tls_config_, addr_);
    if (!secured) co_return secured;
    c = std::move(*secured);
  }
  // done must be awaited on success and failure alike before returning. It gets a pointer to the
  // result, so it can still replace it, for instance when the context ends during the handshake.
  auto done = net::SetupContextForConn(ctx, c);
  auto tunnel = co_await shakeHandContext(ctx, c, std::move(metadata));
  co_await done(&tunnel);
  co_return tunnel;
}

Result<std::string> Http::ConnectRequest(const std::string& target) const {
  HeaderList headers = {
      {"User-Agent", std::string(kConnectUserAgent)}, {"Proxy-Connection", "Keep-Alive"}, {"Host", target}};
  // Later entries win: configured headers override the defaults, and credentials override a
  // configured Proxy-Authorization. A configured Host changes only that header, as the request
  // line keeps the real target.
  for (const auto& [name, value] : option_.Headers) SetHeader(headers, name, value);
  // Both parts are required; a user name with an empty password sends no authorisation. For
  // example, "user" and "pass" give "Basic dXNlcjpwYXNz".
  if (!user_.empty() && !pass_.empty()) {
    SetHeader(headers, "Proxy-Authorization",
              "Basic " + convert::EncodeBase64(user_ + ":" + pass_, convert::Alphabet::kStd, true));
  }
  if (HasLineBreak(target)) return Failf("invalid CONNECT target {:?}", target);
  std::string out = fmt::format("CONNECT {} HTTP/1.1\r\n", target);
  for (const auto& [name, value] : headers) {
    // Runs over the merged list, so it covers configured headers and the values set here alike.
    if (HasLineBreak(name) || HasLineBreak(value)) return Failf("invalid header field {:?}", name);
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  }
  out += "\r\n";
  return out;
}

netio::Task<Result<netio::ConnPtr>> Http::shakeHandContext(Context, netio::ConnPtr c, api::MetadataPtr metadata) {
  auto request = ConnectRequest(metadata->RemoteAddress());
  if (!request) co_return Fail(std::move(request.error()));
  if (auto w = co_await c->Write(std::as_bytes(std::span(*request))); !w) co_return Fail(std::move(w.error()));

  // Bytes the proxy sends behind the head belong to the tunnel: the buffered connection keeps them.
  auto buffered = net::NewBufferedConn(c);
  auto head = co_await ws::ReadResponseHead(*buffered);
  if (!head) co_return Fail(std::move(head.error()));
  const int code = head->status;
  // Only 200 opens the tunnel; another 2xx code such as 204 ends in the general error below.
  if (code == 200) co_return netio::ConnPtr(std::move(buffered));
  if (code == 407) co_return Fail(Error("HTTP need auth"));
  if (code == 405) co_return Fail(Error("CONNECT method not allowed by proxy"));
  if (code < 500) co_return Failf("can not connect remote err code: {}", code);
  // From 500 up the proxy's own status text becomes the error, for example "502 Upstream Gone".
  co_return Fail(Error(head->status_text));
}

}  // namespace zelk::outbound
