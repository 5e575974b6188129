// The ZeroTier outbound: the kernel as a member of one ZeroTier network. Its entry is checked
// in full when it is built (network ID, identity form, MTUs, orbits, ports, relay, traces,
// name servers, state directory), and nothing touches the network or the disk until the first
// connection starts the node. This build has no ZeroTier node library, so that start fails
// with a clear error and leaves nothing behind.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/wireguard/ip_stack_option.h"

namespace zelk::outbound {

struct ZeroTierOrbitOption {
  std::string World;  // 16 hex digits
  std::string Seed;   // 10-digit node ID

  static constexpr std::string_view kTypeName = "ZeroTierOrbitOption";
  static constexpr auto kFields = structure::Fields(structure::Field("world", &ZeroTierOrbitOption::World, structure::kOmitEmpty),
                                                    structure::Field("seed", &ZeroTierOrbitOption::Seed, structure::kOmitEmpty));
};

struct ZeroTierOption : BasicOption {
  std::string Name;
  std::string Network;
  std::string StateDir;
  std::string IdentitySecret;
  std::string Planet;
  int MTU = 0;
  wireguard::IPStackOption IPStack;
  int PhysicalMTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  bool LowBandwidth = false;
  bool EncryptedHello = false;
  int PrimaryPort = 0;
  int SecondaryPort = 0;
  std::string TCPFallbackMode;
  std::string TCPFallbackRelay;
  std::vector<ZeroTierOrbitOption> Orbit;
  std::string RemoteTraceTarget;
  uint32_t RemoteTraceLevel = 0;

  static constexpr std::string_view kTypeName = "ZeroTierOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(),
      structure::Field("name", &ZeroTierOption::Name),
      structure::Field("network", &ZeroTierOption::Network),
      structure::Field("state-dir", &ZeroTierOption::StateDir, structure::kOmitEmpty),
      structure::Field("identity-secret", &ZeroTierOption::IdentitySecret, structure::kOmitEmpty),
      structure::Field("planet", &ZeroTierOption::Planet, structure::kOmitEmpty),
      structure::Field("mtu", &ZeroTierOption::MTU, structure::kOmitEmpty),
      structure::Field("ip-stack", &ZeroTierOption::IPStack, structure::kOmitEmpty),
      structure::Field("physical-mtu", &ZeroTierOption::PhysicalMTU, structure::kOmitEmpty),
      structure::Field("udp", &ZeroTierOption::UDP, structure::kOmitEmpty),
      structure::Field("remote-dns-resolve", &ZeroTierOption::RemoteDnsResolve, structure::kOmitEmpty),
      structure::Field("dns", &ZeroTierOption::Dns, structure::kOmitEmpty),
      structure::Field("low-bandwidth", &ZeroTierOption::LowBandwidth, structure::kOmitEmpty),
      structure::Field("encrypted-hello", &ZeroTierOption::EncryptedHello, structure::kOmitEmpty),
      structure::Field("primary-port", &ZeroTierOption::PrimaryPort, structure::kOmitEmpty),
      structure::Field("secondary-port", &ZeroTierOption::SecondaryPort, structure::kOmitEmpty),
      structure::Field("tcp-fallback-mode", &ZeroTierOption::TCPFallbackMode, structure::kOmitEmpty),
      structure::Field("tcp-fallback-relay", &ZeroTierOption::TCPFallbackRelay, structure::kOmitEmpty),
      structure::Field("orbit", &ZeroTierOption::Orbit, structure::kOmitEmpty),
      structure::Field("remote-trace-target", &ZeroTierOption::RemoteTraceTarget, structure::kOmitEmpty),
      structure::Field("remote-trace-level", &ZeroTierOption::RemoteTraceLevel, structure::kOmitEmpty));
};

namespace zerotier {
// 16 hex digits, non-zero, an ad-hoc ID (first byte ff) or a controller ID above ffffff.
Result<uint64_t> ParseNetworkID(std::string_view text);
// 10 hex digits, neither zero nor beginning with ff (reserved).
Result<uint64_t> ParseNodeAddress(std::string_view text);
// The text form "address:0:public:private": the address and whether a private key is there.
struct IdentityText {
  uint64_t address = 0;
  bool hasPrivate = false;
};
Result<IdentityText> ParseIdentity(std::string_view text);
// "zerotier: the ZeroTier node library is not available in this build".
Error ErrNoNodeLibrary();
}  // namespace zerotier

class ZeroTier final : public Base {
 public:
  ZeroTier(BaseOption base, ZeroTierOption option);
  ~ZeroTier() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const api::Metadata&) override { return true; }
  Result<void> Close() override;

  // The checked values (tests).
  const ZeroTierOption& Settings() const { return option_; }
  uint64_t NetworkID() const { return networkID_; }

 private:
  friend Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);
  Result<void> start();

  ZeroTierOption option_;
  uint64_t networkID_ = 0;
  std::mutex mu_;
  bool closed_ = false;
};

// Errors in the order of the entry's checks (see zerotier.cpp).
Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);

}  // namespace zelk::outbound
