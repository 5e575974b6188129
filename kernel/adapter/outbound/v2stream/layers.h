// The stream layers VMess, VLESS and Trojan carry their protocol over: the first connection
// (a dialled TCP socket or a pooled gRPC stream), the TLS-family security layer, the framing
// network (WebSocket, HTTP/1.1 camouflage, HTTP/2). Built once per adapter from its option
// record; read by many connection tasks at once afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/v2stream/options.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/vmess/tls.h"
#include "kernel/transport/ws/config.h"

namespace zelk::gun {
class Client;
}

namespace zelk::outbound::v2stream {

enum class Protocol { kVmess, kVless, kTrojan };

// What a protocol reads from keys of its own record before the layers are built.
struct Profile {
  Protocol protocol = Protocol::kVmess;
  bool TLS = false;                                 // "tls"; Trojan: always on
  std::string ServerName;                           // "servername" (may be empty); Trojan: "sni", never empty
  HTTPOptions HTTPOpts;                             // VMess and VLESS
  HTTP2Options HTTP2Opts;                           // VMess and VLESS
  std::optional<vmess::TLSMirrorConfig> TLSMirror;  // VMess
  // VMess with TLSMirror: the way to the enrollment server (through the adapter itself) and
  // the marks of the adapter's TLSMirror dials.
  tlsmirror::EnrollmentDialerPtr TLSMirrorDialer;
  tlsmirror::DialMarks TLSMirrorMarks;
};

// The profile of a VMess or VLESS record.
Profile TLSStreamProfile(Protocol protocol, const TLSStreamOption& option);

// The networks the layers know; every other name is carried as plain TCP. XHTTP (VLESS) and
// mekya (VMess) connections come from the adapter's own client and get no layer here.
enum class Network { kTCP, kWS, kHTTP, kH2, kGRPC, kXHTTP, kMekya };

// The filler of an empty "h2-opts" host list.
inline constexpr const char* kH2PlaceholderHost = "www.example.com";

// "server" and "port" as host:port, a server with ':' in square brackets.
std::string ServerAddress(const StreamOption& option);

// The base values the three share: name, address, kind, provider, udp, tfo, mptcp, interface,
// routing mark, address-family preference; xudp as the protocol decides.
BaseOption NewBaseOption(const StreamOption& option, api::AdapterType type, bool xudp);

// The layer in front of the WebSocket handshake and the WebSocket's own settings.
struct WebsocketPlan {
  std::optional<vmess::TLSConfig> PreTLS;  // ShadowTLS/Restls/JLS (or TLSMirror) before the upgrade
  ws::WebsocketConfig Config;
};

class Layers {
 public:
  // The shared construction steps after the base: security configurations in the order ECH,
  // ShadowTLS, Restls, JLS, REALITY (and TLSMirror from the profile), their mutual exclusion,
  // "%s requires TLS" (not Trojan), then the network's clients. No object on any error.
  static Result<std::unique_ptr<Layers>> New(const StreamOption& option, Profile profile,
                                             std::shared_ptr<api::Dialer> dialer);
  ~Layers();
  Layers(const Layers&) = delete;
  Layers& operator=(const Layers&) = delete;

  // The first layer: a gRPC stream from the shared client, else a TCP connection to the
  // server through the adapter's dialer. Errors are the cause's, unwrapped.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx) const;
  // The security and framing layers of the network over conn (the protocol header is the
  // adapter's). On an error conn is left to the caller.
  netio::Task<Result<netio::ConnPtr>> StreamConnContext(Context ctx, netio::ConnPtr conn) const;
  // The general TLS layer; passes conn through while TLS is off (VMess and VLESS).
  netio::Task<Result<netio::ConnPtr>> StreamTLSConn(Context ctx, netio::ConnPtr conn, bool isH2) const;

  // "<address> connect error: <cause>"; Trojan keeps the cause attached.
  Error ConnectError(const Error& cause) const;
  // Closes the clients built here (the gun client); their errors joined.
  Result<void> Close() const;

  // The settings the layers use, for the adapters and their tests.
  vmess::TLSConfig TLSSettings(bool isH2) const;
  Result<WebsocketPlan> WebsocketSettings() const;
  Network network() const { return network_; }
  const std::string& Addr() const { return addr_; }
  const std::string& Host() const { return host_; }  // host part of the address
  const Profile& profile() const { return profile_; }
  const HTTP2Options& H2Options() const { return profile_.HTTP2Opts; }
  // Null unless the network is gRPC.
  gun::Client* GunClient() const { return gun_.get(); }

  // The parsed security configurations (each absent when not configured).
  const ech::ConfigPtr& ECH() const { return ech_; }
  const std::optional<vmess::ShadowTLSConfig>& ShadowTLS() const { return shadow_tls_; }
  const std::optional<vmess::RestlsConfig>& Restls() const { return restls_; }
  const std::optional<jls::Config>& JLS() const { return jls_; }
  const std::optional<tlsclient::RealityConfig>& Reality() const { return reality_; }

 private:
  Layers() = default;
  Result<void> Build(const StreamOption& option);
  Result<void> BuildGun();
  // The TLS settings of the certificate keys and the fingerprint alone.
  vmess::TLSConfig CertSettings(std::string host) const;
  netio::Task<Result<netio::ConnPtr>> WebsocketConn(Context ctx, netio::ConnPtr conn) const;

  Profile profile_;
  std::string addr_, host_, port_;
  Network network_ = Network::kTCP;
  std::vector<std::string> alpn_;
  bool skip_cert_verify_ = false;
  std::string name_cert_verify_, fingerprint_, certificate_, private_key_, client_fingerprint_;
  WSOptions ws_;
  GrpcOptions grpc_;
  std::shared_ptr<api::Dialer> dialer_;
  ech::ConfigPtr ech_;
  std::optional<vmess::ShadowTLSConfig> shadow_tls_;
  std::optional<vmess::RestlsConfig> restls_;
  std::optional<jls::Config> jls_;
  std::optional<tlsclient::RealityConfig> reality_;
  std::unique_ptr<gun::Client> gun_;
};

}  // namespace zelk::outbound::v2stream
