/*
 * Serves Snell requests on the connections that the security layer hands over. New checks the
 * configuration and freezes it in Settings, which the connections share. HandleConn removes the
 * disguise, wraps the stream with the key and calls HandleRequest in a loop. The command selects a
 * pong, a TCP relay or a UDP loop, and the returned flag tells whether another request may follow.
 * Requests on one connection run strictly in turn, because they use the same stream.
 */
#include "kernel/listener/snell/snell.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/utils/text.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/listener/security/security.h"
#include "kernel/listener/snell/packet.h"
#include "kernel/listener/snell/request_conn.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/simple-obfs/http.h"
#include "kernel/transport/simple-obfs/tls.h"
#include "kernel/transport/snell/server.h"
#include "kernel/transport/snell/udp.h"

namespace zelk::listener::snell {
namespace {

using zelk::listener::inbound::Additions;
using zelk::snell::SnellPtr;

// A client must have sent its first request by then.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// The part of ServerConfig that connections need, copied so that it does not depend on the
// caller's object and is read-only once shared.
struct Settings {
  std::vector<std::byte> psk;
  int version = 4;
  bool udp = false;
  std::string obfs;
};
using SettingsPtr = std::shared_ptr<const Settings>;

netio::ConnPtr Deobfuscated(const std::string& mode, netio::ConnPtr raw) {
  if (mode == "http") return zelk::obfs::NewHTTPObfsServer(std::move(raw));
  if (mode == "tls") return zelk::obfs::NewTLSObfsServer(std::move(raw));
  return raw;
}

api::MetadataPtr MetadataOf(api::NetWork network, const std::string& host, uint16_t port, const netio::Conn& stream,
                            const std::string& clientID, const Additions& additions) {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = network;
  m->Type = api::Type::Snell;
  m->DstPort = port;
  if (auto ip = netio::ParseIP(host)) {
    m->DstIP = api::Unmap(*ip);
  } else {
    m->Host = host;
  }
  inbound::WithSrcAddr(stream.RemoteAddr())(*m);
  inbound::WithInAddr(stream.LocalAddr())(*m);
  inbound::ApplyAdditions(*m, additions);
  // The client's own ID names the user even behind a layer that named one.
  if (!clientID.empty()) inbound::WithInUser(clientID)(*m);
  return m;
}

netio::Task<Result<bool>> HandleTCP(SnellPtr stream, zelk::snell::Request request, bool reuse, api::TunnelPtr tunnel,
                                    const Additions& additions) {
  auto metadata = MetadataOf(api::NetWork::TCP, request.host, request.port, *stream, request.client_id, additions);
  auto conn = std::make_shared<RequestConn>(stream, reuse, co_await boost::asio::this_coro::executor);
  co_await tunnel->HandleTCPConn(conn, std::move(metadata));
  // The next request starts once this one's answer is complete.
  co_await conn->Closed();
  // This is true even if Finish had to close the stream after a failed error reply; reading the
  // next request then fails, which ends the loop in HandleConn.
  co_return reuse;
}

// Accepts the association with the tunnel byte, then takes each Read as one whole datagram until
// the client ends the stream. The replies do not pass through here: the tunnel sends them by way
// of Packet::WriteBack, which shares the association.
netio::Task<Result<void>> HandleUDP(SnellPtr stream, std::string clientID, api::TunnelPtr tunnel,
                                    const Additions& additions) {
  static constexpr std::array<std::byte, 1> kAccepted{std::byte{zelk::snell::kReplyTunnel}};
  if (auto w = co_await stream->Write(kAccepted); !w) co_return Fail(w.error());
  auto association = std::make_shared<Association>();
  association->stream = stream;
  association->strand = co_await boost::asio::this_coro::executor;
  // The tunnel keys its flows by this address's text: one flow table entry per association.
  association->key = netio::Addr::FromFqdn(std::string(api::String(api::Type::Snell)), utils::NewUUIDV4().String(), 0);
  std::vector<std::byte> buf(zelk::snell::kMaxDatagram);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) {
      // End of file and the client's empty chunk are both a normal end; other read errors are
      // passed on.
      if (n.error().Kind() == ErrorKind::kEof || zelk::shadowaead::IsZeroChunk(n.error())) co_return Result<void>{};
      co_return Fail(n.error());
    }
    auto request = zelk::snell::ParseUDPRequest(std::span(buf).first(*n));
    // One malformed datagram ends the whole association, and with it the connection.
    if (!request) co_return Fail(request.error());
    // A named destination stays a name. WriteBack falls back on this value when the tunnel gives
    // no source, and as the reply encoder takes only IP addresses, such a reply fails.
    netio::Addr destination = request->ip ? netio::Addr::FromIP("udp", *request->ip, request->port)
                                          : netio::Addr::FromFqdn("udp", request->host, request->port);
    // The IP is turned into text because MetadataOf takes a string and parses it back.
    auto metadata = MetadataOf(api::NetWork::UDP, request->ip ? request->ip->to_string() : request->host, request->port,
                               *stream, clientID, additions);
    // The packet gets its own copy of the payload, since the next Read refills buf while the
    // tunnel may still hold the packet.
    auto packet = std::make_shared<Packet>(
        association, std::vector<std::byte>(request->payload.begin(), request->payload.end()), std::move(destination));
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
}

// Serves one request; whether the connection carries another one.
netio::Task<Result<bool>> HandleRequest(SnellPtr stream, const Settings& settings, api::TunnelPtr tunnel,
                                        const Additions& additions) {
  // The deadline set in HandleConn covers only the first request: it is lifted below once that has
  // been read, so relays and later requests on a reused connection are not cut off by it.
  auto request = co_await zelk::snell::ReadRequest(*stream);
  if (!request) co_return Fail(request.error());
  (void)stream->SetReadDeadline(netio::kNoDeadline);
  switch (request->command) {
    case zelk::snell::kCommandPing: {
      static constexpr std::array<std::byte, 1> kPong{std::byte{zelk::snell::kReplyPong}};
      (void)co_await stream->Write(kPong);
      co_return false;
    }
    case zelk::snell::kCommandConnect:
      co_return co_await HandleTCP(stream, std::move(*request), false, std::move(tunnel), additions);
    // Differs from the plain connect only in the reuse flag, which makes RequestConn end the
    // response with a chunk rather than by closing the stream.
    case zelk::snell::kCommandConnectV2:
      co_return co_await HandleTCP(stream, std::move(*request), true, std::move(tunnel), additions);
    case zelk::snell::kCommandUDP: {
      if (!settings.udp) co_return Fail(Error("snell UDP is disabled"));
      auto r = co_await HandleUDP(stream, std::move(request->client_id), std::move(tunnel), additions);
      if (!r) co_return Fail(r.error());
      // The association has used the stream up to its end, so no request can follow.
      co_return false;
    }
    default:
      co_return Failf("snell unknown command: {}", request->command);
  }
}

// Arguments by value: the connection outlives the accept loop.
netio::Task<void> HandleConn(api::TunnelPtr tunnel, SettingsPtr settings, std::shared_ptr<const Additions> additions,
                             netio::ConnPtr raw) {
  (void)raw->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  // The user the JLS or ShadowTLS layer authenticated; a client ID replaces it.
  if (auto user = security::LayerUser(raw)) {
    // The list is shared with other connections and const, so the user is added to a copy that
    // belongs to this connection alone.
    auto mine = std::make_shared<Additions>(*additions);
    mine->push_back(inbound::WithInUser(*user));
    additions = std::move(mine);
  }
  // The disguise is the outer layer and comes off before the Snell stream is read. The stream gets
  // a copy of the raw pointer, which is needed again for the close at the end.
  auto stream = zelk::snell::ServerStreamConn(Deobfuscated(settings->obfs, raw), settings->psk, settings->version);
  // A failed request ends the connection without an answer.
  for (;;) {
    // Settings and additions go down by reference; they stay valid because this frame holds both
    // pointers until the loop is over.
    auto reuse = co_await HandleRequest(stream, *settings, tunnel, *additions);
    if (!reuse || !*reuse) break;
  }
  (void)stream->Close();
  (void)raw->Close();
}

// The pieces of a ","-joined list, trimmed, without blank ones.
std::vector<std::string> AddressesOf(const std::string& list) {
  // For example "a, ,b " gives "a" and "b".
  std::vector<std::string> out;
  for (const std::string& piece : listener::common::SplitAddressList(list)) {
    const std::string_view a = utils::TrimSpace(piece);
    if (!a.empty()) out.emplace_back(a);
  }
  return out;
}

}  // namespace

// No socket is opened until every check on the configuration has passed.
Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, const ServerConfig& config,
                                      api::TunnelPtr tunnel, Additions additions) {
  auto settings = std::make_shared<Settings>();
  settings->version = config.Version == 0 ? 4 : config.Version;
  // With 0 already replaced by 4, the values 1 to 5 pass, while 6 or -1 is refused.
  if (settings->version < 1 || settings->version > 5) {
    return Failf("snell inbound version {} is not supported", settings->version);
  }
  if (config.Psk.empty()) return Fail(Error("snell inbound requires psk"));
  if (!config.ObfsMode.empty() && config.ObfsMode != "tls" && config.ObfsMode != "http") {
    return Failf("snell inbound obfs mode error: {}", config.ObfsMode);
  }
  const auto psk = std::as_bytes(std::span(config.Psk));
  settings->psk.assign(psk.begin(), psk.end());
  settings->udp = config.UDP;
  settings->obfs = config.ObfsMode;
  const auto addresses = AddressesOf(config.Listen);
  // Having no address to listen on is not an error: the caller gets a Listener without sockets,
  // though a bad version, key or mode has already failed above.
  if (addresses.empty())
    return std::make_shared<Listener>(std::vector<std::shared_ptr<listener::common::StreamListener>>{});
  std::string listen;
  // ServeSecured takes a single string, so the trimmed pieces are joined again: "a" and "b" become
  // "a,b".
  for (const std::string& a : addresses) listen += (listen.empty() ? "" : ",") + a;
  // The callback holds the tunnel and the settings by pointer and passes copies to each
  // HandleConn, so a running connection keeps them alive by itself. Its additions parameter is the
  // list ServeSecured supplies, not the one moved in here.
  return security::ServeSecured(
      lc, listen, config.Security, tunnel, std::move(additions), "SNELL",
      [tunnel, settings = SettingsPtr(settings)](netio::ConnPtr conn, std::shared_ptr<const Additions> additions) {
        return HandleConn(tunnel, settings, std::move(additions), std::move(conn));
      });
}

}  // namespace zelk::listener::snell
