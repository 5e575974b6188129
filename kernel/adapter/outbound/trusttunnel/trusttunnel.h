// Proxies of type "trusttunnel": TCP and UDP tunnelled through HTTP/2 CONNECT requests over TLS,
// or HTTP/3 ones over QUIC with "quic",
// to a TrustTunnel server, with Basic credentials; a pool of clients shares the connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/tls_options.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/trusttunnel/client.h"

namespace zelk::outbound {

// Zero and empty values stand for "not set"; NewTrustTunnel and the pool choose the defaults.
// Name, server and port lack kOmitEmpty, so an entry has to give them.
struct TrustTunnelOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  // Left empty, it becomes "h2", or "h3" with QUIC. A list given by the user must suit the
  // transport: http/1.1 alone is refused with "require alpn h2".
  std::vector<std::string> ALPN;
  // Empty means that Server is used as the TLS host.
  std::string SNI;
  // Parsed by NewTrustTunnel, whose construction fails if the parse does.
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Passed to the base option, and so what SupportUDP reports; off unless the entry asks for it.
  bool UDP = false;
  bool HealthCheck = false;
  // Chooses HTTP/3 over QUIC; Init installs the QUIC dial function just for this case.
  bool QUIC = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  // The pool's defaults do not apply field by field: with none of the limits set it uses 8
  // connections and a minimum of 5 streams, but max-connections 2 alone leaves the minimum at 0.
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  static constexpr std::string_view kTypeName = "TrustTunnelOption";
  // Ties each configuration key to its member. A new setting needs an entry here to be decoded,
  // and a line in NewTrustTunnel to reach the TLS record or the client.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &TrustTunnelOption::Name),
      structure::Field("server", &TrustTunnelOption::Server), structure::Field("port", &TrustTunnelOption::Port),
      structure::Field("username", &TrustTunnelOption::Username, structure::kOmitEmpty),
      structure::Field("password", &TrustTunnelOption::Password, structure::kOmitEmpty),
      structure::Field("alpn", &TrustTunnelOption::ALPN, structure::kOmitEmpty),
      structure::Field("sni", &TrustTunnelOption::SNI, structure::kOmitEmpty),
      structure::Field("ech-opts", &TrustTunnelOption::ECHOpts, structure::kOmitEmpty),
      structure::Field("client-fingerprint", &TrustTunnelOption::ClientFingerprint, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &TrustTunnelOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &TrustTunnelOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &TrustTunnelOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &TrustTunnelOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &TrustTunnelOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("udp", &TrustTunnelOption::UDP, structure::kOmitEmpty),
      structure::Field("health-check", &TrustTunnelOption::HealthCheck, structure::kOmitEmpty),
      structure::Field("quic", &TrustTunnelOption::QUIC, structure::kOmitEmpty),
      structure::Field("congestion-controller", &TrustTunnelOption::CongestionController, structure::kOmitEmpty),
      structure::Field("cwnd", &TrustTunnelOption::CWND, structure::kOmitEmpty),
      structure::Field("bbr-profile", &TrustTunnelOption::BBRProfile, structure::kOmitEmpty),
      structure::Field("max-connections", &TrustTunnelOption::MaxConnections, structure::kOmitEmpty),
      structure::Field("min-streams", &TrustTunnelOption::MinStreams, structure::kOmitEmpty),
      structure::Field("max-streams", &TrustTunnelOption::MaxStreams, structure::kOmitEmpty));
};

// An adapter built in two steps: the constructor stores the settings, Init creates the pool.
// Dialling, Close and Pool dereference pool_ without a check, so they may be called only after
// Init has succeeded, which NewTrustTunnel ensures before it returns the adapter.
class TrustTunnel final : public Base {
 public:
  TrustTunnel(BaseOption base, TrustTunnelOption option, trusttunnel::ClientOptions client);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  Result<void> Close() override { return pool_->Close(); }

  const TrustTunnelOption& Option() const { return option_; }
  const trusttunnel::PoolClient& Pool() const { return *pool_; }
  // Shows the record after the pool has amended it, so NextProtos holds the filled-in protocol
  // when the entry gave none.
  const vmess::TLSConfig& TLS() const { return *tls_; }

  // The pool's error ("require alpn h2", ...), set by NewTrustTunnel.
  Result<void> Init();

 private:
  TrustTunnelOption option_;
  // Incomplete until Init adds the dialer and dial functions.
  trusttunnel::ClientOptions client_;
  // The same object as client_.TLSConfig, and initialised from it, so it must stay declared after
  // client_.
  std::shared_ptr<vmess::TLSConfig> tls_;
  std::shared_ptr<trusttunnel::PoolClient> pool_;
};

// The ECH option's and the pool's errors.
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);

}  // namespace zelk::outbound
