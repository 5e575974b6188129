// The WireGuard outbound: connections travel as IP packets through a WireGuard (or AmneziaWG)
// tunnel. The outbound holds a tunnel stack of its own (kernel/tun/netstack) with the entry's
// local addresses; TCP dials become TCP connections of that stack and UDP flows unconnected
// UDP endpoints of it, and the device (device.h) carries the stack's packets to the peers over
// one UDP socket of the outbound's dialer. Nothing is sent until the first dial. The device
// runs on the event loop of the dial that started it and goes with that loop; the next dial
// then starts another on the same stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/wireguard/device.h"
#include "kernel/adapter/outbound/wireguard/ip_stack_option.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;

  static constexpr std::string_view kTypeName = "WireGuardPeerOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("server", &WireGuardPeerOption::Server, structure::kOmitEmpty),
                        structure::Field("port", &WireGuardPeerOption::Port, structure::kOmitEmpty),
                        structure::Field("public-key", &WireGuardPeerOption::PublicKey, structure::kOmitEmpty),
                        structure::Field("pre-shared-key", &WireGuardPeerOption::PreSharedKey, structure::kOmitEmpty),
                        structure::Field("reserved", &WireGuardPeerOption::Reserved, structure::kOmitEmpty),
                        structure::Field("allowed-ips", &WireGuardPeerOption::AllowedIPs, structure::kOmitEmpty));
};

struct AmneziaWGOption {
  int Version = 0;
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  int64_t Itime = 0;
  std::string HeaderProtectionKey, ContentPaddingAddition, RekeyAfterTime, RekeyTimeout, RejectAfterTime,
      KeepaliveTimeout, MaxHandshakeAttempts;
  bool RandomTrailers = false, DisableCookies = false;

  static constexpr std::string_view kTypeName = "AmneziaWGOption";
  static constexpr auto kFields = structure::Fields(
      structure::Field("version", &AmneziaWGOption::Version, structure::kOmitEmpty),
      structure::Field("jc", &AmneziaWGOption::JC, structure::kOmitEmpty),
      structure::Field("jmin", &AmneziaWGOption::JMin, structure::kOmitEmpty),
      structure::Field("jmax", &AmneziaWGOption::JMax, structure::kOmitEmpty),
      structure::Field("s1", &AmneziaWGOption::S1, structure::kOmitEmpty),
      structure::Field("s2", &AmneziaWGOption::S2, structure::kOmitEmpty),
      structure::Field("s3", &AmneziaWGOption::S3, structure::kOmitEmpty),
      structure::Field("s4", &AmneziaWGOption::S4, structure::kOmitEmpty),
      structure::Field("h1", &AmneziaWGOption::H1, structure::kOmitEmpty),
      structure::Field("h2", &AmneziaWGOption::H2, structure::kOmitEmpty),
      structure::Field("h3", &AmneziaWGOption::H3, structure::kOmitEmpty),
      structure::Field("h4", &AmneziaWGOption::H4, structure::kOmitEmpty),
      structure::Field("i1", &AmneziaWGOption::I1, structure::kOmitEmpty),
      structure::Field("i2", &AmneziaWGOption::I2, structure::kOmitEmpty),
      structure::Field("i3", &AmneziaWGOption::I3, structure::kOmitEmpty),
      structure::Field("i4", &AmneziaWGOption::I4, structure::kOmitEmpty),
      structure::Field("i5", &AmneziaWGOption::I5, structure::kOmitEmpty),
      structure::Field("j1", &AmneziaWGOption::J1, structure::kOmitEmpty),
      structure::Field("j2", &AmneziaWGOption::J2, structure::kOmitEmpty),
      structure::Field("j3", &AmneziaWGOption::J3, structure::kOmitEmpty),
      structure::Field("itime", &AmneziaWGOption::Itime, structure::kOmitEmpty),
      structure::Field("header-protection-key", &AmneziaWGOption::HeaderProtectionKey, structure::kOmitEmpty),
      structure::Field("content-padding-addition", &AmneziaWGOption::ContentPaddingAddition, structure::kOmitEmpty),
      structure::Field("rekey-after-time", &AmneziaWGOption::RekeyAfterTime, structure::kOmitEmpty),
      structure::Field("rekey-timeout", &AmneziaWGOption::RekeyTimeout, structure::kOmitEmpty),
      structure::Field("reject-after-time", &AmneziaWGOption::RejectAfterTime, structure::kOmitEmpty),
      structure::Field("keepalive-timeout", &AmneziaWGOption::KeepaliveTimeout, structure::kOmitEmpty),
      structure::Field("max-handshake-attempts", &AmneziaWGOption::MaxHandshakeAttempts, structure::kOmitEmpty),
      structure::Field("random-trailers", &AmneziaWGOption::RandomTrailers, structure::kOmitEmpty),
      structure::Field("disable-cookies", &AmneziaWGOption::DisableCookies, structure::kOmitEmpty));
};

struct WireGuardOption : BasicOption, WireGuardPeerOption {
  std::string Name;
  std::string Ip, Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  wireguard::IPStackOption IPStack;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;

  static constexpr std::string_view kTypeName = "WireGuardOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Embed<WireGuardPeerOption>(),
      structure::Field("name", &WireGuardOption::Name),
      structure::Field("ip", &WireGuardOption::Ip, structure::kOmitEmpty),
      structure::Field("ipv6", &WireGuardOption::Ipv6, structure::kOmitEmpty),
      structure::Field("private-key", &WireGuardOption::PrivateKey),
      structure::Field("workers", &WireGuardOption::Workers, structure::kOmitEmpty),
      structure::Field("mtu", &WireGuardOption::MTU, structure::kOmitEmpty),
      structure::Field("udp", &WireGuardOption::UDP, structure::kOmitEmpty),
      structure::Field("persistent-keepalive", &WireGuardOption::PersistentKeepalive, structure::kOmitEmpty),
      structure::Field("ip-stack", &WireGuardOption::IPStack, structure::kOmitEmpty),
      structure::Field("amnezia-wg-option", &WireGuardOption::AmneziaWG, structure::kOmitEmpty),
      structure::Field("peers", &WireGuardOption::Peers, structure::kOmitEmpty),
      structure::Field("remote-dns-resolve", &WireGuardOption::RemoteDnsResolve, structure::kOmitEmpty),
      structure::Field("dns", &WireGuardOption::Dns, structure::kOmitEmpty),
      structure::Field("refresh-server-ip-interval", &WireGuardOption::RefreshServerIPInterval, structure::kOmitEmpty));
};

class WireGuard final : public Base {
 public:
  WireGuard(BaseOption base, WireGuardOption option);
  ~WireGuard() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const api::Metadata&) override { return true; }
  Result<void> Close() override;

  // The tunnel's local addresses, IPv4 first (tests).
  const std::vector<wireguard::Prefix>& LocalPrefixes() const { return local_prefixes_; }
  // The device's settings as construction settled them (tests).
  const wireguard::DeviceConfig& DeviceSettings() const { return device_config_; }
  // Devices started so far (tests).
  int DevicesStarted() const { return devices_started_.load(); }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);
  netio::Task<Result<void>> init(Context ctx);
  bool deviceRunning();

  WireGuardOption option_;
  std::vector<wireguard::Prefix> local_prefixes_;
  wireguard::DeviceConfig device_config_;
  std::shared_ptr<tun::netstack::Stack> stack_;
  resolver::ResolverPtr resolver_;  // name servers inside the tunnel (remote-dns-resolve with dns)
  notify::AsyncMutex init_lock_;
  // The running device. Its tasks own it: held here, it would outlive the loop that its
  // socket and timer belong to.
  std::mutex device_mu_;
  std::weak_ptr<wireguard::Device> device_;
  bool closed_ = false;  // under device_mu_
  std::atomic<int> devices_started_{0};
};

// Errors, in this order: "invalid reserved value, required 3 bytes, got %d", "ip address parse
// error", "ipv6 address parse error", "missing local address", "decode private key", per peer
// "decode public key for peer %d", "decode pre shared key for peer %d", "missing allowed_ips
// for peer %d", "invalid reserved value for peer %d, required 3 bytes, got %d" (or, without
// peers, "decode peer public key" and "decode pre shared key"), the ip-stack checks, the MTU's
// (tun::netstack::CheckMTU).
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

}  // namespace zelk::outbound
