// The Hysteria2 outbound: TCP and UDP through a Hysteria 2 server over QUIC, with password
// authentication, Salamander or Gecko obfuscation, server port hopping or a realm rendezvous
// for a server behind NAT, and the send rate that picks Brutal (BBR otherwise). The protocol is the library of
// kernel/transport/hysteria2; this adapter checks and defaults the options, builds that client with the kernel's QUIC
// dial, TLS and dialer, and wraps what it returns into the kernel's connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/tls_options.h"
#include "kernel/component/http/http.h"
#include "kernel/transport/hysteria2/client.h"

namespace zelk::outbound {

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> StunServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify, Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;

  static constexpr std::string_view kTypeName = "Hysteria2RealmOption";
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &Hysteria2RealmOption::Enable, structure::kOmitEmpty),
      structure::Field("server-url", &Hysteria2RealmOption::ServerURL, structure::kOmitEmpty),
      structure::Field("token", &Hysteria2RealmOption::Token, structure::kOmitEmpty),
      structure::Field("realm-id", &Hysteria2RealmOption::RealmID, structure::kOmitEmpty),
      structure::Field("stun-servers", &Hysteria2RealmOption::StunServers, structure::kOmitEmpty),
      structure::Field("sni", &Hysteria2RealmOption::SNI, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &Hysteria2RealmOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &Hysteria2RealmOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &Hysteria2RealmOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &Hysteria2RealmOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &Hysteria2RealmOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("alpn", &Hysteria2RealmOption::ALPN, structure::kOmitEmpty));
};

struct Hysteria2Option : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string HopInterval;
  std::string Up, Down;
  std::string Password;
  std::string Obfs, ObfsPassword;
  int ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string NameCertVerify, Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;
  int CWND = 0;
  std::string BBRProfile;
  int UDPMTU = 0;
  int HandshakeTimeout = 0;
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;

  static constexpr std::string_view kTypeName = "Hysteria2Option";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &Hysteria2Option::Name),
      structure::Field("server", &Hysteria2Option::Server),
      structure::Field("port", &Hysteria2Option::Port, structure::kOmitEmpty),
      structure::Field("ports", &Hysteria2Option::Ports, structure::kOmitEmpty),
      structure::Field("hop-interval", &Hysteria2Option::HopInterval, structure::kOmitEmpty),
      structure::Field("up", &Hysteria2Option::Up, structure::kOmitEmpty),
      structure::Field("down", &Hysteria2Option::Down, structure::kOmitEmpty),
      structure::Field("password", &Hysteria2Option::Password, structure::kOmitEmpty),
      structure::Field("obfs", &Hysteria2Option::Obfs, structure::kOmitEmpty),
      structure::Field("obfs-password", &Hysteria2Option::ObfsPassword, structure::kOmitEmpty),
      structure::Field("obfs-min-packet-size", &Hysteria2Option::ObfsMinPacketSize, structure::kOmitEmpty),
      structure::Field("obfs-max-packet-size", &Hysteria2Option::ObfsMaxPacketSize, structure::kOmitEmpty),
      structure::Field("sni", &Hysteria2Option::SNI, structure::kOmitEmpty),
      structure::Field("ech-opts", &Hysteria2Option::ECHOpts, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &Hysteria2Option::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &Hysteria2Option::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &Hysteria2Option::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &Hysteria2Option::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &Hysteria2Option::PrivateKey, structure::kOmitEmpty),
      structure::Field("alpn", &Hysteria2Option::ALPN, structure::kOmitEmpty),
      structure::Field("cwnd", &Hysteria2Option::CWND, structure::kOmitEmpty),
      structure::Field("bbr-profile", &Hysteria2Option::BBRProfile, structure::kOmitEmpty),
      structure::Field("udp-mtu", &Hysteria2Option::UDPMTU, structure::kOmitEmpty),
      structure::Field("handshake-timeout", &Hysteria2Option::HandshakeTimeout, structure::kOmitEmpty),
      structure::Field("realm-opts", &Hysteria2Option::RealmOpts, structure::kOmitEmpty),
      structure::Field("initial-stream-receive-window", &Hysteria2Option::InitialStreamReceiveWindow,
                       structure::kOmitEmpty),
      structure::Field("max-stream-receive-window", &Hysteria2Option::MaxStreamReceiveWindow, structure::kOmitEmpty),
      structure::Field("initial-connection-receive-window", &Hysteria2Option::InitialConnectionReceiveWindow,
                       structure::kOmitEmpty),
      structure::Field("max-connection-receive-window", &Hysteria2Option::MaxConnectionReceiveWindow,
                       structure::kOmitEmpty));
};

// What the constructor settled, for tests and the client.
struct Hysteria2Settings {
  std::vector<uint16_t> hop_ports;
  uint64_t hop_min_seconds = 0, hop_max_seconds = 0;  // 0 without a hop list
  uint64_t up_bps = 0, down_bps = 0;
  size_t udp_mtu = 0;
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(BaseOption base, Hysteria2Option option);
  ~Hysteria2() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  // Ends the client's connection with "proxy removed".
  Result<void> Close() override;

  const Hysteria2Settings& Settings() const { return settings_; }

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

  Hysteria2Option option_;
  Hysteria2Settings settings_;
  std::shared_ptr<hysteria2::Client> client_;
};

// Errors, in this order: "missing obfs password", "unknown obfs type: %s", the TLS
// configuration's, the ECH option's, the port list's, the hop interval's, "invalid port",
// the realm's TLS configuration's, the library's ("realm and port hopping are mutually
// exclusive", "gecko: invalid packet size range").
Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

// The realm settings of the options: the rendezvous reached through `dial`, over TLS checked
// as the realm's keys say (GetTLSConfig's error), STUN servers looked up as proxy servers are.
Result<hysteria2::RealmOptions> RealmOf(const Hysteria2RealmOption& realm, http::DialFunc dial);
// A realm's name lookups (STUN servers): every address, through the proxy-server resolver.
netio::Task<Result<std::vector<netio::IPAddr>>> ProxyServerLookup(Context ctx, std::string host);

}  // namespace zelk::outbound
