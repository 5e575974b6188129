// A CONNECT-IP tunnel over HTTP/3 (RFC 9484 with HTTP datagrams, RFC 9297): an extended CONNECT
// with the service's protocol token on a request stream, IP packets in datagrams of that
// request with context ID 0, and the full tunnel's routes advertised in a capsule. Used from the
// QUIC connection's strand, like the HTTP/3 client beneath it.
#pragma once

#include <memory>
#include <string>

#include "kernel/transport/masque/ipconn.h"
#include "kernel/transport/quic/http3/client.h"

namespace zelk::masque {

// The service's extended CONNECT protocol and its extra HTTP/3 setting.
inline constexpr std::string_view kConnectIPProtocol = "cf-connect-ip";
inline constexpr uint64_t kServiceSetting = 0x276;

// The smallest IP packet a tunnel must carry: the least MTU of an IPv4 link (RFC 791).
inline constexpr size_t kMinTunnelPacket = 68;

class H3IpConn final : public IpConn {
 public:
  H3IpConn(std::shared_ptr<quic::http3::RequestStream> stream, std::shared_ptr<quic::Connection> conn)
      : stream_(std::move(stream)), conn_(std::move(conn)) {}
  Result<void> Close() override;
  // Datagrams of other contexts and payloads that are not IP packets are skipped.
  netio::Task<Result<std::vector<uint8_t>>> ReadPacket() override;
  netio::Task<Result<std::optional<std::vector<uint8_t>>>> WritePacket(std::span<uint8_t> packet) override;
  // The connection's datagram room less the quarter stream ID and the context ID in front of
  // the packet (RFC 9297 section 2.1, RFC 9484 section 6); it grows with the QUIC path.
  size_t MaxPacketSize() const override;
  // Writes capsules on the request stream.
  netio::Task<Result<void>> AdvertiseRoutes(const std::vector<IPRange>& routes);

 private:
  std::shared_ptr<quic::http3::RequestStream> stream_;
  std::shared_ptr<quic::Connection> conn_;
  bool closed_ = false;
};

struct H3Tunnel {
  std::shared_ptr<quic::http3::Client> client;
  std::shared_ptr<H3IpConn> conn;
};

// The tunnel on an established QUIC connection (ALPN "h3", datagrams on). Errors: the URI's;
// "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare
// Access service" when the server refused the TLS login; "failed to dial connect-ip: %v" for
// every other failure, a status other than 200 among them, and datagrams too small for an IP
// packet of kMinTunnelPacket bytes.
netio::Task<Result<H3Tunnel>> ConnectTunnel(std::shared_ptr<quic::Connection> conn, std::string uri);

}  // namespace zelk::masque
