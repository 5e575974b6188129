/*
 * Serves VMess over the carrier the settings choose: plain TCP, mKCP, or mekya on top of the
 * secured listener. New validates the settings, builds one constant Service shared by all
 * connections, and gives ListenSecured the connection callback together with the functions that
 * open or wrap the carrier. HandleConn then lets the codec server accept the request, finds the
 * user's name by position, and passes the connection to the common handler according to the
 * request's command.
 */
#include "kernel/listener/sing_vmess/vmess.h"

#include <algorithm>

#include "kernel/common/utils/uuid.h"
#include "kernel/listener/security/http_transports.h"
#include "kernel/listener/security/security.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/listener/sing_vmess/carrier.h"
#include "kernel/listener/tlsmirror/tlsmirror.h"
#include "kernel/transport/vmess/codec/mux_server.h"
#include "kernel/transport/vmess/codec/server.h"

namespace zelk::listener::sing_vmess {
namespace {

namespace codec = zelk::vmess::codec;

// A client must have sent its request header by then; a connection that sends nothing holds
// no task for longer.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr int kMaxAlterID = 65535;

// names and the user list inside server are filled in the same loop in New and must keep the same
// order, since a request identifies its user only by index.
struct Service {
  codec::Server server;
  std::vector<std::string> names;  // by user position
  sing::ListenerHandlerPtr handler;
};
using ServicePtr = std::shared_ptr<const Service>;

netio::Task<void> HandleConn(ServicePtr svc, netio::ConnPtr conn) {
  (void)conn->SetReadDeadline(Clock::now() + kHandshakeTimeout);
  const netio::Addr source = conn->RemoteAddr();
  auto request = co_await svc->server.Accept(conn);
  if (!request) {
    (void)conn->Close();  // no answer a prober could tell from any other closed port
    co_return;
  }
  (void)conn->SetReadDeadline(netio::kNoDeadline);
  // The additions stay empty here because the handler was built with the listener's own; only the
  // user's name differs between connections.
  sing::ConnInfo info{{}, svc->names[(*request)->UserIndex()]};
  netio::Addr destination = (*request)->Header().dst;
  Result<void> served;
  switch ((*request)->Header().command) {
    case codec::CommandTCP:
      // The command, not the address in the header, decides the network, so it is set before the
      // handler sees the destination.
      destination.network = "tcp";
      served = co_await svc->handler->NewConnection(*request, source, std::move(destination), std::move(info));
      break;
    case codec::CommandUDP:
      destination.network = "udp";
      served = co_await svc->handler->NewPacketConnection(std::make_shared<codec::ServerPacketConn>(*request), source,
                                                          std::move(destination), std::move(info));
      break;
    case codec::CommandMux:
      // The destination in the header is ignored for a multiplexing request. The fixed mux host
      // name with port 0 takes its place.
      served = co_await svc->handler->NewConnection(
          *request, source, netio::Addr::FromFqdn("tcp", std::string(codec::kMuxCoolHost), 0), std::move(info));
      break;
    default:
      (void)conn->Close();
      co_return;
  }
  if (!served) svc->handler->NewError(served.error());
}

}  // namespace

// Settings that cannot work together are refused before any socket is opened. The order below
// matters: the tunnel is wrapped before the handler is built on it, and the ALPN list is complete
// before the listeners receive it.
Result<std::shared_ptr<Listener>> New(inbound::ListenConfig& lc, api::TunnelPtr tunnel, inbound::Additions additions,
                                      const ServerConfig& config) {
  if (config.Mekya) {
    if (config.MKCP) return Fail(Error("mkcp-config is unavailable in mekya"));
    if (!config.WsPath.empty() || !config.GrpcServiceName.empty())
      return Fail(Error("ws and grpc are unavailable in mekya"));
  }
  if (config.Users.empty()) return Fail(Error("vmess: no users"));
  if (additions.empty()) additions = inbound::DefaultAdditions("VMESS");
  std::vector<codec::User> users;
  std::vector<std::string> names;
  bool legacy = false;
  for (const User& u : config.Users) {
    if (u.AlterID < 0 || u.AlterID > kMaxAlterID) return Failf("vmess: alterId {} out of range", u.AlterID);
    users.push_back(codec::NewUser(utils::UUIDMap(u.UUID), u.AlterID));
    names.push_back(u.Username);
    // One user with a nonzero alterId turns legacy on for the whole server: alterIds 0, 0 and 4
    // give true, while 0 and 0 give false.
    legacy = legacy || u.AlterID > 0;
  }
  // With TLSMirror the handler's connections pass the layer first: it answers the enrolment
  // checks of its clients.
  api::TunnelPtr handled = tunnel;
  // Only the handler gets the wrapped tunnel; ListenSecured below is still given the original one.
  if (config.TLS.TLSMirror.Enabled()) {
    auto wrapped = tlsmirror::WrapTunnel(tunnel, config.TLS.TLSMirror);
    if (!wrapped) return Fail(wrapped.error());
    handled = std::move(*wrapped);
  }
  auto svc = std::make_shared<Service>(Service{codec::Server(std::move(users), legacy), std::move(names),
                                               sing::ListenerHandler::New({handled, api::Type::Vmess, additions})});
  // The handler applies the listener's additions.
  config::TLSServer tls = config.TLS;
  // The first enabled layer in this order is the one named in the error, so with both ShadowTLS
  // and JLS on the message says ShadowTLS.
  if (config.MKCP) {
    // These layers take over a TCP handshake with a real site.
    const char* tcpOnly = tls.ShadowTLS.Enable ? "ShadowTLS"
                          : tls.ResTLS.Enable  ? "Restls"
                          : tls.JLS.Enable     ? "JLS"
                                               : nullptr;
    if (tcpOnly != nullptr) return Failf("{} only supports TCP transports", tcpOnly);
  }
  for (auto& proto : security::TransportALPN(config.WsPath, config.GrpcServiceName))
    tls.ALPN.push_back(std::move(proto));
  security::OpenCarrier open;
  if (config.MKCP) {
    // lc is captured by reference and must outlive each call of open, while the mKCP settings are
    // copied.
    open = [&lc, kcp = *config.MKCP](const std::string& addr) { return ListenMKCP(lc, addr, kcp); };
  }
  security::WrapCarrier outer;
  if (config.Mekya) {
    for (const char* proto : {"http/1.1", "h2"}) {
      // Missing protocols go to the front one after the other, so h2 ends up first when both are
      // added: an empty list becomes h2, http/1.1. A list that holds only h2 becomes http/1.1, h2,
      // because an entry already present keeps its place.
      if (std::ranges::find(tls.ALPN, proto) == tls.ALPN.end()) tls.ALPN.insert(tls.ALPN.begin(), proto);
    }
    // The executor and the mekya settings are copied, so this function needs neither lc nor config
    // when it is called with the secured listener.
    outer = [ex = lc.Executor(), mekya = *config.Mekya](std::shared_ptr<netio::TcpListener> secured) {
      return ListenMekya(ex, std::move(secured), mekya);
    };
  }
  auto listeners = security::ListenSecured(lc, config.Listen, tls, tunnel,
                                           security::WithHTTPTransports(config.WsPath, config.GrpcServiceName,
                                                                        [svc = ServicePtr(svc)](netio::ConnPtr conn) {
                                                                          return HandleConn(svc, std::move(conn));
                                                                        }),
                                           open, outer);
  if (!listeners) return Fail(listeners.error());
  return std::make_shared<Listener>(std::move(*listeners));
}

}  // namespace zelk::listener::sing_vmess
