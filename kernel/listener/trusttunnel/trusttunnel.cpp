/*
 * Turns one record into running sockets in two stages: every check on keys, client authentication
 * and ECH comes first, so a refused record opens nothing, and only then are the TCP listeners and
 * the HTTP/3 sockets opened. Both carriers share one TLS configuration and one handler object,
 * which forwards flows with their user to the common handler. The listener object is filled as
 * sockets open, so a failure halfway is undone by calling its Close.
 */
#include "kernel/listener/trusttunnel/trusttunnel.h"

#include <cctype>

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/common/packet_servers.h"
#include "kernel/listener/security/quic_tls.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/transport/trusttunnel/server.h"

namespace zelk::listener::trusttunnel {
namespace {

namespace tt = zelk::trusttunnel;

// Flows to the common handler, with the user the request proved.
class TunnelHandler final : public tt::Handler {
 public:
  explicit TunnelHandler(sing::ListenerHandlerPtr h) : h_(std::move(h)) {}
  netio::Task<void> NewConnection(netio::ConnPtr conn, netio::Addr source, netio::Addr destination,
                                  std::string user) override {
    (void)co_await h_->NewConnection(std::move(conn), std::move(source), std::move(destination),
                                     sing::ConnInfo{{}, std::move(user)});
  }
  // The packet connection is wrapped first because the common handler is given the enhanced form.
  netio::Task<void> NewPacketConnection(netio::PacketConnPtr pc, netio::Addr source, netio::Addr destination,
                                        std::string user) override {
    (void)co_await h_->NewPacketConnection(packet::NewEnhancePacketConn(std::move(pc)), std::move(source),
                                           std::move(destination), sing::ConnInfo{{}, std::move(user)});
  }

 private:
  sing::ListenerHandlerPtr h_;
};

}  // namespace

// An entry counts by its prefix, so {"TCP4", "udp"} sets both flags. A non-empty list without
// either prefix sets neither, and New then returns a listener with no sockets.
Networks NetworksOf(const std::vector<std::string>& network) {
  if (network.empty()) return {true, false};
  Networks n;
  for (std::string e : network) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (char& c : e) c = char(std::tolower(uint8_t(c)));
    if (e.starts_with("tcp")) n.tcp = true;
    if (e.starts_with("udp")) n.udp = true;
  }
  return n;
}

// Harmless after an explicit Close, which leaves nothing behind to close again.
Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->LocalAddr().String());
  if (udp_) {
    for (auto& a : udp_->AddrList()) out.push_back(std::move(a));
  }
  return out;
}

// Goes on past failures so that one bad close does not leave the rest open; of several errors the
// last is returned. Services end before the TCP listeners they were started on. The members are
// emptied on the way, so a second call does nothing and succeeds.
Result<void> Listener::Close() {
  Result<void> last;
  for (auto& s : services_) {
    if (auto r = s->Close(); !r) last = r;
  }
  services_.clear();
  if (udp_) {
    if (auto r = std::exchange(udp_, nullptr)->Close(); !r) last = r;
  }
  for (auto& l : listeners_) {
    if (auto r = l->Close(); !r) last = r;
  }
  listeners_.clear();
  return last;
}

Result<std::shared_ptr<Listener>> Listener::New(const zelk::listener::inbound::ListenConfig& lc,
                                                config::TrustTunnelServer record, api::TunnelPtr tunnel,
                                                zelk::listener::inbound::Additions additions) {
  const bool hasCertificate = !record.Certificate.empty() && !record.PrivateKey.empty();
  config::TLSServer keys{
      record.Certificate, record.PrivateKey, record.ClientAuthType, record.ClientAuthCert, record.EchKey, {}, {}};
  // The loader is made only to prove that the pair loads and is then dropped; the certificate that
  // is served comes from QuicServerTLS below.
  if (hasCertificate) {
    if (auto loader = ca::NewTLSKeyPairLoader(record.Certificate, record.PrivateKey); !loader) {
      return Fail(loader.error());
    }
  }
  auto policy = security::LoadedClientAuthPolicy(keys);
  if (!policy) return Fail(policy.error());
  if (additions.empty()) additions = zelk::listener::inbound::DefaultAdditions("TRUSTTUNNEL");
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::TrustTunnel, additions});
  // Comes after the client authentication policy is read, so a record with both faults reports the
  // policy error.
  if (!hasCertificate) return Fail(Error("disallow using TrustTunnel without certificates config"));
  const Networks nets = NetworksOf(record.Network);
  if (!keys.EchKey.empty()) return Fail(Error("ech-key is unavailable in this kernel's trusttunnel inbound"));
  if (*policy != ca::ClientAuthType::kNoClientCert) {
    return Fail(Error("client-auth is unavailable in this kernel's trusttunnel inbound"));
  }
  // The same checks and certificate as the QUIC servers; the TCP side offers no protocol list,
  // so the client's HTTP/2 is told by its preface.
  auto tls = security::QuicServerTLS(keys, {});
  if (!tls) return Fail(tls.error());
  // A copy, so that clearing the protocol list leaves the configuration returned by QuicServerTLS
  // untouched.
  auto config = std::make_shared<tls::ServerConfig>(**tls);
  config->alpn.clear();

  auto out = std::make_shared<Listener>();
  // The record is moved from here on; the code below must read out->config_.
  out->config_ = std::move(record);
  auto serving = std::make_shared<TunnelHandler>(handler);
  for (const std::string& addr : listener::common::SplitAddressList(out->config_.Listen)) {
    if (!nets.tcp) continue;
    // Each address gets a strand of its own, shared by its listener and the service on it.
    const auto strand = NewStrandOf(lc.Executor());
    zelk::listener::inbound::ListenConfig onStrand(strand, lc.RouteMark());
    auto l = onStrand.Listen(Context::Background(), "tcp", addr);
    if (!l) {
      (void)out->Close();
      return Fail(l.error());
    }
    // Stored before the service starts, so that Close also reaches this socket when Start fails.
    out->listeners_.push_back(*l);
    auto service = std::make_unique<tt::Service>(tt::ServiceOptions{out->config_.Users, serving});
    if (auto r = service->Start(strand, *l, config); !r) {
      (void)out->Close();
      return Fail(r.error());
    }
    out->services_.push_back(std::move(service));
  }
  if (nets.udp) {
    // Congestion control, window and BBR profile are passed only here; the TCP services leave them
    // at their defaults.
    tt::ServiceOptions options{out->config_.Users, serving, out->config_.CongestionController, out->config_.CWND,
                               out->config_.BBRProfile};
    std::shared_ptr<const tls::ServerConfig> shared = config;
    auto servers = listener::common::PacketServers::Open(
        lc, out->config_.Listen, "TrustTunnel",
        [options,
         shared](netio::PacketConnPtr pc) -> netio::Task<Result<std::shared_ptr<listener::common::PacketServer>>> {
          // One service per UDP socket. The options and TLS configuration are captured by value,
          // so the callback does not depend on this function's locals.
          auto service = std::make_shared<tt::Service>(options);
          if (auto r = co_await service->StartHTTP3(std::move(pc), shared); !r) co_return Fail(r.error());
          co_return listener::common::ServerOf(std::move(service));
        });
    if (!servers) {
      (void)out->Close();
      return Fail(servers.error());
    }
    out->udp_ = std::move(*servers);
  }
  return out;
}

}  // namespace zelk::listener::trusttunnel
