// The Hysteria outbound (version 1): TCP and UDP through a Hysteria server over QUIC,
// authenticated with a byte string, over plain UDP, hopping server ports, the wechat-video
// disguise or fake TCP (root only), optionally XPlus-obfuscated, sending with Brutal at the rate the server grants.
// The protocol is the client of kernel/transport/hysteria; this adapter checks and defaults
// the options and builds that client with the kernel's QUIC dial, TLS and dialer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/tls_options.h"
#include "kernel/transport/hysteria/core/client.h"

namespace zelk::outbound {

struct HysteriaOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up, Down;
  int UpSpeed = 0, DownSpeed = 0;  // Mbit/s
  std::string Auth;                // base64
  std::string AuthStr;             // text, when Auth is empty
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string NameCertVerify, Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;
  int ReceiveWindowConn = 0, ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;  // seconds

  static constexpr std::string_view kTypeName = "HysteriaOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &HysteriaOption::Name),
      structure::Field("server", &HysteriaOption::Server), structure::Field("port", &HysteriaOption::Port),
      structure::Field("ports", &HysteriaOption::Ports, structure::kOmitEmpty),
      structure::Field("protocol", &HysteriaOption::Protocol, structure::kOmitEmpty),
      structure::Field("obfs-protocol", &HysteriaOption::ObfsProtocol, structure::kOmitEmpty),
      structure::Field("up", &HysteriaOption::Up, structure::kOmitEmpty),
      structure::Field("down", &HysteriaOption::Down, structure::kOmitEmpty),
      structure::Field("up-speed", &HysteriaOption::UpSpeed, structure::kOmitEmpty),
      structure::Field("down-speed", &HysteriaOption::DownSpeed, structure::kOmitEmpty),
      structure::Field("auth", &HysteriaOption::Auth, structure::kOmitEmpty),
      structure::Field("auth-str", &HysteriaOption::AuthStr, structure::kOmitEmpty),
      structure::Field("obfs", &HysteriaOption::Obfs, structure::kOmitEmpty),
      structure::Field("sni", &HysteriaOption::SNI, structure::kOmitEmpty),
      structure::Field("ech-opts", &HysteriaOption::ECHOpts, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &HysteriaOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &HysteriaOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &HysteriaOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &HysteriaOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &HysteriaOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("alpn", &HysteriaOption::ALPN, structure::kOmitEmpty),
      structure::Field("recv-window-conn", &HysteriaOption::ReceiveWindowConn, structure::kOmitEmpty),
      structure::Field("recv-window", &HysteriaOption::ReceiveWindow, structure::kOmitEmpty),
      structure::Field("disable-mtu-discovery", &HysteriaOption::DisableMTUDiscovery, structure::kOmitEmpty),
      structure::Field("fast-open", &HysteriaOption::FastOpen, structure::kOmitEmpty),
      structure::Field("hop-interval", &HysteriaOption::HopInterval, structure::kOmitEmpty));

  // Send and receive rates in bytes per second: "invaild upload speed: %s" or "invaild
  // download speed: %s" when up or down gives none.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

// What the constructor settled, for tests.
struct HysteriaSettings {
  std::string protocol;
  uint64_t send_bps = 0, recv_bps = 0;
  std::string auth;
  uint64_t stream_window = 0, connection_window = 0;
  std::vector<uint16_t> hop_ports;
  int hop_interval = 0;
};

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option);
  ~Hysteria() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const HysteriaSettings& Settings() const { return settings_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);

  HysteriaOption option_;
  HysteriaSettings settings_;
  std::shared_ptr<hysteria::Client> client_;
};

// Errors, in this order: the TLS configuration's, the ECH option's, the base64 error of auth,
// the rates' (Speed), the port list's, the protocol's ("unsupported protocol: %s").
Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);

}  // namespace zelk::outbound
