// The IP link of one ZeroTier network: IP packets of the user-space stack become Ethernet
// frames of the network and back. It takes the managed addresses, routes, MTU and multicast
// rules of the network's configuration, finds the MAC of a next hop by ARP (RFC 826) or IPv6
// neighbour discovery (RFC 4861) and holds packets while it asks, answers those questions
// for its own addresses, and consumes the multicast-membership messages (IGMP, MLD) that a
// virtual switch handles for its members.
//
// Threading: every operation may come from any task; one mutex guards the state and is
// released before a frame goes to the sender.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel/adapter/outbound/zerotiernode/node.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::outbound::zerotier {

class IPLink {
 public:
  IPLink(uint64_t networkID, std::shared_ptr<FrameSender> sender, std::function<TimePoint()> now = &Clock::now);

  // "ZeroTier network configuration is for %016x, want %016x"; one without managed addresses
  // fails with "ZeroTier controller assigned no managed addresses".
  Result<void> Apply(const NetworkConfig& config);
  // The IP packet the frame carries for the stack (its payload, not copied), or none for a
  // frame the link consumed or that is not for it; an error for a frame it cannot use.
  Result<std::optional<buf::Buffer>> HandleFrame(Frame frame);
  // Sends one IP packet of the stack as a frame, or holds it while the next hop's MAC is
  // asked for.
  Result<void> WritePacket(std::span<const std::byte> packet);
  // The refusals of a destination the network cannot carry: "invalid ZeroTier destination
  // %s", multicast or broadcast the network does not allow, "destination %s is outside
  // ZeroTier managed routes", no managed address of the destination's family.
  Result<void> ValidateDestination(const netio::IPAddr& ip) const;
  // Asks again for next hops that did not answer and forgets old neighbours, until the
  // scope ends.
  netio::Task<void> Run(Context ctx);

  MAC OwnMAC() const { return mac_; }
  // Neighbours known now (tests).
  size_t Neighbours() const;

 private:
  struct Pending {
    std::deque<std::vector<std::byte>> packets;
    TimePoint lastAsk{};
    int asks = 0;
  };
  struct Neighbour {
    MAC mac = 0;
    TimePoint expires{};
  };
  struct OutFrame {
    MAC dst = 0;
    uint16_t etherType = 0;
    std::vector<std::byte> payload;
  };

  Result<void> ValidateLocked(const netio::IPAddr& ip) const;
  bool IsBroadcastLocked(const netio::IPAddr& ip) const;
  std::optional<netio::IPAddr> OwnAddressFor(const netio::IPAddr& peer) const;
  bool IsOwnAddress(const netio::IPAddr& ip) const;
  netio::IPAddr NextHopLocked(const netio::IPAddr& dst) const;
  void LearnLocked(const netio::IPAddr& ip, MAC mac, std::vector<OutFrame>& out);
  std::optional<OutFrame> AskLocked(const netio::IPAddr& hop);
  void HandleARPLocked(std::span<const std::byte> p, std::vector<OutFrame>& out);
  // True when the link consumed the packet.
  bool HandleICMPv6Locked(std::span<const std::byte> packet, size_t at, MAC from, std::vector<OutFrame>& out);
  void Send(std::vector<OutFrame>& frames);

  const uint64_t network_id_;
  const std::shared_ptr<FrameSender> sender_;
  const std::function<TimePoint()> now_;
  const MAC mac_;

  mutable std::mutex mu_;
  std::optional<NetworkConfig> config_;
  std::map<netio::IPAddr, Neighbour> neighbours_;
  std::map<netio::IPAddr, Pending> pending_;
};

}  // namespace zelk::outbound::zerotier
