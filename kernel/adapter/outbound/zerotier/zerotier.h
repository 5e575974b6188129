// The ZeroTier outbound: the kernel as a member of one ZeroTier network, through a node of the
// node interface (kernel/adapter/outbound/zerotiernode). The entry is checked in full when it
// is built, and nothing touches the network or the disk until the first connection starts the
// node. The controller's configuration for this member becomes a user-space stack
// (kernel/tun/netstack) with the assigned addresses and MTU; the network's IP link carries
// its packets as Ethernet frames of the node, and the node's events move the network between
// usable and failed. This build has no ZeroTier node library, so a start fails with a clear
// error and leaves nothing behind. Design notes: README.md.
//
// Locks: operation_mu_ (async, held across awaits) serialises start, configuration apply,
// identity recovery and close against the packet paths; state_mu_ guards the network state,
// only for short reads and updates, and is taken after operation_mu_. The node's callbacks
// take only state_mu_. A node's end lock (Runtime::endMu) comes before state_mu_: whoever
// takes the node out of runtime_ holds it while it wakes the node's waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/wireguard/ip_stack_option.h"
#include "kernel/adapter/outbound/zerotiernode/node.h"
#include "kernel/common/net/notify/rw_mutex.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/tun/netstack/stack.h"

namespace zelk::outbound {

struct ZeroTierOrbitOption {
  std::string World;  // 16 hex digits
  std::string Seed;   // 10-digit node ID

  static constexpr std::string_view kTypeName = "ZeroTierOrbitOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("world", &ZeroTierOrbitOption::World, structure::kOmitEmpty),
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
      structure::Embed<BasicOption>(), structure::Field("name", &ZeroTierOption::Name),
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

class ZeroTier final : public Base {
 public:
  ZeroTier(BaseOption base, ZeroTierOption option);
  ~ZeroTier() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const api::Metadata&) override { return true; }
  // Final: every later use fails with "ZeroTier outbound closed". The node stops on a thread
  // of its own, not on its loop, which may end first; Stopped() tells when it has.
  Result<void> Close() override;

  // The checked values (tests).
  const ZeroTierOption& Settings() const { return option_; }
  uint64_t NetworkID() const { return network_id_; }
  // The network as the outbound sees it now (tests): its stack, its failure, its resolver.
  std::shared_ptr<tun::netstack::Stack> CurrentStack() const;
  std::optional<Error> NetworkError() const;
  resolver::ResolverPtr NetworkResolver() const;
  // Closed once the last node this outbound ran has stopped.
  std::shared_ptr<notify::Signal> Stopped() const { return stopped_; }

  struct Runtime;
  class FrameQueue;
  class Wakeup;
  struct Orbit {
    uint64_t world = 0;
    zerotier::NodeAddress seed = 0;
  };

 private:
  friend Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);
  friend class ZeroTierPacketConn;

  // Start and transport (zerotier.cpp).
  Result<zerotier::TransportConfig> wireTransportConfig() const;
  netio::Task<Result<void>> start();
  netio::Task<Result<void>> startLocked();
  void onFrame(const std::shared_ptr<Runtime>& rt, zerotier::Frame frame);
  // As the event loop that runs the node is destroyed: the node leaves the outbound with it.
  void endWithLoop(const std::shared_ptr<Runtime>& rt);
  // A node outside runtime_ (being started, stopped by the recovery or after its loop ended)
  // is marked under state_mu_, so that Close's stop waits for it before Stopped().
  std::shared_ptr<notify::Signal> markClosingLocked();
  void endClosing(const std::shared_ptr<notify::Signal>& done);

  // The network state (network_state.cpp); *Locked under state_mu_ for writing.
  void notifyStateLocked();
  void resetNetworkStateLocked(std::optional<Error> err);
  std::shared_ptr<tun::netstack::Stack> detachStackLocked();
  std::pair<std::shared_ptr<Runtime>, std::shared_ptr<tun::netstack::Stack>> detachRuntimeLocked();
  void setNetworkFailureLocked(std::optional<Error> err, bool keep);
  bool networkConfigCurrentLocked(const std::shared_ptr<Runtime>& rt, uint64_t generation,
                                  const zerotier::NetworkConfig& config) const;
  bool configSnapshotCurrentLocked(const std::shared_ptr<Runtime>& rt, uint64_t generation, bool hadLatest,
                                   const zerotier::NetworkConfig& config) const;
  bool invalidateNetwork(const std::shared_ptr<Runtime>& rt, std::optional<Error> err, std::string loginURL = {});
  bool invalidateDevice(const std::shared_ptr<tun::netstack::Stack>& stack, Error err);
  bool recordConfigFailure(const std::shared_ptr<Runtime>& rt, uint64_t generation, Error err,
                           const zerotier::NetworkConfig& config);
  bool clearLoggedNetworkFailure(const std::shared_ptr<Runtime>& rt);

  // Configuration into the stack (network_config.cpp).
  void enqueueNetworkConfig(const std::shared_ptr<Runtime>& rt, zerotier::NetworkConfig config);
  static netio::Task<void> runNetworkConfig(std::weak_ptr<ZeroTier> self, std::shared_ptr<Wakeup> wake, Context ctx);
  netio::Task<Result<void>> applyNetworkConfig(uint64_t generation, zerotier::NetworkConfig config);
  int effectiveMTU(uint32_t mtu) const;
  Result<resolver::ResolverPtr> resolverForNetworkConfig(const zerotier::NetworkConfig& config);

  // Packet paths and the outbound's operations (packet_paths.cpp).
  static netio::Task<void> runStackPackets(std::weak_ptr<ZeroTier> self, std::shared_ptr<Runtime> rt,
                                           std::shared_ptr<tun::netstack::Stack> stack, Context ctx);
  static netio::Task<void> runInboundFrames(std::weak_ptr<ZeroTier> self, std::shared_ptr<FrameQueue> frames,
                                            Context ctx);
  struct Batch;
  netio::Task<std::shared_ptr<tun::netstack::Stack>> processInboundFrames(Batch& batch);
  struct StackChoice;
  netio::Task<Result<StackChoice>> networkStackFor(netio::IPAddr ip);
  netio::Task<Result<void>> ensureStarted(Context ctx);
  netio::Task<void> retryNetwork();
  netio::Task<Result<netio::ConnPtr>> dialStack(Context ctx, netio::IPAddr ip, uint16_t port);

  // Node events (events.cpp).
  void handleNodeEvent(const std::shared_ptr<Runtime>& rt, const zerotier::Event& e);
  bool acceptNodeEvent(const std::shared_ptr<Runtime>& rt, const zerotier::Event& e) const;
  static netio::Task<void> recoverIdentityCollision(std::shared_ptr<ZeroTier> self, std::shared_ptr<Runtime> rt,
                                                    zerotier::NodeAddress collided);

  ZeroTierOption option_;
  uint64_t network_id_ = 0;
  std::optional<zerotier::Identity> configured_identity_;
  std::optional<zerotier::Planet> planet_;
  std::vector<Orbit> orbits_;
  zerotier::NodeAddress remote_trace_target_ = 0;
  std::shared_ptr<zerotier::FileStore> state_store_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<notify::Signal> stopped_;

  notify::AsyncRWMutex operation_mu_;
  std::atomic<bool> closed_{false};
  std::optional<TimePoint> identity_collision_retry_at_;  // under operation_mu_

  mutable std::shared_mutex state_mu_;
  std::shared_ptr<Runtime> runtime_;
  // The nodes outside runtime_ that Close's stop waits for.
  std::vector<std::shared_ptr<notify::Signal>> closing_;
  zerotier::NetworkConfig config_;
  std::shared_ptr<tun::netstack::Stack> tun_device_;
  resolver::ResolverPtr resolver_;
  std::optional<Error> network_err_;
  std::shared_ptr<notify::Signal> state_ch_;
  zerotier::NetworkConfig latest_config_;
  bool have_latest_config_ = false;
  bool retry_latest_config_ = false;
  bool network_retrying_ = false;
  std::string logged_network_failure_;
  uint64_t config_generation_ = 0;
};

// Errors in the order of the entry's checks (see zerotier.cpp).
Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);

}  // namespace zelk::outbound
