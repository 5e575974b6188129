/*
 * Opens an IP tunnel over an HTTP/3 client and moves packets through it as datagrams.
 * ConnectTunnel creates the client, lets DialConnectIP check the peer's settings and send the
 * request, then makes sure packets fit, advertises routes and accepts only status 200. The
 * resulting H3IpConn shares one closed_ flag between reading, writing and closing; it has no lock,
 * so its calls must not run in parallel.
 */
#include "kernel/transport/masque/h3_tunnel.h"

#include <fmt/format.h>

#include "kernel/common/log/log.h"
#include "kernel/transport/masque/packet.h"
#include "kernel/transport/masque/uri.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::masque {
namespace {

constexpr uint64_t kH3NoError = 0x100;
// The reason phrase of a 2xx status (RFC 9110 section 15.3).
std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 201:
      return "201 Created";
    case 202:
      return "202 Accepted";
    case 203:
      return "203 Non-Authoritative Information";
    default:
      return std::to_string(status);
  }
}

// Compared for equality in ConnectTunnel, so it has to match the QUIC error text to the letter.
constexpr std::string_view kAccessDenied = "CRYPTO_ERROR 0x131 (remote): tls: access denied";

struct Dialled {
  std::shared_ptr<quic::http3::RequestStream> stream;
  int status = 0;
};

netio::Task<Result<Dialled>> DialConnectIP(quic::http3::Client& client, const TunnelURI& uri) {
  // The peer's settings are awaited before the request, since extended CONNECT and datagrams may
  // be used only if the server has announced them.
  auto settings = co_await client.PeerSettings();
  if (!settings) co_return Fail(settings.error());
  if (!settings->enable_connect_protocol) co_return Fail(Error("connect-ip: server didn't enable Extended CONNECT"));
  if (!settings->h3_datagram) co_return Fail(Error("connect-ip: server didn't enable datagrams"));
  quic::http3::Request req;
  req.method = "CONNECT";
  req.scheme = "https";
  req.authority = uri.authority;
  req.path = uri.path;
  req.protocol = std::string(kConnectIPProtocol);
  req.headers = {{"capsule-protocol", "?1"}};  // and no User-Agent
  auto rs = co_await client.OpenRequest(std::move(req));
  if (!rs) co_return Failf("connect-ip: failed to send request: {}", rs.error());
  auto resp = co_await (*rs)->ReadResponse();
  if (!resp) co_return Failf("connect-ip: failed to read response: {}", resp.error());
  // Any 2xx passes here with its status kept; ConnectTunnel narrows that to 200.
  if (resp->status < 200 || resp->status > 299) {
    (*rs)->Cancel(kH3NoError);
    co_return Failf("connect-ip: server responded with {}", resp->status);
  }
  co_return Dialled{std::move(*rs), resp->status};
}

}  // namespace

Result<void> H3IpConn::Close() {
  if (closed_) return {};
  // Set before the cancel, so a read that fails because of it reports a closed tunnel. A second
  // Close does nothing.
  closed_ = true;
  stream_->Cancel(kH3NoError);
  return {};
}

size_t H3IpConn::MaxPacketSize() const {
  // On stream 4 the quarter ID is 1 and takes one byte, as does context ID 0, so 1200 bytes of
  // room leave 1198 for the packet. From stream 256 on the quarter ID needs two bytes.
  const size_t framing = quic::wire::VarintLen(stream_->StreamId() / 4) + quic::wire::VarintLen(kIPContextID);
  const size_t room = conn_->MaxDatagramPayload();
  // Guards the unsigned subtraction, which would wrap to a huge size when the room is smaller than
  // the framing.
  return room > framing ? room - framing : 0;
}

netio::Task<Result<std::vector<uint8_t>>> H3IpConn::ReadPacket() {
  for (;;) {
    if (closed_) co_return Fail(ErrTunnelClosed());
    auto d = co_await stream_->ReceiveDatagram();
    if (!d) {
      // The stream is gone for good: later reads report the closed tunnel, so its pumps end.
      const bool was = closed_;
      closed_ = true;
      co_return Fail(was ? ErrTunnelClosed() : d.error());
    }
    auto packet = DecodeIPDatagram(*d);
    if (!packet) continue;  // another context: nothing of ours
    if (auto r = CheckReceived(*packet); !r) {
      log::Debugln("dropping proxied packet: {}", r.error());
      continue;
    }
    co_return std::vector<uint8_t>(packet->begin(), packet->end());
  }
}

netio::Task<Result<std::optional<std::vector<uint8_t>>>> H3IpConn::WritePacket(std::span<uint8_t> packet) {
  if (closed_) co_return Fail(ErrTunnelClosed());
  // A packet that can't be proxied is dropped and reported as success, so one bad packet does not
  // end the caller's loop. Encoding comes afterwards, because this call gets the packet as a
  // writable span.
  if (auto r = PrepareForProxy(packet); !r) {
    log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), r.error());
    co_return std::optional<std::vector<uint8_t>>{};
  }
  const auto datagram = EncodeIPDatagram(packet);
  if (auto r = stream_->SendDatagram(std::as_bytes(std::span(datagram))); !r) co_return Fail(r.error());
  co_return std::optional<std::vector<uint8_t>>{};
}

netio::Task<Result<void>> H3IpConn::AdvertiseRoutes(const std::vector<IPRange>& routes) {
  const Bytes capsule = EncodeCapsule(static_cast<uint64_t>(CapsuleType::RouteAdvertisement), EncodeRoutes(routes));
  co_return co_await stream_->Write(std::as_bytes(std::span(capsule)));
}

netio::Task<Result<H3Tunnel>> ConnectTunnel(std::shared_ptr<quic::Connection> conn, std::string uriText) {
  auto uri = ParseTunnelURI(uriText);
  if (!uri) co_return Fail(uri.error());
  quic::http3::ClientOptions options;
  options.enable_datagrams = true;
  options.extra_settings = {{kServiceSetting, 1}};
  auto client = co_await quic::http3::Client::New(conn, options);
  if (!client) co_return Failf("failed to dial connect-ip: {}", client.error());
  auto dialled = co_await DialConnectIP(**client, *uri);
  if (!dialled) {
    // Equality matches only an error that DialConnectIP returns without a prefix, which is the one
    // from PeerSettings. Adding a prefix there would break this match.
    if (dialled.error().Message() == kAccessDenied) {
      co_return Fail(Error(
          "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service"));
    }
    co_return Failf("failed to dial connect-ip: {}", dialled.error());
  }
  auto ip = std::make_shared<H3IpConn>(dialled->stream, conn);
  // The size depends on the stream ID, so it can be checked only once the request is open. With
  // two bytes of framing, the 68-byte minimum needs 70 bytes of datagram room.
  if (const size_t largest = ip->MaxPacketSize(); largest < kMinTunnelPacket) {
    (void)ip->Close();
    co_return Failf("failed to dial connect-ip: {}",
                    Error(fmt::format("the server's datagrams carry IP packets of {} bytes at most", largest)));
  }
  if (auto r = co_await ip->AdvertiseRoutes(FullTunnelRoutes()); !r) {
    (void)ip->Close();
    co_return Fail(r.error());
  }
  // Judged after the routes are sent, so a failed write is reported ahead of an unexpected 2xx
  // status.
  if (dialled->status != 200) {
    (void)ip->Close();
    co_return Failf("failed to dial connect-ip: {}", Error(StatusText(dialled->status)));
  }
  co_return H3Tunnel{std::move(*client), std::move(ip)};
}

}  // namespace zelk::masque
