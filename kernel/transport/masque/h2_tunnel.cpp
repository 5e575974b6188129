/*
 * Opens an IP tunnel as a single CONNECT request on a new HTTP/2 client session. The URI is parsed
 * before the connection is touched; then the session starts, the request goes out and the response
 * status decides the outcome. On success the stream is wrapped as a packet connection and returned
 * together with its session.
 */
#include "kernel/transport/masque/h2_tunnel.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/transport/masque/uri.h"

namespace zelk::masque {

netio::Task<Result<H2Tunnel>> ConnectTunnelH2(netio::ConnPtr conn, std::string uriText) {
  auto uri = ParseTunnelURI(uriText);
  if (!uri) co_return Fail(uri.error());
  mux::H2Options options;
  options.require_ok = false;  // the status is judged here
  options.label = "connect-ip";
  options.ping_interval = std::chrono::seconds(30);  // a dead path is noticed, and the tunnel ends
  auto session = mux::StartHttp2(conn, mux::Role::kClient, options, co_await boost::asio::this_coro::executor);
  if (!session) {
    co_return Failf("failed to dial connect-ip over HTTP/2: {}",
                    Errorf("connect-ip: failed to create client connection: {}", session.error()));
  }
  // Method and authority only (a classic CONNECT), then the service's headers.
  const mux::Headers headers = {{":method", "CONNECT"},
                                {":authority", AuthorityWithPort(*uri)},
                                {"cf-connect-proto", std::string(kConnectIPProtocolH2)},
                                {"pq-enabled", "false"}};
  auto stream = (*session)->Request(headers);
  // Shared exit for failures once the session exists; it reads *session, so a failed StartHttp2
  // has to be reported without it.
  auto fail = [&](Error e) -> Result<H2Tunnel> {
    (*session)->Close();
    // A substring search, because the callers have already put their own prefix before the
    // underlying error.
    if (e.Message().find("tls: access denied") != std::string::npos) {
      return Fail(Error(
          "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service"));
    }
    return Failf("failed to dial connect-ip over HTTP/2: {}", e);
  };
  if (!stream) co_return fail(Errorf("connect-ip: failed to send request: {}", stream.error()));
  auto head = co_await (*stream)->Head();
  if (!head) co_return fail(Errorf("connect-ip: failed to send request: {}", head.error()));
  const std::string* status = mux::FindHeader(*head, ":status");
  // An absent or non-numeric status becomes 0 and is refused by the range check below.
  const int code = status ? std::atoi(status->c_str()) : 0;
  if (code < 200 || code > 299) {
    (void)(*stream)->Close();
    co_return fail(Errorf("connect-ip: server responded with {}", code));
  }
  // One HTTP/2 stream serves as both request body and response body.
  auto ip = std::make_shared<StreamIpConn>(std::make_shared<DatagramStream>(*stream, *stream));
  // Another 2xx, such as 204, gets this far but is still refused, with a different message from a
  // 403.
  if (code != 200) {
    (void)ip->Close();
    (*session)->Close();
    co_return Failf("failed to dial connect-ip: {}", Error(std::to_string(code)));
  }
  co_return H2Tunnel{std::move(*session), std::move(ip)};
}

}  // namespace zelk::masque
