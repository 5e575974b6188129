// Proxies of type "shadowquic": TCP and UDP over one QUIC connection to a ShadowQUIC server,
// the user proven by name and password inside the TLS handshake (JLS) in place of a
// certificate check. With "up" or "down" set the client negotiates Brutal with the server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/shadowquic/client.h"

namespace zelk::outbound {

// The entry as decoded. Zero and empty values stand for "not given", and NewShadowQuic fills in
// some of them, so the record an adapter keeps can differ from the entry as written.
struct ShadowQuicOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  // Empty: Server is used as the TLS server name.
  std::string SNI;
  // Empty: only "h3" is offered.
  std::vector<std::string> ALPN;
  // The order given is the order of the attempts. Empty means version 1 alone.
  std::vector<std::string> QUICVersions;
  bool UDPOverStream = false;
  // Switches on early data together with the session cache it depends on.
  bool ZeroRTT = false;
  // In milliseconds; takes effect only above zero.
  int KeepAliveInterval = 0;
  std::string CongestionController;
  // Rates as text with a unit, such as "100 Mbps"; a bare number counts as megabits per second.
  std::string Up;
  std::string Down;
  int CWND = 0;
  std::string BBRProfile;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  int MaxOpenStreams = 0;

  static constexpr std::string_view kTypeName = "ShadowQuicOption";
  // The fields without kOmitEmpty are the ones an entry has to give: name, server, port, username
  // and password. A new option needs a line here as well as a member, or its key is not decoded.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &ShadowQuicOption::Name),
      structure::Field("server", &ShadowQuicOption::Server), structure::Field("port", &ShadowQuicOption::Port),
      structure::Field("username", &ShadowQuicOption::Username),
      structure::Field("password", &ShadowQuicOption::Password),
      structure::Field("sni", &ShadowQuicOption::SNI, structure::kOmitEmpty),
      structure::Field("alpn", &ShadowQuicOption::ALPN, structure::kOmitEmpty),
      structure::Field("quic-versions", &ShadowQuicOption::QUICVersions, structure::kOmitEmpty),
      structure::Field("udp-over-stream", &ShadowQuicOption::UDPOverStream, structure::kOmitEmpty),
      structure::Field("zero-rtt", &ShadowQuicOption::ZeroRTT, structure::kOmitEmpty),
      structure::Field("keep-alive-interval", &ShadowQuicOption::KeepAliveInterval, structure::kOmitEmpty),
      structure::Field("congestion-controller", &ShadowQuicOption::CongestionController, structure::kOmitEmpty),
      structure::Field("up", &ShadowQuicOption::Up, structure::kOmitEmpty),
      structure::Field("down", &ShadowQuicOption::Down, structure::kOmitEmpty),
      structure::Field("cwnd", &ShadowQuicOption::CWND, structure::kOmitEmpty),
      structure::Field("bbr-profile", &ShadowQuicOption::BBRProfile, structure::kOmitEmpty),
      structure::Field("recv-window-conn", &ShadowQuicOption::ReceiveWindowConn, structure::kOmitEmpty),
      structure::Field("recv-window", &ShadowQuicOption::ReceiveWindow, structure::kOmitEmpty),
      structure::Field("disable-mtu-discovery", &ShadowQuicOption::DisableMTUDiscovery, structure::kOmitEmpty),
      structure::Field("max-datagram-frame-size", &ShadowQuicOption::MaxDatagramFrameSize, structure::kOmitEmpty),
      structure::Field("max-open-streams", &ShadowQuicOption::MaxOpenStreams, structure::kOmitEmpty));
};

// What every dial of the adapter uses.
struct ShadowQuicPlan {
  // Host and port joined; the same for each version tried.
  std::string addr;
  // Const because all dials share this one object.
  std::shared_ptr<const ca::TLSConfig> tls;
  // A template: each attempt copies it and overwrites the version, which here equals the first of
  // the list below.
  quic::Config quic;
  std::vector<uint32_t> versions;  // tried in turn: the next when the server refuses one
  // Handed to the dial itself; set from ZeroRTT along with the early data flag in quic.
  bool early = false;
};

// One client serves TCP and UDP from construction until Close. The plan is finished before the
// object exists and stays const, so dials read it without changing it.
class ShadowQuic final : public Base {
 public:
  // Expects parts that are already checked and filled in, and cannot report an error;
  // NewShadowQuic does that work first.
  ShadowQuic(BaseOption base, ShadowQuicOption option, std::shared_ptr<const ShadowQuicPlan> plan,
             shadowquic::ClientOption client);
  ~ShadowQuic() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  // Adds the entry's dialer proxy to the base record.
  api::ProxyInfo ProxyInfo() const override;
  // Ends the client's connection; later dials fail.
  Result<void> Close() override { return client_->Close(); }

  // These three return references into the adapter, so they must not be kept longer than the
  // adapter itself.
  const ShadowQuicOption& Option() const { return option_; }
  const ShadowQuicPlan& Plan() const { return *plan_; }
  const shadowquic::ClientOption& ClientOption() const { return client_option_; }

 private:
  ShadowQuicOption option_;
  // Also captured by the client's dial callback, so the plan can outlive the adapter.
  std::shared_ptr<const ShadowQuicPlan> plan_;
  // The settings without a Dial callback: the constructor sets that on a copy, which goes to the
  // client.
  shadowquic::ClientOption client_option_;
  // Set in the constructor and used unchecked afterwards, by the destructor too, so it must never
  // be null.
  std::shared_ptr<shadowquic::Client> client_;
};

// Fails only with the QUIC version list's error.
Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);

}  // namespace zelk::outbound
