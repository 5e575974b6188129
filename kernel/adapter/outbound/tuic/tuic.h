// Proxies of type "tuic": TCP relays and UDP associations through a TUIC server over QUIC,
// protocol version 4 (a token) or 5 (UUID and password). Every connection goes through the adapter's pool of
// clients, which dials the server through the adapter's dialer with its TLS and QUIC settings
// and installs the configured congestion controller on each new connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/tuic/pool_client.h"

namespace zelk::outbound {

// The entry as decoded, with zero or empty for "not set". NewTuic replaces many of these with
// defaults or derived values before it stores the record, so Option() shows what is in effect and
// not what was written.
struct TuicOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  // Not empty selects protocol version 4; otherwise UUID and Password are used with version 5.
  std::string Token;
  std::string UUID;
  std::string Password;
  // Dialled in place of Server when set, with the same port.
  std::string Ip;
  // Milliseconds, used as the QUIC keep-alive; values below 1 become 10000.
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  // Milliseconds, 8000 when zero; of the two client options just version 4's receives it.
  int RequestTimeout = 0;
  // "quic" relays UDP packets over streams, anything else in datagrams.
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  // An input and a result: it sizes an unset MaxDatagramFrameSize, then is set again to that size
  // less the packet header.
  int MaxUdpRelayPacketSize = 0;
  // Sets the base option's TFO for both versions, and the client's own FastOpen for version 4.
  bool FastOpen = false;
  // Zero becomes 100. The limit for opened streams and the number of incoming ones are both worked
  // out from it, as 90 and 110 in the default case.
  int MaxOpenStreams = 0;
  int CWND = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string NameCertVerify;
  // Despite its name this sets the window of a single stream; ReceiveWindow sets that of the whole
  // connection.
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  // Capped at 1400; when unset it follows from the relay packet size.
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  // Makes ListenPacketContext carry UDP in a proxied stream, so UdpRelayMode has no part in it.
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
  std::string BBRProfile;

  static constexpr std::string_view kTypeName = "TuicOption";
  // The decoder finds settings through this list, so a member without an entry keeps its initial
  // value whatever the configuration says.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &TuicOption::Name),
      structure::Field("server", &TuicOption::Server), structure::Field("port", &TuicOption::Port),
      structure::Field("token", &TuicOption::Token, structure::kOmitEmpty),
      structure::Field("uuid", &TuicOption::UUID, structure::kOmitEmpty),
      structure::Field("password", &TuicOption::Password, structure::kOmitEmpty),
      structure::Field("ip", &TuicOption::Ip, structure::kOmitEmpty),
      structure::Field("heartbeat-interval", &TuicOption::HeartbeatInterval, structure::kOmitEmpty),
      structure::Field("alpn", &TuicOption::ALPN, structure::kOmitEmpty),
      structure::Field("reduce-rtt", &TuicOption::ReduceRtt, structure::kOmitEmpty),
      structure::Field("request-timeout", &TuicOption::RequestTimeout, structure::kOmitEmpty),
      structure::Field("udp-relay-mode", &TuicOption::UdpRelayMode, structure::kOmitEmpty),
      structure::Field("congestion-controller", &TuicOption::CongestionController, structure::kOmitEmpty),
      structure::Field("disable-sni", &TuicOption::DisableSni, structure::kOmitEmpty),
      structure::Field("max-udp-relay-packet-size", &TuicOption::MaxUdpRelayPacketSize, structure::kOmitEmpty),
      structure::Field("fast-open", &TuicOption::FastOpen, structure::kOmitEmpty),
      structure::Field("max-open-streams", &TuicOption::MaxOpenStreams, structure::kOmitEmpty),
      structure::Field("cwnd", &TuicOption::CWND, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &TuicOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &TuicOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &TuicOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &TuicOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &TuicOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("recv-window-conn", &TuicOption::ReceiveWindowConn, structure::kOmitEmpty),
      structure::Field("recv-window", &TuicOption::ReceiveWindow, structure::kOmitEmpty),
      structure::Field("disable-mtu-discovery", &TuicOption::DisableMTUDiscovery, structure::kOmitEmpty),
      structure::Field("max-datagram-frame-size", &TuicOption::MaxDatagramFrameSize, structure::kOmitEmpty),
      structure::Field("sni", &TuicOption::SNI, structure::kOmitEmpty),
      structure::Field("udp-over-stream", &TuicOption::UDPOverStream, structure::kOmitEmpty),
      structure::Field("udp-over-stream-version", &TuicOption::UDPOverStreamVersion, structure::kOmitEmpty),
      structure::Field("bbr-profile", &TuicOption::BBRProfile, structure::kOmitEmpty));
};

// What every dial of the adapter uses; shared with the pool's dial function.
struct TuicPlan {
  std::string addr;  // where the QUIC connection goes: "server" or "ip", with "port"
  std::shared_ptr<const ca::TLSConfig> tls;
  quic::Config quic;
  // From "reduce-rtt"; handed to the QUIC dial as its Early option.
  bool early = false;
  std::string congestion;
  int64_t cwnd = 32;
  std::string bbr_profile;
};

// Ready for use once constructed: the constructor creates the pool itself, and the steps that can
// fail are done beforehand in NewTuic. Options, plan and client settings are not changed
// afterwards, so dials just read them.
class Tuic final : public Base {
 public:
  // Exactly one of the client options is set.
  Tuic(BaseOption base, TuicOption option, std::shared_ptr<const TuicPlan> plan,
       std::shared_ptr<const tuic::v4::ClientOption> v4, std::shared_ptr<const tuic::v5::ClientOption> v5);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;

  const TuicOption& Option() const { return option_; }
  const TuicPlan& Plan() const { return *plan_; }
  // The version's client settings; null for the other version.
  const tuic::v4::ClientOption* ClientOptionV4() const { return v4_.get(); }
  const tuic::v5::ClientOption* ClientOption() const { return v5_.get(); }

 private:
  TuicOption option_;
  // Shared and const because the pool's dial function holds it too and may outlive the adapter.
  std::shared_ptr<const TuicPlan> plan_;
  std::shared_ptr<const tuic::v4::ClientOption> v4_;
  std::shared_ptr<const tuic::v5::ClientOption> v5_;
  // Created last, in the constructor's body, since its dial function copies plan_ and dialer_.
  std::shared_ptr<tuic::PoolClient> pool_;
};

// Fails on TLS settings that cannot be completed, such as an unusable certificate, and on an
// unknown udp-over-stream version, which is checked even when that mode is off.
Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

}  // namespace zelk::outbound
