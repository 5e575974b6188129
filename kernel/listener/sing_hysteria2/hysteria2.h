// The Hysteria 2 server inbound: per address of the record a UDP socket with one Hysteria 2
// server on it, authenticating clients by password (the user named by it becomes the
// traffic's inbound user), optionally under Salamander or Gecko obfuscation, answering every
// other HTTP/3 request with the masquerade (a 404, or the files below a directory). Streams
// reach the tunnel through the common handler and datagrams straight, as inbound type
// Hysteria2. With `realm-opts` enabled the server also registers at a realm rendezvous so
// that clients reach it behind NAT.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/common/packet_servers.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::sing_hysteria2 {

// The keys of a hysteria2 entry beyond the listen address; `realm-opts` is kept as written
// (realm.h reads it).
struct Settings {
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  structure::Value MuxOption;
  structure::Value RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;

  static constexpr std::string_view kTypeName = "Hysteria2Settings";
  static constexpr auto kFields = structure::Fields(
      structure::Field("users", &Settings::Users, structure::kOmitEmpty),
      structure::Field("obfs", &Settings::Obfs, structure::kOmitEmpty),
      structure::Field("obfs-password", &Settings::ObfsPassword, structure::kOmitEmpty),
      structure::Field("obfs-min-packet-size", &Settings::ObfsMinPacketSize, structure::kOmitEmpty),
      structure::Field("obfs-max-packet-size", &Settings::ObfsMaxPacketSize, structure::kOmitEmpty),
      structure::Field("certificate", &Settings::Certificate), structure::Field("private-key", &Settings::PrivateKey),
      structure::Field("client-auth-type", &Settings::ClientAuthType, structure::kOmitEmpty),
      structure::Field("client-auth-cert", &Settings::ClientAuthCert, structure::kOmitEmpty),
      structure::Field("ech-key", &Settings::EchKey, structure::kOmitEmpty),
      structure::Field("max-idle-time", &Settings::MaxIdleTime, structure::kOmitEmpty),
      structure::Field("alpn", &Settings::ALPN, structure::kOmitEmpty),
      structure::Field("up", &Settings::Up, structure::kOmitEmpty),
      structure::Field("down", &Settings::Down, structure::kOmitEmpty),
      structure::Field("ignore-client-bandwidth", &Settings::IgnoreClientBandwidth, structure::kOmitEmpty),
      structure::Field("masquerade", &Settings::Masquerade, structure::kOmitEmpty),
      structure::Field("cwnd", &Settings::CWND, structure::kOmitEmpty),
      structure::Field("bbr-profile", &Settings::BBRProfile, structure::kOmitEmpty),
      structure::Field("udp-mtu", &Settings::UdpMTU, structure::kOmitEmpty),
      structure::Field("mux-option", &Settings::MuxOption, structure::kOmitEmpty),
      structure::Field("realm-opts", &Settings::RealmOpts, structure::kOmitEmpty),
      structure::Field("initial-stream-receive-window", &Settings::InitialStreamReceiveWindow, structure::kOmitEmpty),
      structure::Field("max-stream-receive-window", &Settings::MaxStreamReceiveWindow, structure::kOmitEmpty),
      structure::Field("initial-connection-receive-window", &Settings::InitialConnectionReceiveWindow,
                       structure::kOmitEmpty),
      structure::Field("max-connection-receive-window", &Settings::MaxConnectionReceiveWindow, structure::kOmitEmpty));
  friend bool operator==(const Settings&, const Settings&) = default;
};

class Listener {
 public:
  // Errors: the TLS ones (QuicServerTLS); "missing obfs password", "unknown obfs type: %s",
  // the Gecko size range's; "parse masquerade URL: %s", "unknown masquerade URL scheme: %s";
  // the realm's TLS error;
  // a masquerade by reverse proxy is refused as unavailable in this kernel's hysteria2
  // inbound; the first listen error. `listen` holds the addresses joined by ",". Without additions the traffic is
  // named "DEFAULT-HYSTERIA2".
  static Result<std::shared_ptr<Listener>> New(const zelk::listener::inbound::ListenConfig& lc,
                                               const std::string& listen, const Settings& config, api::TunnelPtr tunnel,
                                               zelk::listener::inbound::Additions additions);

  std::vector<std::string> AddrList() const { return servers_->AddrList(); }
  Result<void> Close() { return servers_->Close(); }

 private:
  std::shared_ptr<listener::common::PacketServers> servers_;
};

}  // namespace zelk::listener::sing_hysteria2
